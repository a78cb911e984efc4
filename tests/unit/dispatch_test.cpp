// SPDX-License-Identifier: MIT
// The dispatcher: responses update the adapter's state by code and channel,
// frames pass the acceptance filter into the channel's ring, every record
// counts in its channel's frame counter, and a full ring keeps what it holds.
#include <array>
#include <vector>

#include "library_fixture.h"
#include "link/upload_records.h"
#include "receive/poll_cycle.h"

namespace velmora::testing {
namespace {

using link::DecodedRecord;

// Direct dispatch, the VCI calls and the fake driver in these tests all address this one adapter
// index, so what a test injects and what it reads back refer to the same slot.
constexpr uint32_t kDevice = 5;

// Builds a record in the form dispatchRecords takes, skipping the 16-byte upload format and its
// validity checks. Tests that need those checks go through uploadRecord and deliver instead. The
// default info byte 8 is a data frame of eight bytes.
DecodedRecord decoded(uint32_t codeWord, uint8_t channel, std::array<uint8_t, 8> data = {}, uint8_t infoByte = 8,
                      uint64_t timestamp = 0) {
    DecodedRecord record{};
    record.entry.codeWord = codeWord;
    record.entry.infoByte = infoByte;
    record.channel = channel;
    for (size_t k = 0; k < 8; ++k) record.entry.data[k] = data[k];
    record.entry.timestamp = timestamp;
    return record;
}

// Everything a response may change, to compare whole states.
struct AdapterState {
    // Two info responses fill this array by halves: the low one writes bytes 0 to 7, the high one
    // bytes 8 to 15.
    std::array<uint8_t, 16> deviceInfo{};
    uint8_t alive = 0;
    std::array<uint8_t, 2> present{};
    std::array<uint32_t, 2> statusWord{};
    std::array<std::array<uint8_t, 4>, 2> detail{};
    std::array<uint8_t, 2> busState{};
    // Frames waiting in each ring. They are part of the state so that a response wrongly stored as
    // a frame makes the comparison fail.
    std::array<uint32_t, 2> waiting{};

    // The defaulted comparison takes in a newly added field by itself, but stateOf must also fill
    // that field, or both sides hold its default and a change goes unnoticed.
    bool operator==(const AdapterState&) const = default;
};

// Loads the fields one after another, so the result is a consistent picture only while nothing
// else is changing the adapter. Here dispatch has returned before the second snapshot is taken.
AdapterState stateOf(uint32_t device) {
    AdapterState state;
    AdapterSlot& adapter = adapterAt(device);
    for (size_t k = 0; k < 16; ++k) state.deviceInfo[k] = adapter.deviceInfo[k].load();
    state.alive = adapter.aliveFlag.load();
    for (uint32_t c = 0; c < kChannelCount; ++c) {
        ChannelSlot& channel = adapter.channels[c];
        state.present[c] = adapter.presentFlags[c].load();
        state.statusWord[c] = channel.statusWord.load();
        for (size_t k = 0; k < 4; ++k) state.detail[c][k] = channel.detailBytes[k].load();
        state.busState[c] = channel.busStateFlag.load();
        state.waiting[c] = VCI_GetReceiveNum(4, device, c);
    }
    return state;
}

class DispatchTest : public LibraryTest {
protected:
    // Calls the dispatcher directly, without a driver read, a poll cycle or the decoder. The test
    // therefore controls exactly which records arrive in one batch, and time need not advance.
    void dispatch(const std::vector<DecodedRecord>& records) {
        receive::dispatchRecords(adapterAt(kDevice), records.data(), static_cast<uint32_t>(records.size()));
    }
    // The adapter answered this open: its frames are kept from now on.
    void markAnswered() { adapterAt(kDevice).aliveFlag = 1; }
};

// Data bytes with every byte nonzero, so that a write where none belongs shows.
constexpr std::array<uint8_t, 8> kResponseData = {0x5A, 0x03, 0x11, 0x22, 0x80, 0x21, 0x33, 0x44};

// Each case snapshots the adapter, lets expectChange edit that copy, dispatches one record and
// compares whole states. A write to the wrong channel or field fails the case even though no case
// names it.
TEST_F(DispatchTest, ResponsesActByCodeAndChannel) {
    struct Case {
        const char* name;
        uint32_t code;
        uint8_t channel;
        // A plain function pointer, so the lambdas in the table must not capture. They can still
        // use kResponseData because it has namespace scope.
        void (*expectChange)(AdapterState&);
    };
    // For responses that must change nothing, mainly adapter-wide ones arriving on channel 1,
    // where the dispatcher ignores them.
    auto none = [](AdapterState&) {};
    const Case cases[] = {
        {"info low on channel 0", link::RSP_INFO_LOW, 0,
         [](AdapterState& s) { std::copy(kResponseData.begin(), kResponseData.end(), s.deviceInfo.begin()); }},
        {"info low on channel 1", link::RSP_INFO_LOW, 1, none},
        {"info high on channel 0", link::RSP_INFO_HIGH, 0,
         [](AdapterState& s) { std::copy(kResponseData.begin(), kResponseData.end(), s.deviceInfo.begin() + 8); }},
        {"info high on channel 1", link::RSP_INFO_HIGH, 1, none},
        {"presence on channel 0", link::RSP_PRESENCE, 0,
         [](AdapterState& s) {
             // The presence byte is data byte 1, here 0x03: bit 0 stands for channel 0 and bit 1
             // for channel 1, so both flags are set along with the alive flag.
             s.alive = 1;
             s.present = {1, 1};
         }},
        {"presence on channel 1", link::RSP_PRESENCE, 1, none},
        {"bus error on channel 0 sets both channels", link::RSP_BUS_ERROR, 0,
         [](AdapterState& s) {
             // Channel 0 from 5A 03 11 22, channel 1 from 80 21 33 44.
             s.statusWord = {0x02 | 0x40 | 0x08 | 0x10, 0x01 | 0x10};
             // The pair 5A 03 leaves channel 0's bus state at 0, while 80 21 sets channel 1's to
             // 1. The last two bytes of each half go to detail bytes 1 and 2. Detail bytes 0 and 3
             // stay as they were, since the error detail and lost detail responses own them.
             s.busState = {0, 1};
             s.detail[0][1] = 0x11;
             s.detail[0][2] = 0x22;
             s.detail[1][1] = 0x33;
             s.detail[1][2] = 0x44;
         }},
        {"bus error on channel 1", link::RSP_BUS_ERROR, 1, none},
        {"error detail on channel 0", link::RSP_ERROR_DETAIL, 0, [](AdapterState& s) { s.detail[0][0] = 0x5A; }},
        {"error detail on channel 1", link::RSP_ERROR_DETAIL, 1, [](AdapterState& s) { s.detail[1][0] = 0x5A; }},
        {"lost detail on channel 0", link::RSP_LOST_DETAIL, 0, [](AdapterState& s) { s.detail[0][3] = 0x5A; }},
        {"lost detail on channel 1", link::RSP_LOST_DETAIL, 1, [](AdapterState& s) { s.detail[1][3] = 0x5A; }},
        {"time sync", link::RSP_TIME_SYNC, 0, none},
        {"unknown response", 0x40000088, 0, none},
        {"response without bit 30 is a frame", link::RSP_INFO_LOW & ~link::kCodeResponseBit, 0,
         [](AdapterState& s) { s.waiting[0] = 1; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without the reset, flags, info bytes and waiting frames from one case would already be
        // in the next case's snapshot and could hide a missing write.
        resetLibrary();
        // Frames are kept only once the adapter has answered, so the one case without the response
        // bit needs the alive flag. It is set before the snapshot, so that it belongs to the
        // expected state and does not count as a change.
        if ((c.code & link::kCodeResponseBit) == 0) markAnswered();
        AdapterState expected = stateOf(kDevice);
        c.expectChange(expected);
        dispatch({decoded(c.code, c.channel, kResponseData)});
        EXPECT_EQ(stateOf(kDevice), expected);
    }
}

// A presence byte of 0x00 or 0xFF is no valid answer and changes nothing. Any other value in the
// table sets the alive flag and adds the channels whose bits are set. For example, 0x02 arriving
// while the flags are {1, 0} gives {1, 1}.
TEST_F(DispatchTest, PresenceSetsFlagsAndNeverClearsThem) {
    struct Case {
        uint8_t presenceByte;
        uint8_t aliveBefore;
        std::array<uint8_t, 2> presentBefore;
        uint8_t expectedAlive;
        std::array<uint8_t, 2> expectedPresent;
    };
    const Case cases[] = {
        {0x01, 0, {0, 0}, 1, {1, 0}}, {0x02, 0, {0, 0}, 1, {0, 1}},
        {0x03, 0, {0, 0}, 1, {1, 1}}, {0x04, 0, {0, 0}, 1, {0, 0}},  // valid without a channel bit: alive only
        {0x00, 0, {0, 0}, 0, {0, 0}}, {0xFF, 0, {0, 0}, 0, {0, 0}},
        {0x02, 1, {1, 0}, 1, {1, 1}},  // a missing channel bit keeps that flag
        {0x00, 1, {1, 1}, 1, {1, 1}}, {0xFF, 1, {1, 1}, 1, {1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "presence 0x" << std::hex << int(c.presenceByte) << " alive before " << int(c.aliveBefore));
        AdapterSlot& adapter = adapterAt(kDevice);
        // The three flags are written anew for each case, which is why this loop needs no library
        // reset.
        adapter.aliveFlag = c.aliveBefore;
        adapter.presentFlags[0] = c.presentBefore[0];
        adapter.presentFlags[1] = c.presentBefore[1];
        // Only data byte 1 varies. The other nonzero bytes stay fixed, so a dispatcher that looked
        // at the wrong byte would give the same answer in every case and fail some of them.
        dispatch({decoded(link::RSP_PRESENCE, 0, {0x01, c.presenceByte, 0x03, 0x03, 0, 0, 0, 0})});
        EXPECT_EQ(adapter.aliveFlag.load(), c.expectedAlive);
        EXPECT_EQ(adapter.presentFlags[0].load(), c.expectedPresent[0]);
        EXPECT_EQ(adapter.presentFlags[1].load(), c.expectedPresent[1]);
    }
}

// One bus error response serves both channels: bytes 0 to 3 describe channel 0 and bytes 4 to 7
// channel 1. In each half two bytes supply status bits and the bus state, and two are copied as
// detail. The low eight status bits are replaced as a group, while the STATUS_ bits set by the
// library survive.
TEST_F(DispatchTest, BusErrorReplacesAdapterBitsAndKeepsLibraryBits) {
    struct Case {
        const char* name;
        std::array<uint8_t, 8> data;
        std::array<uint32_t, 2> statusBefore;
        std::array<uint32_t, 2> expectedStatus;
        std::array<uint8_t, 2> expectedBusState;
    };
    // In the first case channel 0's old 0xEE gives way to 0x01 | 0x10, and channel 1's 0xFF
    // becomes 0 because its source bytes are zero. In the second, 0x3C of the first byte and 0xC4
    // of the second have no effect: 0x3D and 0xCC yield only 0x20 | 0x04.
    const Case cases[] = {
        {"0x80 0x21 0x11 0x22 for channel 0, zeros for channel 1",
         {0x80, 0x21, 0x11, 0x22, 0, 0, 0, 0},
         {STATUS_NOT_OPEN | 0xEE, 0x00FF},
         {STATUS_NOT_OPEN | 0x01 | 0x10, 0},
         {1, 0}},
        {"the other source bits, among bits that take no part",
         {0x01 | 0x3C, 0x08 | 0xC4, 0x12, 0x34, 0x02, 0x10, 0, 0},
         {0, STATUS_LINK_FAILED | STATUS_RX_OVERFLOW | 0x5B},
         {0x20 | 0x04, STATUS_LINK_FAILED | STATUS_RX_OVERFLOW | 0x40 | 0x80},
         {0, 0}},
        {"every source bit",
         {0, 0, 0, 0, 0xFF, 0xFF, 0, 0},
         {0, STATUS_BAD_CHANNEL},
         {0, STATUS_BAD_CHANNEL | 0xFF},
         {0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (uint32_t ch = 0; ch < kChannelCount; ++ch) {
            ChannelSlot& channel = channelAt(kDevice, ch);
            channel.statusWord = c.statusBefore[ch];
            // Starts at 1 so that the cases expecting 0 prove the flag is cleared, not merely left
            // alone.
            channel.busStateFlag = 1;
            // A marker value in all four detail bytes: it must survive in bytes 0 and 3 and be
            // overwritten in 1 and 2, even where the response carries zero.
            for (auto& detail : channel.detailBytes) detail = 0x77;
        }
        dispatch({decoded(link::RSP_BUS_ERROR, 0, c.data)});
        for (uint32_t ch = 0; ch < kChannelCount; ++ch) {
            SCOPED_TRACE(::testing::Message() << "channel " << ch);
            ChannelSlot& channel = channelAt(kDevice, ch);
            EXPECT_EQ(channel.statusWord.load(), c.expectedStatus[ch]);
            EXPECT_EQ(channel.busStateFlag.load(), c.expectedBusState[ch]);
            EXPECT_EQ(channel.detailBytes[0].load(), 0x77);
            // Each channel's half is four bytes long, so channel 0 takes its detail from bytes 2
            // and 3, channel 1 from bytes 6 and 7.
            EXPECT_EQ(channel.detailBytes[1].load(), c.data[4 * ch + 2]);
            EXPECT_EQ(channel.detailBytes[2].load(), c.data[4 * ch + 3]);
            EXPECT_EQ(channel.detailBytes[3].load(), 0x77);
        }
    }
}

// Configures a channel of the open adapter with an acceptance filter.
void configureFilter(uint32_t channel, uint8_t flag, uint32_t code, uint32_t mask) {
    InitConfig config{};
    config.acceptance_code = code;
    config.acceptance_mask = mask;
    config.filter_flag = flag;
    config.timing0 = 0x00;
    config.timing1 = 0x1C;
    // The adapter must already be open for this to return 1. A failed ASSERT leaves only this
    // helper, so the calling test goes on after reporting it.
    ASSERT_EQ(VCI_InitCAN(4, kDevice, channel, &config), 1u);
}

// Each case puts the same question twice: to acceptanceFilterPasses directly, and through a
// delivered record whose arrival in the ring is counted. The filter function and its use in the
// dispatcher thus have to agree.
TEST_F(DispatchTest, AcceptanceFilter) {
    constexpr uint32_t kExtended = link::kCodeExtendedBit;
    constexpr uint8_t kData = 8;
    // Bit 0x10 of the info byte marks a remote frame, and the low digit is the length.
    constexpr uint8_t kRemote = 0x10 | 8;
    struct Case {
        const char* name;
        uint8_t flag;
        uint32_t code, mask;
        uint32_t codeWord;
        uint8_t infoByte;
        bool accepted;
    };
    // The code word holds identifiers aligned to the top: a standard one is shifted by 21, an
    // extended one by 3 with its remote bit at bit 2. So 0x123 becomes 0x24600000, and the remote
    // 0x1ABCDEF becomes 0xD5E6F7C.
    const uint32_t standard123 = 0x123u << 21;
    const uint32_t extendedRemote = (0x1ABCDEFu << 3) | 4;
    // A mask bit of 1 means the matching code bit is not compared. Identifiers 0x122 and 0x123
    // differ in bit 0, which lies at bit 21 after the shift, so the mask 1u << 21 lets 0x122 pass.
    // The words count only when the flag is 1; with 0 or 2 everything in the table passes.
    const Case cases[] = {
        {"all-ones mask, standard", 1, 0x12345678, 0xFFFFFFFF, 0x7FF, kData, true},
        {"all-ones mask, extended remote", 1, 0x12345678, 0xFFFFFFFF, kExtended | 0x1FFFFFFF, kRemote, true},
        {"flag 0 ignores the words", 0, standard123, 0, 0x456, kData, true},
        {"flag 2 ignores the words", 2, standard123, 0, kExtended | 0x456, kRemote, true},
        {"standard 0x123 data", 1, standard123, 0, 0x123, kData, true},
        {"standard 0x123 remote", 1, standard123, 0, 0x123, kRemote, true},
        {"a standard code's remote bit is not compared", 1, standard123 | 1u << 20, 0, 0x123, kData, true},
        {"standard 0x124", 1, standard123, 0, 0x124, kData, false},
        {"standard 0x023", 1, standard123, 0, 0x023, kData, false},
        {"extended 0x123 against a standard code", 1, standard123, 0, kExtended | 0x123, kData, false},
        {"extended 0x1ABCDEF remote", 1, extendedRemote, 0, kExtended | 0x1ABCDEF, kRemote, true},
        {"extended 0x1ABCDEF data", 1, extendedRemote, 0, kExtended | 0x1ABCDEF, kData, false},
        {"extended 0x1ABCDEE remote", 1, extendedRemote, 0, kExtended | 0x1ABCDEE, kRemote, false},
        {"standard 0x1ABCDEF remote", 1, extendedRemote, 0, 0x1ABCDEF, kRemote, false},
        {"mask bit lets an identifier bit vary", 1, standard123, 1u << 21, 0x122, kData, true},
    };
    openAnswering(kDevice);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        configureFilter(1, c.flag, c.code, c.mask);
        // The adapter stays open across the cases, so a frame accepted by an earlier one would
        // otherwise still be waiting and spoil the count below.
        ASSERT_EQ(VCI_ClearBuffer(4, kDevice, 1), 1u);
        EXPECT_EQ(receive::acceptanceFilterPasses(channelAt(kDevice, 1), c.codeWord, c.infoByte), c.accepted);
        deliver(kDevice, {uploadRecord(c.codeWord, c.infoByte, {}, 1)});
        EXPECT_EQ(VCI_GetReceiveNum(4, kDevice, 1), c.accepted ? 1u : 0u);
    }
}

// Of the four records, 0x124 fails on its identifier and 0x20000123 because it is extended. The
// data and remote frames of standard 0x123 pass. Counting happens regardless of the filter, hence
// four counted and two stored.
TEST_F(DispatchTest, RejectedFramesStayOutOfTheRingButAreCounted) {
    openAnswering(kDevice);
    ChannelSlot& channel = channelAt(kDevice, 0);
    configureFilter(0, 1, 0x123u << 21, 0);
    // Cleared after the open, so that records exchanged while opening do not enter the expected
    // four.
    channel.frameCounter = 0;
    deliver(kDevice, {uploadRecord(0x123, 8, {1}, 0), uploadRecord(0x124, 8, {2}, 0), uploadRecord(0x123, 0x10, {3}, 0),
                      uploadRecord(0x20000123, 8, {4}, 0)});
    EXPECT_EQ(channel.frameCounter.load(), 4u);
    ASSERT_EQ(VCI_GetReceiveNum(4, kDevice, 0), 2u);
    // The first data bytes number the records. Finding 1 and 3 in neighbouring slots shows that a
    // rejected frame leaves no gap in the ring.
    EXPECT_EQ(channel.ring.slots[0].data[0], 1);
    EXPECT_EQ(channel.ring.slots[1].data[0], 3);
}

// The values are chosen to expose any conversion on the way in: an extended code word, an info
// byte 0x1C whose length digit 12 exceeds the eight data bytes, and a timestamp wider than 32
// bits. All must be stored unchanged.
TEST_F(DispatchTest, RingEntryKeepsTheRecordAsDelivered) {
    markAnswered();
    dispatch({decoded(0x20ABCDEF, 1, {9, 8, 7, 6, 5, 4, 3, 2}, 0x1C, 0x123456789ABCULL)});
    const ReceiveRing& ring = channelAt(kDevice, 1).ring;
    ASSERT_EQ(ring.writeIndex(), 1u);
    const RingEntry& entry = ring.slots[0];
    EXPECT_EQ(entry.codeWord, 0x20ABCDEFu);
    EXPECT_EQ(entry.infoByte, 0x1C);
    EXPECT_EQ(std::vector<uint8_t>(entry.data, entry.data + 8), (std::vector<uint8_t>{9, 8, 7, 6, 5, 4, 3, 2}));
    EXPECT_EQ(entry.timestamp, 0x123456789ABCULL);
    EXPECT_EQ(channelAt(kDevice, 0).ring.writeIndex(), 0u);
}

// A frame whose data carry a sequence number.
std::vector<uint8_t> numberedFrame(uint32_t sequence, uint32_t channel) {
    // The number is stored low byte first, so 1000 becomes E8 03, and only its low 16 bits are
    // kept. The two fixed bytes after it help a reader recognise an intact frame.
    const std::vector<uint8_t> data = {static_cast<uint8_t>(sequence), static_cast<uint8_t>(sequence >> 8), 0xC0, 0xDE};
    return uploadRecord(0x200, 4, data, channel, 1);
}

// The driver writes three records but claims a whole read each time: only
// what it wrote may reach the ring, never what an earlier read left behind.
TEST_F(DispatchTest, BytesTheDriverDidNotWriteAreNeverDecoded) {
    openAnswering(kDevice);
    channelAt(kDevice, 0).frameCounter = 0;
    fake(kDevice).reportedLengthOverride = link::kUploadReadSize;
    for (uint32_t i = 0; i < 3; ++i) platform().queueUpload(kDevice, numberedFrame(i, 0));
    // Runs on long after the three records have been read. The later reads deliver nothing yet
    // still claim a full buffer, which is when leftovers could be decoded again.
    platform().advanceMs(300);

    EXPECT_EQ(channelAt(kDevice, 0).frameCounter.load(), 3u);
    ASSERT_EQ(VCI_GetReceiveNum(4, kDevice, 0), 3u);
    // Room for more than the three expected frames, so that surplus ones would show up in the
    // returned count.
    CanFrame frames[8];
    ASSERT_EQ(VCI_Receive(4, kDevice, 0, frames, 8, 0), 3u);
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(frames[i].data[0], i);
    EXPECT_EQ(VCI_GetReceiveNum(4, kDevice, 1), 0u);
}

// Through whole poll cycles, with a second adapter polled right after the
// first in the same cycle (both share the one read buffer): a read that
// reports less than the driver wrote, then one of the same or the other
// adapter that reports more than it wrote. The rings get exactly the frames
// each read handed out, once, and nothing of what an earlier read left.
TEST_F(DispatchTest, UnderThenOverReportedReadsStoreOnlyWhatEachReadWrote) {
    constexpr uint32_t kNext = kDevice + 1;
    struct Case {
        const char* name;
        uint32_t overReporter;
    };
    const Case cases[] = {{"the same adapter over-reports next", kDevice},
                          {"the next adapter over-reports in the same cycle", kNext}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetLibrary();
        openAnswering(kDevice);
        openAnswering(kNext);
        // Six frames written, two of them reported; the next read of the
        // over-reporter writes nothing and claims six.
        for (uint32_t i = 0; i < 6; ++i) platform().queueUpload(kDevice, numberedFrame(i, 0));
        // A record takes 16 bytes, so the driver hands over six records but reports two. The other
        // four lie in the shared buffer without having been announced.
        fake(kDevice).reportedLengthOverride = 2 * 16;
        // Must be set before the first advance: the second adapter is then polled with its false
        // length in the very cycle that left the four unannounced records in the buffer.
        if (c.overReporter == kNext) fake(kNext).reportedLengthOverride = 6 * 16;
        platform().advanceMs(1);
        // From here on both adapters claim six records while nothing is queued, so each further
        // read offers leftovers to decode.
        fake(kDevice).reportedLengthOverride = 6 * 16;
        fake(kNext).reportedLengthOverride = 6 * 16;
        platform().advanceMs(3);

        CanFrame frames[8];
        // The four unreported frames are lost for good: they are neither recovered by a later read
        // nor credited to the other adapter.
        EXPECT_EQ(VCI_Receive(4, kDevice, 0, frames, 8, 0), 2u);
        EXPECT_EQ(frames[0].data[0], 0);
        EXPECT_EQ(frames[1].data[0], 1);
        EXPECT_EQ(VCI_GetReceiveNum(4, kNext, 0) + VCI_GetReceiveNum(4, kNext, 1), 0u) << "another adapter's leftovers";
        EXPECT_EQ(VCI_GetReceiveNum(4, kDevice, 1), 0u);
    }
}

// A read the driver fails (an adapter unplugged, a broken link) is the only
// sign of it on a silent bus: it marks the link failed in channel 0's
// record, which stays until the next open; frames flow again once reads work.
TEST_F(DispatchTest, AFailedDriverReadMarksTheLinkFailed) {
    openAnswering(kDevice);
    // Establishes that opening left the bit clear, so that the check after the failing reads can
    // only see what those reads caused.
    ASSERT_EQ(channelAt(kDevice, 0).statusWord.load() & STATUS_LINK_FAILED, 0u);
    fake(kDevice).failReads = true;
    platform().advanceMs(3);
    EXPECT_EQ(channelAt(kDevice, 0).statusWord.load() & STATUS_LINK_FAILED, STATUS_LINK_FAILED);
    EXPECT_EQ(channelAt(kDevice, 1).statusWord.load() & STATUS_LINK_FAILED, 0u);
    fake(kDevice).failReads = false;
    platform().queueUpload(kDevice, numberedFrame(7, 0));
    platform().advanceMs(3);
    CanFrame frame{};
    EXPECT_EQ(VCI_Receive(4, kDevice, 0, &frame, 1, 0), 1u);
    // The frame just received proves that reading works again, yet the bit remains: success does
    // not erase the record of the failure.
    EXPECT_EQ(channelAt(kDevice, 0).statusWord.load() & STATUS_LINK_FAILED, STATUS_LINK_FAILED);
    VCI_CloseDevice(4, kDevice);
    openAnswering(kDevice);
    EXPECT_EQ(channelAt(kDevice, 0).statusWord.load() & STATUS_LINK_FAILED, 0u) << "the open clears the record";
}

TEST_F(DispatchTest, EveryAcceptedRecordCountsInItsChannel) {
    openAnswering(kDevice);
    configureFilter(1, 1, 0x123u << 21, 0);
    for (uint32_t c = 0; c < kChannelCount; ++c) channelAt(kDevice, c).frameCounter = 0;
    auto unmarked = uploadRecord(0x100, 8, {}, 1);
    // Clears the top bit of the record's last byte. A record without that mark is dropped before
    // dispatch and so reaches neither counter nor ring.
    unmarked[15] &= 0x7F;
    deliver(kDevice, {
                         uploadRecord(0x100, 8, {}, 0),                    // frame
                         uploadRecord(link::RSP_ERROR_DETAIL, 0, {1}, 0),  // response
                         uploadRecord(link::RSP_TIME_SYNC, 0, {}, 0),      // time sync
                         uploadRecord(0x100, 0x88, {}, 0),                 // invalid: not counted
                         uploadRecord(0x124, 8, {}, 1),                    // filtered out, still counted
                         unmarked,                                         // dropped: not counted
                         uploadRecord(link::RSP_LOST_DETAIL, 0, {2}, 1),   // response
                     });
    // Channel 0 counts its frame, its error detail and the time sync. Channel 1 counts the
    // filtered frame and the lost detail response.
    EXPECT_EQ(channelAt(kDevice, 0).frameCounter.load(), 3u);
    EXPECT_EQ(channelAt(kDevice, 1).frameCounter.load(), 2u);
    EXPECT_EQ(VCI_GetReceiveNum(4, kDevice, 1), 0u);
}

// The counter stops at 0xFFFFFF instead of wrapping: 0xFFFFFE plus three records would be
// 0x1000001 but stays at the limit. The records go in as one batch, so the limit must also hold in
// the middle of a batch.
TEST_F(DispatchTest, FrameCounterSaturates) {
    struct Case {
        uint32_t startCount;
        uint32_t records;
        uint32_t expectedCount;
    };
    const Case cases[] = {
        {5, 2, 7},
        {0xFFFFFE, 1, 0xFFFFFF},
        {0xFFFFFE, 3, 0xFFFFFF},
        {0xFFFFFF, 1, 0xFFFFFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.startCount << " + " << c.records);
        channelAt(kDevice, 1).frameCounter = c.startCount;
        channelAt(kDevice, 0).frameCounter = 0;
        dispatch(std::vector<DecodedRecord>(c.records, decoded(0x123, 1)));
        EXPECT_EQ(channelAt(kDevice, 1).frameCounter.load(), c.expectedCount);
        EXPECT_EQ(channelAt(kDevice, 0).frameCounter.load(), 0u);
    }
}

TEST_F(DispatchTest, FullRingKeepsItsFramesAndDropsNewOnesVisibly) {
    constexpr uint32_t kChannel = 1;
    // Equal indices mean an empty ring, so one slot has to stay free for a full ring to be told
    // apart from an empty one.
    constexpr uint32_t kRingHolds = kRingSlots - 1;
    // The ring is filled from several starting points, so that full is
    // recognised across the wrap of the indices too.
    for (const uint32_t startIndex : {0u, 1000u, kRingSlots - 1}) {
        SCOPED_TRACE(::testing::Message() << "indices start at " << startIndex);
        resetLibrary();
        openAnswering(kDevice);
        ReceiveRing& ring = channelAt(kDevice, kChannel).ring;
        // Both indices are moved together, after the open and before any frame arrives, so the
        // ring is still empty.
        ring.placeIndices(startIndex, startIndex);

        auto deliverNumbered = [&](uint32_t first, uint32_t count) {
            for (uint32_t i = 0; i < count; ++i) platform().queueUpload(kDevice, numberedFrame(first + i, kChannel));
            // The division rounds down, and the extra millisecond covers the partial read that may
            // remain. The check below confirms that the driver has nothing left to hand over.
            platform().advanceMs(count / link::kMaxRecordsPerRead + 1);
            ASSERT_TRUE(fake(kDevice).pendingUpload.empty());
        };

        // Filling to the exact capacity must not count as an overflow; only the next three frames
        // are dropped and reported.
        deliverNumbered(0, kRingHolds);
        EXPECT_EQ(VCI_GetReceiveNum(4, kDevice, kChannel), kRingHolds);
        EXPECT_EQ(channelAt(kDevice, kChannel).droppedFrames.load(), 0u);
        EXPECT_EQ(statusWord(kDevice, kChannel) & STATUS_RX_OVERFLOW, 0u);

        deliverNumbered(kRingHolds, 3);
        EXPECT_EQ(VCI_GetReceiveNum(4, kDevice, kChannel), kRingHolds);
        EXPECT_EQ(channelAt(kDevice, kChannel).droppedFrames.load(), 3u);
        EXPECT_EQ(statusWord(kDevice, kChannel), STATUS_RX_OVERFLOW);
        EXPECT_EQ(statusWord(kDevice, 1 - kChannel), 0u);

        // One element more than the ring can hold, so a frame too many would appear in the result
        // of the receive call.
        std::vector<CanFrame> frames(kRingSlots);
        ASSERT_EQ(VCI_Receive(4, kDevice, kChannel, frames.data(), kRingSlots, 0), kRingHolds);
        for (uint32_t i = 0; i < kRingHolds; ++i) {
            ASSERT_EQ(frames[i].data[0] | frames[i].data[1] << 8, static_cast<int>(i)) << "frame " << i;
            ASSERT_EQ(frames[i].data[2], 0xC0);
            ASSERT_EQ(frames[i].identifier, 0x200u);
        }

        // Room again: the next frame is stored, and the drop stays reported.
        deliverNumbered(5000, 1);
        ASSERT_EQ(VCI_Receive(4, kDevice, kChannel, frames.data(), kRingSlots, 0), 1u);
        EXPECT_EQ(frames[0].data[0] | frames[0].data[1] << 8, 5000);
        EXPECT_EQ(statusWord(kDevice, kChannel) & STATUS_RX_OVERFLOW, STATUS_RX_OVERFLOW);
    }
}

}  // namespace
}  // namespace velmora::testing
