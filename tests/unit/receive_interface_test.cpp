// SPDX-License-Identifier: MIT
// The consumer side of the receive rings on virtual time: the bounded wait,
// the copy into CanFrames, the identifier range, the gates, counting and
// clearing, and a wait ended by a close on another thread.
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "export_gates.h"
#include "link/upload_records.h"

namespace velmora::testing {
namespace {

constexpr uint32_t kDevice = 3;
constexpr uint8_t kCallerByte = 0xA5;

std::vector<uint8_t> frameRecord(uint32_t codeWord, uint32_t channel, uint8_t infoByte = 8,
                                 const std::vector<uint8_t>& data = {1, 2, 3, 4, 5, 6, 7, 8}, uint32_t delta = 0) {
    return uploadRecord(codeWord, infoByte, data, channel, delta);
}

std::vector<uint8_t> timeSync(uint32_t hours, uint32_t micros) {
    std::vector<uint8_t> data(8);
    for (int k = 0; k < 4; ++k) {
        data[k] = static_cast<uint8_t>(hours >> (8 * k));
        data[4 + k] = static_cast<uint8_t>(micros >> (8 * k));
    }
    return uploadRecord(link::RSP_TIME_SYNC, 0, data, 0);
}

CanFrame callerFrame() {
    CanFrame frame;
    std::memset(&frame, kCallerByte, sizeof frame);
    return frame;
}

class ReceiveTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        openAnswering(kDevice);
    }

    void deliverIds(uint32_t channel, const std::vector<uint32_t>& ids) {
        std::vector<std::vector<uint8_t>> records;
        for (const uint32_t id : ids) records.push_back(frameRecord(id, channel));
        deliver(kDevice, records);
    }

    // Calls VCI_Receive with an array of capacity caller-filled frames and
    // returns the frames written, and the virtual time the call took.
    std::vector<CanFrame> receive(uint32_t channel, uint32_t capacity, int32_t waitTime,
                                  uint32_t* elapsedMs = nullptr) {
        std::vector<CanFrame> frames(capacity, callerFrame());
        const uint32_t start = platform().nowMs();
        const uint32_t copied = VCI_Receive(4, kDevice, channel, frames.data(), capacity, waitTime);
        if (elapsedMs != nullptr) *elapsedMs = platform().nowMs() - start;
        EXPECT_LE(copied, capacity);
        for (uint32_t i = copied; i < capacity; ++i)
            EXPECT_EQ(frames[i].identifier, 0xA5A5A5A5u) << "written beyond the count, at " << i;
        frames.resize(copied);
        return frames;
    }

    static std::vector<uint32_t> idsOf(const std::vector<CanFrame>& frames) {
        std::vector<uint32_t> ids;
        for (const auto& frame : frames) ids.push_back(frame.identifier);
        return ids;
    }
};

TEST_F(ReceiveTest, WaitBudgetIsWaitTimeOverTwentyMilliseconds) {
    struct Case {
        int32_t waitTime;
        uint32_t expectedElapsedMs;
    };
    // Each look at the budget that finds time left sleeps 1 ms; the look
    // that finds it used up sleeps 1 ms more and gives up.
    const Case cases[] = {{0, 1}, {19, 1}, {-1, 1}, {-19, 1}, {20, 2}, {39, 2}, {100, 6}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "wait time " << c.waitTime);
        uint32_t elapsed = 0;
        EXPECT_TRUE(receive(0, 10, c.waitTime, &elapsed).empty());
        EXPECT_EQ(elapsed, c.expectedElapsedMs);
        EXPECT_EQ(statusWord(kDevice, 0), 0u);
    }
}

// The wait compares unsigned tick differences, so a wait that spans the
// 2^32 wrap of the tick lasts as long as any other; time is bounded, so a
// wrong comparison fails here instead of waiting until the test times out.
TEST_F(ReceiveTest, WaitAcrossTheTickWrapKeepsItsBudget) {
    for (const uint32_t before : {1u, 3u, 5u, 6u}) {
        SCOPED_TRACE(::testing::Message() << before << " ms before the wrap");
        platform().setClock(0u - before);
        platform().boundTime(60'000);
        uint32_t elapsed = 0;
        EXPECT_TRUE(receive(0, 4, 100, &elapsed).empty());
        EXPECT_EQ(elapsed, 6u);
    }
}

TEST_F(ReceiveTest, NegativeBudgetWaitsUntilAFrameArrives) {
    for (const int32_t waitTime : {-20, -40, INT32_MIN}) {
        SCOPED_TRACE(::testing::Message() << "wait time " << waitTime);
        const uint32_t arrival = platform().nowMs() + 1234;
        platform().onTick([&](uint32_t now) {
            if (now == arrival) platform().queueUpload(kDevice, frameRecord(0x321, 0));
        });
        uint32_t elapsed = 0;
        const auto frames = receive(0, 4, waitTime, &elapsed);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].identifier, 0x321u);
        EXPECT_EQ(elapsed, 1234u);
    }
}

TEST_F(ReceiveTest, FrameArrivingDuringTheWaitIsCopiedWithoutWaitingAgain) {
    const uint32_t start = platform().nowMs();
    platform().onTick([&](uint32_t now) {
        if (now == start + 3) {
            platform().queueUpload(kDevice, frameRecord(0x10, 1));
            platform().queueUpload(kDevice, frameRecord(0x11, 1));
        }
        if (now == start + 4) platform().queueUpload(kDevice, frameRecord(0x12, 1));
    });
    uint32_t elapsed = 0;
    const auto frames = receive(1, 10, 100, &elapsed);
    EXPECT_EQ(idsOf(frames), (std::vector<uint32_t>{0x10, 0x11}));
    EXPECT_EQ(elapsed, 3u);
    EXPECT_EQ(VCI_GetReceiveNum(4, kDevice, 1), 0u);
    platform().advanceMs(1);
    EXPECT_EQ(VCI_GetReceiveNum(4, kDevice, 1), 1u);
}

TEST_F(ReceiveTest, WaitingFramesAreCopiedAtOnce) {
    deliverIds(0, {0x1, 0x2, 0x3});
    uint32_t elapsed = 0;
    EXPECT_EQ(idsOf(receive(0, 10, 1000, &elapsed)), (std::vector<uint32_t>{0x1, 0x2, 0x3}));
    EXPECT_EQ(elapsed, 0u);
    EXPECT_EQ(VCI_GetReceiveNum(4, kDevice, 0), 0u);
}

TEST_F(ReceiveTest, CapacityZeroExaminesNothing) {
    deliverIds(0, {0x1, 0x2});
    CanFrame frame = callerFrame();
    const uint32_t start = platform().nowMs();
    EXPECT_EQ(VCI_Receive(4, kDevice, 0, &frame, 0, 100), 0u);
    EXPECT_EQ(platform().nowMs(), start);
    EXPECT_EQ(VCI_GetReceiveNum(4, kDevice, 0), 2u);
    EXPECT_EQ(frame.identifier, 0xA5A5A5A5u);
    EXPECT_EQ(statusWord(kDevice, 0), 0u);
}

TEST_F(ReceiveTest, EntriesBecomeCanFramesAndCallerBytesStay) {
    struct Case {
        uint32_t codeWord;
        uint8_t infoByte;
        uint32_t identifier;
        uint8_t remote, extended, length;
    };
    const Case cases[] = {
        {0x123, 0x08, 0x123, 0, 0, 8},
        {0x7FF, 0x10, 0x7FF, 1, 0, 0},
        {0x20000000 | 0x1ABCDEF, 0x03, 0x1ABCDEF, 0, 1, 3},
        {0x20000000 | 0x1FFFFFFF, 0x1C, 0x1FFFFFFF, 1, 1, 12},
        {0x456, 0x0C, 0x456, 0, 0, 12},
    };
    // A time sync at H=2, U=5, then frames 100 us apart (the adapter's mode
    // accumulates): timestamps above 2^32 of which the frame gets the low half.
    std::vector<std::vector<uint8_t>> records = {timeSync(2, 5)};
    for (const auto& c : cases)
        records.push_back(
            frameRecord(c.codeWord, 0, c.infoByte, {0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8}, 100));
    deliver(kDevice, records);

    const auto frames = receive(0, 10, 0);
    ASSERT_EQ(frames.size(), std::size(cases));
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(::testing::Message() << "frame " << i);
        const CanFrame& frame = frames[i];
        const uint64_t expectedTime = 7'200'000'005ULL + 100 * (i + 1);
        EXPECT_EQ(frame.identifier, cases[i].identifier);
        EXPECT_EQ(frame.timestamp, static_cast<uint32_t>(expectedTime));
        EXPECT_EQ(frame.timestamp_flag, 1);
        EXPECT_EQ(frame.remote_flag, cases[i].remote);
        EXPECT_EQ(frame.extended_flag, cases[i].extended);
        EXPECT_EQ(frame.data_length, cases[i].length);
        EXPECT_EQ(std::vector<uint8_t>(frame.data, frame.data + 8),
                  (std::vector<uint8_t>{0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8}));
        EXPECT_EQ(frame.send_type, kCallerByte);
        EXPECT_EQ(std::vector<uint8_t>(frame.reserved, frame.reserved + 3), (std::vector<uint8_t>(3, kCallerByte)));
    }
}

TEST_F(ReceiveTest, RangeFilterConsumesEntriesOutsideTheRange) {
    struct Call {
        uint32_t capacity;
        std::vector<uint32_t> expectedIds;
        uint32_t expectedWaiting;
    };
    struct Case {
        const char* name;
        uint8_t flag;
        uint32_t startId, endId;
        std::vector<uint32_t> waiting;
        std::vector<Call> calls;
    };
    const std::vector<uint32_t> mixed = {0x050, 0x150, 0x250, 0x180};
    const Case cases[] = {
        {"capacity 4", 1, 0x100, 0x1FF, mixed, {{4, {0x150, 0x180}, 0}}},
        {"capacity 2 twice", 1, 0x100, 0x1FF, mixed, {{2, {0x150}, 2}, {2, {0x180}, 0}}},
        {"start equal to end", 1, 0x123, 0x123, {0x122, 0x123, 0x124, 0x123}, {{10, {0x123, 0x123}, 0}}},
        {"start above end", 1, 0x200, 0x100, {0x150, 0x250, 0x050}, {{1, {}, 2}, {1, {}, 1}, {10, {}, 0}}},
        {"flag 2 does not filter", 2, 0x100, 0x1FF, mixed, {{10, mixed, 0}}},
        {"29-bit identifiers", 1, 0x1ABCDE0, 0x1ABCDFF, {0x21ABCDEF, 0x21ABCE00, 0x1DF}, {{10, {0x1ABCDEF}, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChannelSlot& channel = channelAt(kDevice, 1);
        channel.rangeFilterFlag = c.flag;
        channel.startId = c.startId;
        channel.endId = c.endId;
        deliverIds(1, c.waiting);
        for (const auto& call : c.calls) {
            uint32_t elapsed = 0;
            EXPECT_EQ(idsOf(receive(1, call.capacity, 100, &elapsed)), call.expectedIds);
            EXPECT_EQ(elapsed, 0u);
            EXPECT_EQ(VCI_GetReceiveNum(4, kDevice, 1), call.expectedWaiting);
        }
    }
}

// Rows of the export gate table for VCI_Receive with a wait: a refused call
// returns at once, before any wait, and takes no frame.
const GateRow kWaitingReceiveGateRows[] = {
    {"Receive closed, channel 0, with a wait", Adapter::ClosedAfterAnswer, 0, 0,
     [](uint32_t d) { return VCI_Receive(4, d, 0, gFrames, 2, 100 * 20); }, 0, kNotOpen, 0, 0, refusedAtOnceFramesStay},
    {"Receive closed, channel 2, with a wait", Adapter::ClosedAfterAnswer, 0, 0,
     [](uint32_t d) { return VCI_Receive(4, d, 2, gFrames, 2, 100 * 20); }, 0, kNotOpen, 0, 0, refusedAtOnceFramesStay},
    {"Receive open, channel 0xFFFFFFFF", Adapter::Open, 0, 0,
     [](uint32_t d) { return VCI_Receive(4, d, 0xFFFFFFFF, gFrames, 2, 100 * 20); }, 0, kBadChannel, 0, 0,
     refusedAtOnceFramesStay},
    {"Receive open, channel 2, with a wait", Adapter::Open, 0, 0,
     [](uint32_t d) { return VCI_Receive(4, d, 2, gFrames, 2, 100 * 20); }, 0, kBadChannel, 0, 0,
     refusedAtOnceFramesStay},
    {"Receive not alive, channel 0, with a wait", Adapter::OpenNotAnswering, 0, 0,
     [](uint32_t d) { return VCI_Receive(4, d, 0, gFrames, 2, 100 * 20); }, 0, 0, 0, 0, refusedAtOnceFramesStay},
    {"Receive not alive, channel 2, with a wait", Adapter::OpenNotAnswering, 0, 0,
     [](uint32_t d) { return VCI_Receive(4, d, 2, gFrames, 2, 100 * 20); }, 0, 0, 0, 0, refusedAtOnceFramesStay},
};

TEST_F(ExportGates, ReceiveWithAWait) { runRows(kWaitingReceiveGateRows); }

TEST_F(ReceiveTest, ReceiveNumChannelIndexOneIsChannelOneAnyOtherIsChannelZero) {
    deliverIds(0, {0x1, 0x2, 0x3});
    deliverIds(1, {0x4});
    struct Case {
        uint32_t channelIndex;
        uint32_t expected;
    };
    for (const Case c : {Case{0, 3}, Case{1, 1}, Case{2, 3}, Case{7, 3}, Case{0xFFFFFFFF, 3}})
        EXPECT_EQ(VCI_GetReceiveNum(4, kDevice, c.channelIndex), c.expected) << "channel index " << c.channelIndex;
}

TEST_F(ReceiveTest, ReceiveNumIsTheIndexDistanceEvenWhenClosed) {
    constexpr uint32_t kNeverOpened = 9;
    struct Case {
        uint32_t writeIndex, readIndex, expected;
    };
    const Case cases[] = {{5, 2040, 13}, {0, 0, 0}, {2047, 0, 2047}, {0, 1, 2047}, {100, 40, 60}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "write " << c.writeIndex << " read " << c.readIndex);
        ReceiveRing& ring = channelAt(kNeverOpened, 1).ring;
        ring.placeIndices(c.writeIndex, c.readIndex);
        EXPECT_EQ(VCI_GetReceiveNum(4, kNeverOpened, 1), c.expected);
        EXPECT_EQ(statusWord(kNeverOpened, 0), 0u);
    }
}

TEST_F(ReceiveTest, ClearBufferEmptiesBothChannelsOpenOrClosed) {
    for (const bool closeFirst : {false, true}) {
        SCOPED_TRACE(closeFirst ? "closed adapter" : "open adapter");
        resetLibrary();
        openAnswering(kDevice);
        deliverIds(0, {0x1, 0x2, 0x3, 0x4, 0x5});
        deliverIds(1, {0x6, 0x7, 0x8});
        if (closeFirst) VCI_CloseDevice(4, kDevice);
        EXPECT_EQ(VCI_ClearBuffer(4, kDevice, 9), 1u);
        EXPECT_EQ(VCI_GetReceiveNum(4, kDevice, 0), 0u);
        EXPECT_EQ(VCI_GetReceiveNum(4, kDevice, 1), 0u);
        if (closeFirst) {
            ASSERT_EQ(VCI_OpenDevice(4, kDevice, 0), 1u);
        }
        // What arrives next is all there is to receive.
        deliverIds(0, {0x99});
        EXPECT_EQ(idsOf(receive(0, 10, 0)), (std::vector<uint32_t>{0x99}));
    }
}

// A poll cycle that loaded the write index and filled its slot before the
// clear publishes the advanced index after it: only its own frame may show.
TEST_F(ReceiveTest, ClearBufferDuringAStoreExposesNoOldEntries) {
    deliverIds(0, {0x1, 0x2, 0x3, 0x4, 0x5});
    ReceiveRing& ring = channelAt(kDevice, 0).ring;
    RingEntry* slot = ring.slotToFill();
    ASSERT_NE(slot, nullptr);
    *slot = RingEntry{0x77, 8, {}, 0};

    EXPECT_EQ(VCI_ClearBuffer(4, kDevice, 0), 1u);
    ring.publishFilled();

    EXPECT_EQ(VCI_GetReceiveNum(4, kDevice, 0), 1u);
    EXPECT_EQ(idsOf(receive(0, 10, 0)), (std::vector<uint32_t>{0x77}));
}

// A receive copying from its cursor when another thread clears the buffer:
// the clear frees the slots, yet the poll cycle fills only up to the held
// ones, so what the receive copies is never rewritten under it. The take is
// refused, and once the hold ends the slots are the producer's again.
TEST_F(ReceiveTest, ClearWhileAReceiveCopiesRewritesNoHeldSlot) {
    const std::vector<uint32_t> ids = {0x1, 0x2, 0x3, 0x4, 0x5};
    deliverIds(0, ids);
    ReceiveRing& ring = channelAt(kDevice, 0).ring;
    ReceiveRing::Cursor cursor = ring.cursor();
    ASSERT_TRUE(ring.hold(cursor));
    EXPECT_EQ(VCI_ClearBuffer(4, kDevice, 0), 1u);

    uint32_t filled = 0;
    while (RingEntry* slot = ring.slotToFill()) {
        *slot = RingEntry{0x77, 8, {}, 0};
        ring.publishFilled();
        ++filled;
    }
    EXPECT_EQ(filled, kRingIndexMask - ids.size());
    for (uint32_t k = 0; k < ids.size(); ++k) EXPECT_EQ(ring.entryAt(cursor, k).codeWord, ids[k]) << k;
    EXPECT_FALSE(ring.take(cursor, static_cast<uint32_t>(ids.size())));
    ring.release();
    EXPECT_NE(ring.slotToFill(), nullptr);
}

// A cursor from before a clear or a reopen cannot be held any more.
TEST_F(ReceiveTest, CursorFromBeforeAClearOrReopenIsNotHeld) {
    for (const bool reopen : {false, true}) {
        SCOPED_TRACE(reopen ? "reopen" : "clear");
        deliverIds(0, {0x1, 0x2});
        ReceiveRing& ring = channelAt(kDevice, 0).ring;
        const ReceiveRing::Cursor cursor = ring.cursor();
        if (reopen)
            ASSERT_EQ(VCI_OpenDevice(4, kDevice, 0), 1u);
        else
            ASSERT_EQ(VCI_ClearBuffer(4, kDevice, 0), 1u);
        EXPECT_FALSE(ring.hold(cursor));
        EXPECT_FALSE(ring.copying());
    }
}

// A receive descheduled between its cursor and its hold while clears and new
// frames bring the read index round to exactly where its cursor was (5
// waiting, clear, 1500, clear, 543, clear: 2048 slots on): the epoch the
// clears moved tells the cursor stale, so nothing discarded is held or taken.
TEST_F(ReceiveTest, ReadIndexComeRoundToAStaleCursorIsNeitherHeldNorTaken) {
    ReceiveRing& ring = channelAt(kDevice, 0).ring;
    const auto deliverMany = [&](uint32_t count) {
        for (uint32_t k = 0; k < count; ++k) platform().queueUpload(kDevice, frameRecord(0x100 + k % 0x100, 0));
        platform().advanceMs(count / link::kMaxRecordsPerRead + 1);
        ASSERT_EQ(VCI_GetReceiveNum(4, kDevice, 0), count);
    };
    deliverMany(5);
    const ReceiveRing::Cursor cursor = ring.cursor();
    ASSERT_EQ(ring.waitingAt(cursor), 5u);
    for (const uint32_t frames : {1500u, 543u}) {
        ASSERT_EQ(VCI_ClearBuffer(4, kDevice, 0), 1u);
        deliverMany(frames);
    }
    ASSERT_EQ(VCI_ClearBuffer(4, kDevice, 0), 1u);
    ASSERT_EQ(ring.readIndex(), cursor.index()) << "the read index has come round to the cursor";

    EXPECT_FALSE(ring.hold(cursor));
    EXPECT_FALSE(ring.copying());
    ReceiveRing::Cursor stale = cursor;
    EXPECT_FALSE(ring.take(stale, 5));
    EXPECT_EQ(ring.readIndex(), cursor.index());
    EXPECT_EQ(VCI_GetReceiveNum(4, kDevice, 0), 0u);
}

TEST_F(ReceiveTest, EndlessWaitEndsWhenAnotherThreadClosesTheAdapter) {
    const uint32_t start = platform().nowMs();
    std::atomic<bool> receiveReturned{false};
    std::thread closer([&] {
        // Virtual time moves only while the receive sleeps in its wait.
        while (platform().nowMs() < start + 20) std::this_thread::yield();
        VCI_CloseDevice(4, kDevice);
        // Bound the test: a receive still waiting long after the close is
        // given a frame, so that it fails instead of hanging.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!receiveReturned && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!receiveReturned) {
            ReceiveRing& ring = channelAt(kDevice, 0).ring;
            ring.placeIndices(ring.readIndex() + 1, ring.readIndex());
        }
    });
    CanFrame frames[4];
    const uint32_t copied = VCI_Receive(4, kDevice, 0, frames, 4, -20);
    receiveReturned = true;
    closer.join();
    EXPECT_EQ(copied, 0u);
    EXPECT_GE(platform().nowMs(), start + 20);
}

}  // namespace
}  // namespace velmora::testing
