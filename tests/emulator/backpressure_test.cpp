// SPDX-License-Identifier: MIT
// The bounded transmit queue: a write that does not fit waits until the bus
// has taken enough frames, in virtual time by moving the clock itself, in
// real time by blocking; abort, close and unplug release it.
#include <atomic>
#include <chrono>
#include <thread>

#include "emulator_fixture.h"

namespace emutest {
namespace {

constexpr uint32_t kCode125k = 7;
// A bit lasts 200 us at this rate, so a 47-bit frame and its 3 bits of interframe space hold the
// bus for 10 ms, slow enough to meet a full queue in real time.
constexpr uint32_t kCode5k = 14;
const Frame kShortFrame{0x400, false, false, 0, {}};  // 47 bits

class BackPressureTest : public EmulatorTest {
protected:
    void SetUp() override {
        EmulatorTest::SetUp();
        openLink();
    }

    // Writes packets of four frames up to the limit, which therefore has to be a multiple of four.
    // A frame keeps its place until it has ended on the bus; in real time the depth check relies
    // on the slow rate, where the first frame takes 47 * 200 us = 9.4 ms.
    static void fillQueue(unsigned channel) {
        for (uint32_t i = 0; i < VEMU_TX_QUEUE_FRAMES / 4; ++i)
            ASSERT_EQ(write(0, dataPacket(channel, std::vector<Frame>(4, kShortFrame))), 1);
        ASSERT_EQ(channelState(0, channel).tx_queue_depth, VEMU_TX_QUEUE_FRAMES);
    }

    // Waits (for real) until a write is blocked in the emulator.
    static bool writerBlocked() {
        // The wait is for another thread to reach the emulator, so it runs on the wall clock. The
        // deadline turns a write that does not block into a failed assertion instead of a hang.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (adapterState(0).blocked_writes == 0) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // A line-rate generator with the lowest identifier keeps the channels'
    // frames off the bus for good.
    static void starveBus() { ASSERT_NE(vemu_add_generator("a0", 0x000, 0, 1, 0, nullptr, 0, 0, 5000), 0u); }
};

TEST_F(BackPressureTest, InVirtualTimeAFullQueueMovesTheClockToTheMomentOfRoom) {
    startChannel(0, 0, kCode125k);
    startChannel(0, 1, kCode125k);
    fillQueue(0);
    EXPECT_EQ(vemu_now_us(), 0u);
    ASSERT_EQ(write(0, dataPacket(0, std::vector<Frame>(4, kShortFrame))), 1);
    // Frames of 47 bits and 3 of interframe space at 8 us a bit: the fourth
    // frame ends at 3 * 400 + 376 us, leaving room for four.
    EXPECT_EQ(vemu_now_us(), 1576u);
    EXPECT_EQ(channelCounters(0, 1).frames_received, 4u);
    EXPECT_EQ(channelState(0, 0).tx_queue_depth, VEMU_TX_QUEUE_FRAMES);
    EXPECT_EQ(adapterState(0).blocked_writes, 0u);
    // The 36 frames are the full queue of 32 and the packet of four that had to wait for room.
    vemu_advance_time_us(36 * 400);
    const std::vector<DecodedRecord> frames = drainFrames();
    ASSERT_EQ(frames.size(), 36u);
    for (size_t k = 0; k < frames.size(); ++k) EXPECT_EQ(frames[k].timestamp, k * 400 + 376) << "frame " << k;
    EXPECT_EQ(channelCounters(0, 0).tx_dropped, 0u);
}

TEST_F(BackPressureTest, InVirtualTimeAWriteThatNeverFindsRoomFailsAfterFiveSeconds) {
    startChannel(0, 0, kCode5k);
    starveBus();
    fillQueue(0);
    // One frame is enough here: nothing leaves the queue, so the write runs the clock to its limit
    // and gives up without queueing its packet.
    EXPECT_EQ(write(0, dataPacket(0, {kShortFrame})), 0);
    EXPECT_EQ(vemu_now_us(), 5000000u);
    EXPECT_EQ(channelState(0, 0).tx_queue_depth, VEMU_TX_QUEUE_FRAMES);
}

TEST_F(BackPressureTest, InRealTimeTheWriteReturnsOnlyOnceFramesHaveLeft) {
    ASSERT_EQ(vemu_set_virtual_time(0), 1);
    startChannel(0, 0, kCode5k);
    startChannel(0, 1, kCode5k);
    fillQueue(0);
    ASSERT_EQ(write(0, dataPacket(0, std::vector<Frame>(4, kShortFrame))), 1);
    // The bus keeps running between the return of the write and these checks, so they are bounds
    // and not exact counts.
    EXPECT_GE(channelCounters(0, 1).frames_received, 4u) << "10 ms per frame at 5 kbit/s";
    EXPECT_LE(channelState(0, 0).tx_queue_depth, VEMU_TX_QUEUE_FRAMES);
}

TEST_F(BackPressureTest, AbortCloseAndUnplugReleaseABlockedWrite) {
    struct Case {
        const char* name;
        void (*release)();
    };
    const Case cases[] = {
        {"abort", [] { CH375AbortWrite(0); }},
        {"close", [] { CH375CloseDevice(0); }},
        {"unplug", [] { vemu_unplug(0); }},
    };
    for (const Case& c : cases) {
        // The case before left its link closed or its adapter unplugged. The reset also leaves out
        // the virtual clock, under which the write would move time instead of blocking.
        ASSERT_EQ(vemu_reset(nullptr), 1);
        openLink();
        startChannel(0, 0, kCode5k);
        starveBus();
        fillQueue(0);
        // -1 is neither result of a write, so an unfinished call cannot pass for a failed one.
        std::atomic<int32_t> result{-1};
        std::thread writer([&] { result = write(0, dataPacket(0, {kShortFrame})); });
        ASSERT_TRUE(writerBlocked()) << c.name;
        c.release();
        writer.join();
        EXPECT_EQ(result.load(), 0) << c.name;
        EXPECT_EQ(adapterState(0).blocked_writes, 0u) << c.name;
    }
}

TEST_F(BackPressureTest, ConcurrentReaderSeesEveryFrameOnceAndInOrder) {
    ASSERT_EQ(vemu_set_virtual_time(0), 1);
    startChannel(0, 0);
    startChannel(0, 1);
    constexpr uint32_t kFrames = 2000;
    std::atomic<bool> writing{true};
    std::vector<uint32_t> sequence;
    std::thread reader([&] {
        HostDecoder host;
        for (;;) {
            // Sampled before the read: if writing had already stopped and the read still comes
            // back empty, no frame can follow. Sampled after it, a frame arriving in between would
            // be lost.
            const bool last = !writing.load();
            uint8_t buffer[4096];
            uint32_t length = sizeof buffer;
            if (CH375ReadData(0, buffer, &length) != 1) return;
            for (const DecodedRecord& record : host.decodeRead(buffer, length))
                if (!(record.codeWord & 0x40000000)) sequence.push_back(uint32_t(record.data[0]) | record.data[1] << 8);
            if (last && length == 0) return;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    for (uint32_t i = 0; i < kFrames; i += 4) {
        std::vector<Frame> frames(4, Frame{0x321, false, false, 2, {}});
        for (uint32_t k = 0; k < 4; ++k) {
            // The number goes low byte first: 300 is 0x012C, sent as 0x2C, 0x01, and the reader
            // rebuilds it as 0x2C | 0x01 << 8.
            frames[k].data[0] = uint8_t(i + k);
            frames[k].data[1] = uint8_t((i + k) >> 8);
        }
        ASSERT_EQ(write(0, dataPacket(1, frames)), 1);
    }
    while (channelState(0, 1).tx_queue_depth != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Cleared once the transmit queue is empty, so the reader's final read comes after the last
    // frame has left. The join then makes its vector available to this thread without a lock.
    writing = false;
    reader.join();
    ASSERT_EQ(sequence.size(), kFrames);
    for (uint32_t i = 0; i < kFrames; ++i) ASSERT_EQ(sequence[i], i);
}

}  // namespace
}  // namespace emutest
