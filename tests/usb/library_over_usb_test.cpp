// SPDX-License-Identifier: MIT
// The library through the real driver against emulated adapters on USB:
// open, close and reopen, frames received and sent across two adapters on
// one bus, a hung write ended by the close, and an unplug mid-stream with a
// replug. Correctness only: libusb spins under umockdev.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "usb_host_control.h"
#include "velmora.h"

namespace velmora::usb::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
// Runs the VCI_ calls against emulated adapters and judges them from two sides: by what the calls
// return and by what the device process reports through hostCommand and hostState. Within a test
// the order is open, then init and start of a channel, then transmit or receive. Sent frames carry
// a number in their data, and the receiving side uses it to prove order, loss and staleness.
// TearDown closes both devices even when a test stopped at a failed assertion, so the next one
// does not inherit an open device.
constexpr uint32_t kType = 4;

class LibraryOverUsb : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so no test runs on a host that refused
    // the reset.
    void SetUp() override { ASSERT_EQ(hostCommand("reset bus.lab=0:0,1:0"), "ok"); }
    // Results are ignored: a test may have closed a device already or never opened it.
    void TearDown() override {
        VCI_CloseDevice(kType, 0);
        VCI_CloseDevice(kType, 1);
    }
    // The device must be open. A failed ASSERT leaves only this helper; the calling test goes on
    // with the failure recorded.
    static void start(uint32_t device, uint32_t channel) {
        InitConfig config{};
        config.acceptance_mask = 0xFFFFFFFF;
        config.timing0 = 0x00;
        config.timing1 = 0x1C;  // 500 kbit/s
        ASSERT_EQ(VCI_InitCAN(kType, device, channel, &config), 1u);
        ASSERT_EQ(VCI_StartCAN(kType, device, channel), 1u);
    }
    // The number is copied in host byte order, so tests read it back with a memcpy of the same
    // four bytes.
    static CanFrame frame(uint32_t identifier, uint32_t sequence) {
        CanFrame f{};
        f.identifier = identifier;
        f.data_length = 4;
        std::memcpy(f.data, &sequence, 4);
        return f;
    }
    // Frames of the channel until count came or 5 s passed.
    static std::vector<CanFrame> receive(uint32_t device, uint32_t channel, size_t count) {
        std::vector<CanFrame> all;
        const Clock::time_point end = Clock::now() + milliseconds(5000);
        // Checked between calls only, so the result can exceed count by up to 63 frames: with 299
        // of 300 there, one more call may add 64.
        while (all.size() < count && Clock::now() < end) {
            CanFrame frames[64];
            const uint32_t got = VCI_Receive(kType, device, channel, frames, 64, 100);
            // 0xFFFFFFFF means failure, not a count; as a count it would run far past the 64
            // frames of the array.
            if (got != 0xFFFFFFFF) all.insert(all.end(), frames, frames + got);
        }
        return all;
    }
};

TEST_F(LibraryOverUsb, OpensClosesAndReopensWithTheAdaptersIdentity) {
    for (int round = 0; round < 5; ++round) {
        ASSERT_EQ(VCI_OpenDevice(kType, 0, 0), 1u) << round;
        BoardInfo board{};
        ASSERT_EQ(VCI_ReadBoardInfo(kType, 0, &board), 1u);
        EXPECT_STREQ(board.serial_number, "QX100000000");
        EXPECT_EQ(hostState(0)["claimed"], 1);
        ASSERT_EQ(VCI_CloseDevice(kType, 0), 1u);
        EXPECT_EQ(hostState(0)["claimed"], 0);
        EXPECT_EQ(hostState(0)["in_flight"], 0);
    }
    EXPECT_EQ(VCI_OpenDevice(kType, 2, 0), 0u) << "no third adapter";
}

TEST_F(LibraryOverUsb, FramesSentOnOneAdapterArriveOnTheOtherInOrder) {
    ASSERT_EQ(VCI_OpenDevice(kType, 0, 0), 1u);
    ASSERT_EQ(VCI_OpenDevice(kType, 1, 0), 1u);
    start(0, 0);
    start(1, 0);
    constexpr uint32_t kFrames = 300;
    // 300 is a multiple of 3, so 100 calls send exactly the numbers 0 to 299.
    for (uint32_t sequence = 0; sequence < kFrames; sequence += 3) {
        CanFrame frames[3] = {frame(0x123, sequence), frame(0x123, sequence + 1), frame(0x123, sequence + 2)};
        ASSERT_EQ(VCI_Transmit(kType, 0, 0, frames, 3), 3u);
    }
    const std::vector<CanFrame> received = receive(1, 0, kFrames);
    ASSERT_EQ(received.size(), kFrames);
    for (uint32_t sequence = 0; sequence < kFrames; ++sequence) {
        uint32_t carried;
        std::memcpy(&carried, received[sequence].data, 4);
        EXPECT_EQ(carried, sequence);
        EXPECT_EQ(received[sequence].identifier, 0x123u);
    }
}

TEST_F(LibraryOverUsb, AGeneratorsTrafficIsReceivedWithoutLoss) {
    // The generator is set up before the channel starts, so its first frames may pass unheard.
    ASSERT_EQ(hostCommand("world gen=bus:a1,id:0x321,len:4,rate:2000,count:1000,bitrate:500000"), "ok");
    ASSERT_EQ(VCI_OpenDevice(kType, 1, 0), 1u);
    start(1, 1);
    // If early frames were missed, 1000 never arrive and this call waits out its full 5 s.
    const std::vector<CanFrame> received = receive(1, 1, 1000);
    ASSERT_FALSE(received.empty());
    uint32_t first;
    std::memcpy(&first, received.front().data, 4);
    for (size_t i = 0; i < received.size(); ++i) {
        uint32_t carried;
        std::memcpy(&carried, received[i].data, 4);
        ASSERT_EQ(carried, first + i) << "frame " << i;
    }
    // Numbers run from 0 to 999: when the first one heard is 40, exactly 960 frames must follow
    // from there.
    EXPECT_EQ(first + received.size(), 1000u) << "every frame after the channel started";
}

TEST_F(LibraryOverUsb, AWriteHungInTheDeviceIsEndedByTheClose) {
    ASSERT_EQ(VCI_OpenDevice(kType, 0, 0), 1u);
    start(0, 0);
    ASSERT_EQ(hostCommand("hold-out 0 1"), "ok");
    std::future<uint32_t> transmit = std::async(std::launch::async, [] {
        CanFrame f = frame(0x100, 1);
        return VCI_Transmit(kType, 0, 0, &f, 1);
    });
    // Still waiting after 100 ms shows that the write really hangs before the close is tried.
    EXPECT_EQ(transmit.wait_for(milliseconds(100)), std::future_status::timeout);
    // The close's own shutdown command queues behind the hung packet on the
    // endpoint and hangs too; a second close, from another thread, finds
    // the adapter closing and aborts every write in flight.
    std::future<uint32_t> closing = std::async(std::launch::async, [] { return VCI_CloseDevice(kType, 0); });
    EXPECT_EQ(closing.wait_for(milliseconds(100)), std::future_status::timeout);
    const Clock::time_point start = Clock::now();
    VCI_CloseDevice(kType, 0);
    EXPECT_EQ(transmit.get(), 0u);
    closing.get();
    EXPECT_LT(Clock::now() - start, milliseconds(1000)) << "well inside the driver's 5 s write time-out";
    // The hold is lifted only after both calls have returned, so it was the abort that ended them
    // and not a packet let through.
    ASSERT_EQ(hostCommand("hold-out 0 0"), "ok");
    EXPECT_EQ(hostState(0)["claimed"], 0);
    EXPECT_EQ(VCI_OpenDevice(kType, 0, 0), 1u) << "the adapter opens again";
}

TEST_F(LibraryOverUsb, AnUnplugMidStreamFailsTheLinkAndTheAdapterOpensAgainAfterAReplug) {
    ASSERT_EQ(VCI_OpenDevice(kType, 0, 0), 1u);
    ASSERT_EQ(VCI_OpenDevice(kType, 1, 0), 1u);
    start(0, 0);
    start(1, 0);
    CanFrame before = frame(0x200, 7);
    ASSERT_EQ(VCI_Transmit(kType, 0, 0, &before, 1), 1u);
    // Taking this frame off the receiver also keeps it out of the last receive, which expects a
    // single frame.
    ASSERT_EQ(receive(1, 0, 1).size(), 1u);
    ASSERT_EQ(hostCommand("unplug 0"), "ok");
    std::this_thread::sleep_for(milliseconds(50));
    CanFrame after = frame(0x200, 8);
    EXPECT_EQ(VCI_Transmit(kType, 0, 0, &after, 1), 0u);
    ErrorInfo error{};
    VCI_ReadErrInfo(kType, 0, 0, &error);
    EXPECT_TRUE(error.status_word & STATUS_LINK_FAILED);
    const Clock::time_point start = Clock::now();
    VCI_CloseDevice(kType, 0);
    EXPECT_LT(Clock::now() - start, milliseconds(2000)) << "closing a vanished adapter does not hang";
    ASSERT_EQ(hostCommand("replug 0"), "ok");
    ASSERT_EQ(VCI_OpenDevice(kType, 0, 0), 1u);
    // Qualified because the local time point start hides the fixture's function.
    LibraryOverUsb::start(0, 0);
    CanFrame again = frame(0x200, 9);
    ASSERT_EQ(VCI_Transmit(kType, 0, 0, &again, 1), 1u);
    const std::vector<CanFrame> received = receive(1, 0, 1);
    ASSERT_EQ(received.size(), 1u);
    uint32_t carried;
    std::memcpy(&carried, received[0].data, 4);
    // Frame 8 failed while the adapter was out; had it been kept and sent after the replug, it
    // would show up here before 9.
    EXPECT_EQ(carried, 9u) << "no stale frame after the replug";
}

}  // namespace
}  // namespace velmora::usb::testing
