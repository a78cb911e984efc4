// SPDX-License-Identifier: MIT
// Closes and reopens that race the library's own work, through the real
// library, its real poll timer and the emulator: the close of an adapter
// that never answered (or answered too late), a reopen while the poll cycle
// stores a stream (no frame of the old open may reach the new ring), and a
// reopen while another thread transmits (no transmit that began under one
// open may write under the next). Stress runs: the deterministic versions of
// the last two play the race at the library's pause points (unit tests).
#include <atomic>
#include <thread>
#include <vector>

#include "reliability_fixture.h"

namespace reliability {
namespace {

constexpr uint32_t kRspPresence = 0x4000008B;
constexpr uint8_t kBothPresent[8] = {0, 0x03, 0, 0, 0, 0, 0, 0};

std::vector<VemuLogEntry> driverLog(uint32_t adapter) {
    std::vector<VemuLogEntry> entries(vemu_log_count(adapter));
    entries.resize(vemu_log_read(adapter, 0, entries.data(), static_cast<uint32_t>(entries.size())));
    return entries;
}

uint32_t callsLogged(uint32_t adapter, uint32_t call) {
    uint32_t count = 0;
    for (const VemuLogEntry& entry : driverLog(adapter)) count += entry.call == call;
    return count;
}

using ReopenRace = ReliabilityTest;

// An adapter that never answers the open, or answers only after the open
// gave up: its close releases the link (another program may open the
// adapter now), sends no shutdown, and afterwards a transmit writes nothing;
// the next open opens the link afresh and, answered, succeeds.
TEST_F(ReopenRace, CloseAfterAnUnansweredOpenReleasesTheLink) {
    for (const bool answerLate : {false, true}) {
        SCOPED_TRACE(answerLate ? "answered after the open gave up" : "never answered");
        ASSERT_EQ(vemu_reset(""), 1);
        ASSERT_EQ(vemu_set_first_answered_query(0, VEMU_NEVER_ANSWER), 1);
        ASSERT_EQ(VCI_OpenDevice(kDeviceType, 0, 0), 0u);
        CanFrame frame{};
        frame.identifier = 0x55;
        if (answerLate) {
            ASSERT_EQ(vemu_send_response(0, 0, kRspPresence, kBothPresent), 1);
            // The late answer makes the adapter alive: a transmit goes out.
            ASSERT_TRUE(eventually([&] { return VCI_Transmit(kDeviceType, 0, 0, &frame, 1) == 1; }));
        }
        ASSERT_EQ(adapterState(0).open, 1u);
        vemu_log_clear(0);

        EXPECT_EQ(VCI_CloseDevice(kDeviceType, 0), 1u);
        const VemuAdapterState state = adapterState(0);
        EXPECT_EQ(state.open, 0u) << "the link is released";
        EXPECT_EQ(state.exclusive, 0u);
        EXPECT_EQ(state.buffered_upload, 0u);
        EXPECT_EQ(state.buffered_download, 0u);
        EXPECT_EQ(callsLogged(0, VEMU_CALL_WRITE), 0u) << "no shutdown for an adapter that never answered the open";

        vemu_log_clear(0);
        EXPECT_EQ(VCI_Transmit(kDeviceType, 0, 0, &frame, 1), 0u);
        EXPECT_EQ(vemu_log_count(0), 0u) << "a transmit after the close reached the driver";

        ASSERT_EQ(vemu_set_first_answered_query(0, 1), 1);
        EXPECT_EQ(VCI_OpenDevice(kDeviceType, 0, 0), 1u);
        const std::vector<VemuLogEntry> log = driverLog(0);
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.front().call, VEMU_CALL_OPEN) << "the link is opened afresh, not closed first";
        EXPECT_EQ(VCI_CloseDevice(kDeviceType, 0), 1u);
    }
}

// A stream at line rate on both channels while the adapter is reopened, or
// closed and opened, again and again: after each open the ring holds only
// frames sent after the open began (the emulator drops what waited at the
// open), never one the poll cycle had read under the old open.
TEST_F(ReopenRace, ReopensWhileStreamingLeaveNoOldFrameInTheNewRing) {
    constexpr int kRounds = 40;
    constexpr uint32_t kStreamId = 0x100;
    openAndStart(0);
    const uint32_t generator = addGenerator(0, kStreamId, 0, 0);
    ASSERT_NE(generator, 0u);
    std::vector<CanFrame> frames;
    receiveUntil(0, 0, 200, frames);
    ASSERT_EQ(frames.size(), 200u);
    uint64_t checked = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        std::this_thread::sleep_for(std::chrono::microseconds(300 * (round % 9)));
        const uint64_t sentBefore = vemu_generator_sent(generator);
        if (round % 2 == 1) {
            ASSERT_EQ(VCI_CloseDevice(kDeviceType, 0), 1u);
        }
        ASSERT_EQ(VCI_OpenDevice(kDeviceType, 0, 0), 1u);
        startChannel(0, 0);
        startChannel(0, 1);
        for (uint32_t channel = 0; channel < 2; ++channel) {
            frames.clear();
            receiveUntil(0, channel, 50, frames);
            ASSERT_EQ(frames.size(), 50u);
            for (const CanFrame& frame : frames) {
                ASSERT_GE(sequenceOf(frame), sentBefore) << "a frame from before the open on channel " << channel;
                ++checked;
            }
        }
    }
    vemu_remove_generator(generator);
    std::printf("reopen race: %d reopens while streaming, %llu frames after them checked\n", kRounds,
                static_cast<unsigned long long>(checked));
}

// One thread transmits 60-frame calls back to back while another reopens
// the adapter, round after round. Every frame carries its call's number: no
// call has frames written under two opens of the link, and each call
// returns exactly the number of its frames the driver accepted.
TEST_F(ReopenRace, TransmitsAcrossReopensNeverWriteUnderTheNextOpen) {
    constexpr int kRounds = 20;
    constexpr uint32_t kFrames = 60;
    constexpr uint32_t kCallsPerRound = 40;
    openAndStart(0);
    uint32_t totalCalls = 0;
    uint32_t cutShort = 0;
    uint32_t refused = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        vemu_log_clear(0);
        std::vector<uint32_t> results(kCallsPerRound, 0);
        std::atomic<uint32_t> calls{0};
        std::thread sender([&] {
            std::vector<CanFrame> batch(kFrames);
            for (uint32_t call = 0; call < kCallsPerRound; ++call) {
                for (uint32_t k = 0; k < kFrames; ++k) {
                    batch[k] = CanFrame{};
                    batch[k].identifier = 0x300;
                    batch[k].data_length = 8;
                    batch[k].data[0] = static_cast<uint8_t>(call);
                    batch[k].data[1] = static_cast<uint8_t>(k);
                }
                results[call] = VCI_Transmit(kDeviceType, 0, 0, batch.data(), kFrames);
                ++calls;
            }
        });
        const uint32_t reopenAfter = 1 + static_cast<uint32_t>(round % 3);
        while (calls < reopenAfter) std::this_thread::yield();
        // Into the next call by a few packets (the emulator takes them at
        // the pace of the bus), or not.
        const auto into = Clock::now() + std::chrono::microseconds(500 * (round % 8));
        while (Clock::now() < into) {}
        ASSERT_EQ(VCI_OpenDevice(kDeviceType, 0, 0), 1u);
        sender.join();
        startChannel(0, 0);
        startChannel(0, 1);
        ASSERT_EQ(adapterState(0).log_lost, 0u) << "the log must hold the whole round";

        // The written frames of each call, and the open of the link they went to.
        std::vector<uint32_t> written(kCallsPerRound, 0);
        std::vector<int> openOf(kCallsPerRound, -1);
        int open = 0;
        for (const VemuLogEntry& entry : driverLog(0)) {
            if (entry.call == VEMU_CALL_OPEN && entry.result == 1) ++open;
            if (entry.call != VEMU_CALL_WRITE || entry.result != 1 || (entry.bytes[0] & 0x80) != 0) continue;
            const uint32_t framesInPacket = entry.bytes[0] & 0x0F;
            for (uint32_t slot = 0; slot < framesInPacket; ++slot) {
                const uint32_t call = entry.bytes[1 + 13 * slot + 5];
                ASSERT_LT(call, kCallsPerRound);
                if (openOf[call] == -1) openOf[call] = open;
                EXPECT_EQ(openOf[call], open) << "frames of call " << call << " went out under the next open";
                ++written[call];
            }
        }
        EXPECT_EQ(open, 1) << "one open of the link in the round";
        for (uint32_t call = 0; call < kCallsPerRound; ++call) {
            EXPECT_EQ(results[call], written[call]) << "call " << call << " returned another count than went out";
            cutShort += results[call] != kFrames && results[call] != 0;
            refused += results[call] == 0;
        }
        totalCalls += kCallsPerRound;
    }
    std::printf("transmit race: %u calls over %d reopens: %u cut short between their packets, %u refused whole\n",
                totalCalls, kRounds, cutShort, refused);
}

}  // namespace
}  // namespace reliability
