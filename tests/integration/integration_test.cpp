// SPDX-License-Identifier: MIT
// The library end to end: libVelmora64 with its real poll timer, talking to
// emulated adapters through the driver interface. Timing bounds are wide so
// that a loaded machine passes; exact timing is the unit tests' business.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "velmora.h"
#include "velmora_emulator.h"

namespace {

using Clock = std::chrono::steady_clock;

// Drives the library through its VCI functions as an application would, and checks the outcome
// against what the vemu functions report of the emulated adapter. The fixture resets the emulator
// and opens device 0 before each test; a test then starts channels, sends with VCI_Transmit or a
// generator inside the emulator, and receives or polls up to a deadline. Library and emulator keep
// their state across calls for the whole process, so the teardown closes the devices and lets the
// clock run again. Only the timestamp test freezes the clock; the others run in real time.
constexpr uint32_t kDeviceType = 4;
// Values for timing0 and timing1 of InitConfig, in that order. ChannelStateFollowsConfiguration
// ties this pair to 500000 bit/s.
constexpr uint8_t kTiming500k[2] = {0x00, 0x1C};
constexpr uint8_t kTiming250k[2] = {0x01, 0x1C};
constexpr uint8_t kTiming1M[2] = {0x00, 0x14};
// A receive wait of one second, in the library's units of 1/20 ms.
constexpr int32_t kWaitOneSecond = 1000 * 20;

// Reads the first four data bytes in the machine's own byte order, as the sending loop wrote them
// with memcpy. Copying also spares any demand on the alignment of data.
uint32_t sequenceOf(const CanFrame& frame) {
    uint32_t sequence = 0;
    std::memcpy(&sequence, frame.data, 4);
    return sequence;
}

class EmulatedAdapter : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(vemu_reset(""), 1);
        // A fatal failure here keeps the test body from running; the teardown still runs.
        ASSERT_EQ(VCI_OpenDevice(kDeviceType, 0, 0), 1u);
    }
    void TearDown() override {
        // Goes over every index because tests open further devices and may end early at a failed
        // assertion. The results are ignored, since an index may not be open.
        for (uint32_t device = 0; device < VELMORA_MAX_DEVICES; ++device) VCI_CloseDevice(kDeviceType, device);
        // A test that failed with the clock frozen would otherwise leave it so for the next one.
        vemu_set_virtual_time(0);
    }

    // Taking the timing by reference to an array of two makes the compiler refuse any other
    // length. A failed assertion leaves only this helper, and the calling test goes on.
    static void startChannel(uint32_t device, uint32_t channel, const uint8_t (&timing)[2], uint8_t mode = 0) {
        InitConfig config{};
        // The tests expect frames of many different identifiers, so this mask has to let them all
        // pass.
        config.acceptance_mask = 0xFFFFFFFF;
        config.timing0 = timing[0];
        config.timing1 = timing[1];
        config.mode = mode;
        ASSERT_EQ(VCI_InitCAN(kDeviceType, device, channel, &config), 1u);
        ASSERT_EQ(VCI_StartCAN(kDeviceType, device, channel), 1u);
    }

    // Receives until count frames arrived or a few seconds passed.
    static std::vector<CanFrame> receive(uint32_t device, uint32_t channel, size_t count) {
        std::vector<CanFrame> frames;
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        CanFrame batch[256];
        while (frames.size() < count && Clock::now() < deadline) {
            // Never asks for more than is still missing, so surplus frames stay in the library,
            // where a later check can find them. With count 5 and 3 frames received, room is 2.
            const uint32_t room = static_cast<uint32_t>(std::min<size_t>(256, count - frames.size()));
            // Waits at most 100 ms at a time (2000 units of 1/20 ms), so that the loop gets to
            // look at its deadline. The result may be short, and callers check its size.
            const uint32_t got = VCI_Receive(kDeviceType, device, channel, batch, room, 100 * 20);
            frames.insert(frames.end(), batch, batch + got);
        }
        return frames;
    }
};

TEST_F(EmulatedAdapter, OpensWithIdentityAndClosesCleanly) {
    BoardInfo board{};
    ASSERT_EQ(VCI_ReadBoardInfo(kDeviceType, 0, &board), 1u);
    VemuAdapterState state{};
    ASSERT_EQ(vemu_adapter_state(0, &state), 1);
    // Bytes 0 to 4 of the identity make the hardware type. The serial number is QX followed by
    // bytes 7 to 15; bytes 5 and 6 are not compared here.
    EXPECT_EQ(0, std::memcmp(board.hardware_type, state.identity, 5));
    EXPECT_EQ(0, std::memcmp(board.serial_number, "QX", 2));
    EXPECT_EQ(0, std::memcmp(board.serial_number + 2, state.identity + 7, 9));
    EXPECT_EQ(state.open, 1u);
    EXPECT_EQ(state.exclusive, 1u);

    ASSERT_EQ(VCI_CloseDevice(kDeviceType, 0), 1u);
    ASSERT_EQ(vemu_adapter_state(0, &state), 1);
    EXPECT_EQ(state.open, 0u);
    EXPECT_EQ(state.exclusive, 0u);
    EXPECT_EQ(state.buffered_upload, 0u);
}

TEST_F(EmulatedAdapter, FramesCrossTheBusWithEveryField) {
    startChannel(0, 0, kTiming500k);
    startChannel(0, 1, kTiming500k);
    struct Case {
        uint32_t identifier;
        uint8_t extended;
        uint8_t remote;
        uint8_t length;
    };
    // The rows cover both ends of the 11-bit identifiers and the top of the 29-bit ones, data
    // lengths from 0 to 8, and remote frames, which state a length but carry no data.
    const Case cases[] = {
        {0x123, 0, 0, 8}, {0x7FF, 0, 0, 0}, {0x000, 0, 1, 4}, {0x1ABCDEF0 >> 1, 1, 0, 5}, {0x1FFFFFFF, 1, 1, 2},
    };
    std::vector<CanFrame> sent;
    for (const auto& c : cases) {
        CanFrame frame{};
        frame.identifier = c.identifier;
        frame.extended_flag = c.extended;
        frame.remote_flag = c.remote;
        frame.data_length = c.length;
        // The bytes depend on the frame's place as well as on their own: the first frame holds A0
        // to A7, the fourth A3 to A7. A payload delivered with the wrong frame therefore shows.
        for (uint8_t k = 0; k < c.length && !c.remote; ++k)
            frame.data[k] = static_cast<uint8_t>(0xA0 + k + sent.size());
        sent.push_back(frame);
    }
    // Cut to 32 bits like the frame timestamps it is compared with. Taken before the send, it is
    // the bound that the first timestamp must exceed.
    const uint32_t before = static_cast<uint32_t>(vemu_adapter_time_us(0));
    ASSERT_EQ(VCI_Transmit(kDeviceType, 0, 0, sent.data(), static_cast<uint32_t>(sent.size())), sent.size());
    const std::vector<CanFrame> received = receive(0, 1, sent.size());
    const uint32_t after = static_cast<uint32_t>(vemu_adapter_time_us(0));
    ASSERT_EQ(received.size(), sent.size());
    uint32_t previous = before;
    for (size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(received[i].identifier, sent[i].identifier);
        EXPECT_EQ(received[i].extended_flag, sent[i].extended_flag);
        EXPECT_EQ(received[i].remote_flag, sent[i].remote_flag);
        EXPECT_EQ(received[i].data_length, sent[i].data_length);
        if (!sent[i].remote_flag) {
            EXPECT_EQ(0, std::memcmp(received[i].data, sent[i].data, sent[i].data_length));
        }
        EXPECT_EQ(received[i].timestamp_flag, 1);
        EXPECT_GT(received[i].timestamp, previous) << "timestamps rise frame by frame";
        EXPECT_LE(received[i].timestamp, after);
        previous = received[i].timestamp;
    }
    EXPECT_EQ(VCI_GetReceiveNum(kDeviceType, 0, 0), 0u) << "nothing comes back to a normal sender";
}

// With the emulator's clock frozen, the one frame in flight ends at a known
// time; the library's rebuilt timestamp must equal it exactly.
TEST_F(EmulatedAdapter, TimestampEqualsTheEmulatorsTimeOfTheFrame) {
    startChannel(0, 0, kTiming500k);
    startChannel(0, 1, kTiming500k);
    for (const uint8_t mode : {'6', '5', 'S'}) {
        SCOPED_TRACE(mode);
        VemuAdapterState state{};
        ASSERT_EQ(vemu_adapter_state(0, &state), 1);
        // The adapter is replaced only when its identity has another mode byte. The new one is
        // then opened and its channels started again, as the old adapter's setup does not count
        // for it.
        if (state.identity[6] != mode) {
            uint8_t identity[VEMU_IDENTITY_SIZE];
            std::memcpy(identity, state.identity, sizeof identity);
            identity[6] = mode;
            ASSERT_EQ(vemu_attach(0, identity, 0x03), 1);
            ASSERT_EQ(VCI_OpenDevice(kDeviceType, 0, 0), 1u);
            startChannel(0, 0, kTiming500k);
            startChannel(0, 1, kTiming500k);
        }
        // Frozen only now and released at the end of each mode, so opening and starting happen
        // with the clock running.
        ASSERT_EQ(vemu_set_virtual_time(1), 1);
        for (int frameIndex = 0; frameIndex < 3; ++frameIndex) {
            VemuChannelCounters counters{};
            ASSERT_EQ(vemu_channel_counters(0, 1, &counters), 1);
            const uint64_t receivedBefore = counters.frames_received;
            CanFrame frame{};
            frame.identifier = 0x321;
            frame.data_length = 3;
            ASSERT_EQ(VCI_Transmit(kDeviceType, 0, 0, &frame, 1), 1u);
            // Single microsecond steps stop at the first one at which the frame counts as
            // received, so the time read next is the end of the frame. The limit is 100 ms, while
            // a three-byte frame at 500 kbit/s takes less than 0.2 ms.
            for (int step = 0; step < 100000 && counters.frames_received == receivedBefore; ++step) {
                ASSERT_EQ(vemu_advance_time_us(1), 1);
                ASSERT_EQ(vemu_channel_counters(0, 1, &counters), 1);
            }
            const uint64_t endOfFrame = vemu_adapter_time_us(0);
            CanFrame received{};
            // The library polls in real time, so this wait can succeed although the emulator's
            // clock stands still.
            ASSERT_EQ(VCI_Receive(kDeviceType, 0, 1, &received, 1, kWaitOneSecond), 1u);
            EXPECT_EQ(received.timestamp, static_cast<uint32_t>(endOfFrame));
            ASSERT_EQ(vemu_advance_time_us(700'000), 1) << "a long quiet gap between frames";
        }
        ASSERT_EQ(vemu_set_virtual_time(0), 1);
    }
}

TEST_F(EmulatedAdapter, SelfReceptionBringsTheFrameBackToTheSender) {
    startChannel(0, 0, kTiming500k);
    startChannel(0, 1, kTiming500k);
    CanFrame frame{};
    frame.identifier = 0x55;
    frame.data_length = 1;
    frame.data[0] = 0x42;
    // The only difference from a normal send, after which the sender's own receive queue stays
    // empty. The other channel must get the frame in both cases.
    frame.send_type = SEND_TYPE_SELF_RECEPTION;
    ASSERT_EQ(VCI_Transmit(kDeviceType, 0, 0, &frame, 1), 1u);
    const auto own = receive(0, 0, 1);
    const auto other = receive(0, 1, 1);
    ASSERT_EQ(own.size(), 1u);
    ASSERT_EQ(other.size(), 1u);
    EXPECT_EQ(own[0].identifier, 0x55u);
    EXPECT_EQ(own[0].data[0], 0x42);
    EXPECT_EQ(other[0].identifier, 0x55u);
}

TEST_F(EmulatedAdapter, ChannelStateFollowsConfiguration) {
    startChannel(0, 0, kTiming500k);
    startChannel(0, 1, kTiming500k, INIT_MODE_LISTEN_ONLY);
    VemuChannelState channel0{};
    VemuChannelState channel1{};
    ASSERT_EQ(vemu_channel_state(0, 0, &channel0), 1);
    ASSERT_EQ(vemu_channel_state(0, 1, &channel1), 1);
    EXPECT_EQ(channel0.on_bus, 1u);
    EXPECT_EQ(channel0.bitrate, 500000u);
    EXPECT_EQ(channel0.listen_only, 0u);
    EXPECT_EQ(channel1.bitrate, 500000u);
    EXPECT_EQ(channel1.listen_only, 1u);

    // Takes the channel off the bus while the device stays open, so the state can be read again
    // without a new open.
    ASSERT_EQ(VCI_ResetCAN(kDeviceType, 0, 0), 1u);
    ASSERT_EQ(vemu_channel_state(0, 0, &channel0), 1);
    EXPECT_EQ(channel0.on_bus, 0u);
}

TEST_F(EmulatedAdapter, BitRateMismatchShowsAsBusErrors) {
    startChannel(0, 0, kTiming500k);
    startChannel(0, 1, kTiming250k);
    CanFrame frames[15]{};
    for (auto& frame : frames) frame.identifier = 0x10;
    // The result counts frames accepted for sending, not frames delivered: all 60 are taken
    // although none gets across.
    for (int batch = 0; batch < 4; ++batch) ASSERT_EQ(VCI_Transmit(kDeviceType, 0, 0, frames, 15), 15u);
    // The sender's error counter climbs past the warning level: status bit
    // 0x02, which the bus report shows as 0x40.
    ErrorInfo sender{};
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    // Errors build up as the sender tries, so the status is polled for up to five seconds instead
    // of being read once.
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(VCI_ReadErrInfo(kDeviceType, 0, 0, &sender), 1u);
    } while ((sender.status_word & 0x02) == 0 && Clock::now() < deadline);
    EXPECT_NE(sender.status_word & 0x02, 0u) << "status " << std::hex << sender.status_word;
    EXPECT_EQ(VCI_GetReceiveNum(kDeviceType, 0, 1), 0u) << "no frame crosses a mismatched bus";

    // The bus report shows the state at once. A load sample covers at least
    // a whole second: a query within a second of the last gives nothing,
    // one after it the next report.
    uint16_t report = 0;
    ASSERT_EQ(VCI_GetReference(kDeviceType, 0, 0, REF_BUS_REPORT, &report), 1u);
    EXPECT_NE(report & BUS_REPORT_STATUS_02, 0u) << "report " << std::hex << report;
    const auto sampled = Clock::now();
    // A recognisable value, so that a report written despite the result 0 would be noticed.
    uint16_t early = 0xA5A5;
    const uint32_t earlyResult = VCI_GetReference(kDeviceType, 0, 0, REF_BUS_REPORT, &early);
    // On a stalled machine a whole second may really have passed and a report be due. The checks
    // apply only when clearly less did, with 100 ms to spare.
    if (Clock::now() - sampled < std::chrono::milliseconds(900)) {
        EXPECT_EQ(earlyResult, 0u) << "less than a second since the last sample";
        EXPECT_EQ(early, 0xA5A5) << "nothing written";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    // Cleared so that the bit left by the first report cannot satisfy the check below.
    report = 0;
    ASSERT_EQ(VCI_GetReference(kDeviceType, 0, 0, REF_BUS_REPORT, &report), 1u);
    EXPECT_NE(report & BUS_REPORT_STATUS_02, 0u) << "report " << std::hex << report;
}

TEST_F(EmulatedAdapter, AHundredThousandFramesArriveCompleteAndInOrderAt1M) {
    startChannel(0, 0, kTiming1M);
    startChannel(0, 1, kTiming1M);
    constexpr uint32_t kFrames = 100'000;
    // Cleared by the consumer when it is done or out of time, which also ends the sending loop.
    std::atomic<bool> receiving{true};
    std::vector<uint32_t> sequences;
    sequences.reserve(kFrames);
    std::thread consumer([&] {
        CanFrame batch[512];
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (sequences.size() < kFrames && Clock::now() < deadline) {
            const uint32_t got = VCI_Receive(kDeviceType, 0, 1, batch, 512, 50 * 20);
            for (uint32_t i = 0; i < got; ++i) sequences.push_back(sequenceOf(batch[i]));
        }
        receiving = false;
    });
    CanFrame batch[15]{};
    for (uint32_t next = 0; next < kFrames && receiving;) {
        // The last batch is shorter: 6666 batches of 15 make 99990 frames, which leaves 10.
        const uint32_t count = std::min<uint32_t>(15, kFrames - next);
        for (uint32_t i = 0; i < count; ++i) {
            batch[i].identifier = 0x100;
            batch[i].data_length = 4;
            const uint32_t sequence = next + i;
            std::memcpy(batch[i].data, &sequence, 4);
        }
        ASSERT_EQ(VCI_Transmit(kDeviceType, 0, 0, batch, count), count);
        next += count;
    }
    // The consumer alone touches sequences until this join; only then may the test read it.
    consumer.join();
    ASSERT_EQ(sequences.size(), kFrames);
    for (uint32_t i = 0; i < kFrames; ++i) ASSERT_EQ(sequences[i], i) << "frame " << i;
    ErrorInfo info{};
    ASSERT_EQ(VCI_ReadErrInfo(kDeviceType, 0, 1, &info), 1u);
    EXPECT_EQ(info.status_word & STATUS_RX_OVERFLOW, 0u);
}

TEST_F(EmulatedAdapter, SecondAdapterKeepsBeingPolledAfterTheFirstCloses) {
    ASSERT_EQ(vemu_attach(1, nullptr, 0x03), 1);
    ASSERT_EQ(VCI_OpenDevice(kDeviceType, 1, 0), 1u);
    ASSERT_EQ(VCI_CloseDevice(kDeviceType, 0), 1u);
    VemuAdapterState first{};
    VemuAdapterState second{};
    ASSERT_EQ(vemu_adapter_state(0, &first), 1);
    ASSERT_EQ(vemu_adapter_state(1, &second), 1);
    // At about one read per millisecond some 200 are due in this time. The check asks for just
    // over 20, which leaves a loaded machine a factor of ten.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    VemuAdapterState firstLater{};
    VemuAdapterState secondLater{};
    ASSERT_EQ(vemu_adapter_state(0, &firstLater), 1);
    ASSERT_EQ(vemu_adapter_state(1, &secondLater), 1);
    EXPECT_EQ(firstLater.reads, first.reads) << "a closed adapter is not read";
    EXPECT_GT(secondLater.reads, second.reads + 20) << "the open one is read about every millisecond";

    // With the last device closed the count must stand still, so the snapshot is taken after the
    // close and compared 100 ms later.
    ASSERT_EQ(VCI_CloseDevice(kDeviceType, 1), 1u);
    ASSERT_EQ(vemu_adapter_state(1, &second), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(vemu_adapter_state(1, &secondLater), 1);
    EXPECT_EQ(secondLater.reads, second.reads) << "no poll cycle after the last close";
}

// Receive and clear race the poll cycle; under ThreadSanitizer this finds any
// unsynchronised access. Frames carry sequence numbers: the consumer must see
// them rising, with gaps only where a clear discarded frames; once clearing
// stops, none is missing up to the last, and nothing is left after it.
TEST_F(EmulatedAdapter, ReceiveAndClearAgainstThePollCycle) {
    constexpr uint32_t kFrames = 20000;
    startChannel(0, 0, kTiming1M);
    startChannel(0, 1, kTiming1M);
    // The emulator makes these frames itself, so the library is tested here on reception alone,
    // with no transmit calls in between.
    const uint32_t generator = vemu_add_generator("a0", 0x200, 0, 1, 4, nullptr, 4000, kFrames, 1000000);
    ASSERT_NE(generator, 0u);
    std::atomic<bool> clearing{true};
    std::thread clearer([&] {
        while (clearing) {
            std::this_thread::sleep_for(std::chrono::milliseconds(37));
            VCI_ClearBuffer(kDeviceType, 0, 0);
        }
    });
    uint64_t received = 0;
    // One before the first sequence number, so frame 0 counts as rising and last + 1 is the number
    // expected next.
    int64_t last = -1;
    bool rising = true;
    bool clearerStopped = false;
    bool gapAfterClears = false;
    bool checkingGaps = false;
    CanFrame batch[64];
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    // Ends on the number of the last frame, 19999, and not on how many were received, because
    // cleared frames never arrive.
    while (last + 1 < kFrames && Clock::now() < deadline) {
        // Clearing stops halfway, which leaves the second half of the frames to be checked for
        // gaps. The join comes before the flag is set, so no clear can still be running when gap
        // checking begins.
        if (!clearerStopped && vemu_generator_sent(generator) >= kFrames / 2) {
            clearing = false;
            clearer.join();
            clearerStopped = true;
        }
        const uint32_t got = VCI_Receive(kDeviceType, 0, 1, batch, 64, 10 * 20);
        for (uint32_t i = 0; i < got; ++i) {
            const int64_t sequence = sequenceOf(batch[i]);
            rising = rising && sequence > last;
            // The first frame after the last clear may follow a gap the clear left.
            if (checkingGaps && sequence != last + 1) gapAfterClears = true;
            // Takes effect from the following frame. If 100 was the last seen and 111 is the first
            // after the clearer stopped, that gap is let pass, but 112 must come next.
            checkingGaps = clearerStopped;
            last = sequence;
        }
        received += got;
    }
    // Reached with the clearer still running when the deadline came first; it must be joined
    // before its thread object is destroyed.
    if (!clearerStopped) {
        clearing = false;
        clearer.join();
    }
    EXPECT_TRUE(rising) << "no frame seen twice or out of order";
    EXPECT_GT(received, 0u);
    // A consumer stalled for half a second by a loaded machine lets the ring
    // fill; then frames are dropped, visibly.
    ErrorInfo info{};
    ASSERT_EQ(VCI_ReadErrInfo(kDeviceType, 0, 1, &info), 1u);
    // An overflow accounts for missing frames, so completeness is demanded only without one. The
    // order is checked in either case.
    if ((info.status_word & STATUS_RX_OVERFLOW) == 0) {
        EXPECT_FALSE(gapAfterClears) << "a frame went missing with no clear and no overflow";
        EXPECT_EQ(last, int64_t{kFrames} - 1) << "the last frame arrives";
    }
    EXPECT_EQ(VCI_GetReceiveNum(kDeviceType, 0, 1), 0u) << "nothing after the last frame";
}

// Every frame is the last for a while, so a wake-up lost between the
// receive's look at the ring and its sleep would leave it waiting for good:
// each round must end long before the generous bound. Bursts in between make
// the channel busy, so the rounds after them start with a look by the clock.
TEST_F(EmulatedAdapter, EveryFrameEndsAnEndlessReceive) {
    constexpr int32_t kEndlessWait = -20;
    constexpr uint32_t kRounds = 300;
    constexpr uint32_t kBurst = 12;
    constexpr auto kLate = std::chrono::seconds(5);
    startChannel(0, 0, kTiming1M);
    // Written by the receiver thread and read by the test's thread while both run, hence atomic.
    std::atomic<uint64_t> received{0};
    std::atomic<bool> stopping{false};
    std::thread receiver([&] {
        CanFrame frames[64];
        while (!stopping) received += VCI_Receive(kDeviceType, 0, 0, frames, 64, kEndlessWait);
    });
    uint64_t sent = 0;
    bool allArrived = true;
    for (uint32_t round = 0; round < kRounds && allArrived; ++round) {
        // Rounds 0, 25, 50 and so on to 275 send a burst. That makes 12 bursts of 12 frames and
        // 288 single ones, 432 in all.
        const uint32_t count = round % 25 == 0 ? kBurst : 1;
        // The identifier runs from 0x100 to 0x1FF and starts again at round 256, so it stays
        // within 11 bits.
        const uint32_t generator = vemu_add_generator("a0", 0x100 + round % 0x100, 0, 1, 4, nullptr, 0, count, 1000000);
        ASSERT_NE(generator, 0u);
        sent += count;
        const auto deadline = Clock::now() + kLate;
        while (received < sent && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::microseconds(200));
        // Compared for equality, so a frame delivered twice fails the round just as a missing one
        // does.
        allArrived = received == sent;
        EXPECT_TRUE(allArrived) << "round " << round << ": " << received << " of " << sent << " frames arrived";
        vemu_remove_generator(generator);
        // A new phase against the 1 ms poll for the next frame.
        std::this_thread::sleep_for(std::chrono::microseconds(100 * (round % 13)));
    }
    // The close ends the last endless receive.
    stopping = true;
    // The flag is set before the close: a receiver woken by the close while it was still clear
    // would go straight into another receive.
    VCI_CloseDevice(kDeviceType, 0);
    receiver.join();
    // Checked again after the join, when the count can no longer change, so that a late extra
    // frame would show.
    EXPECT_EQ(received, sent);
}

}  // namespace
