// SPDX-License-Identifier: MIT
// Opens and closes of different adapters from several threads at once,
// alone and while other adapters stream: every open succeeds (the poll timer
// is never lost to a racing close), the streams lose nothing, no read runs on
// a closed link, and no timer is left after the last close.
#include <atomic>
#include <memory>
#include <thread>

#include "reliability_fixture.h"

namespace reliability {
namespace {

// Four threads with two adapters each make 4 * 2 * 6 = 48 opens in the streaming test; with one
// adapter each, 24 in the timer test.
constexpr uint32_t kChurnThreads = 4;
constexpr uint32_t kRounds = 6;

// Shared by the churn threads, hence atomic; the totals are final once churn has joined them.
struct ChurnResult {
    std::atomic<uint32_t> opens{0};
    std::atomic<uint32_t> failedOpens{0};
    std::atomic<uint32_t> failedCloses{0};
};

// Each thread opens and closes its own adapters, round after round.
void churn(const std::vector<std::vector<uint32_t>>& adaptersByThread, ChurnResult& result) {
    // The lambdas hold references to the caller's lists and result, which stay valid because every
    // thread is joined before churn returns. No adapter may appear in two lists, or one thread
    // would close what another has just opened.
    std::vector<std::thread> threads;
    for (const auto& adapters : adaptersByThread) {
        threads.emplace_back([&adapters, &result] {
            for (uint32_t round = 0; round < kRounds; ++round) {
                for (const uint32_t device : adapters) {
                    if (VCI_OpenDevice(kDeviceType, device, 0) == 1)
                        ++result.opens;
                    else
                        ++result.failedOpens;
                }
                // Closes every adapter of the list, also one whose open failed, so each round
                // starts from closed adapters.
                for (const uint32_t device : adapters)
                    if (VCI_CloseDevice(kDeviceType, device) != 1) ++result.failedCloses;
            }
        });
    }
    for (auto& thread : threads) thread.join();
}

// Reads the emulator made while the adapter's link was closed, by its log.
uint32_t readsOnClosedLink(uint32_t adapter) {
    std::vector<VemuLogEntry> log(vemu_log_count(adapter));
    log.resize(vemu_log_read(adapter, 0, log.data(), static_cast<uint32_t>(log.size())));
    // The link counts as closed until the log shows a successful open, so the log must reach back
    // to before the first open: a clear in between would make valid reads look wrong.
    bool open = false;
    uint32_t reads = 0;
    for (const VemuLogEntry& entry : log) {
        if (entry.call == VEMU_CALL_OPEN) open = entry.result == 1;
        if (entry.call == VEMU_CALL_CLOSE) open = false;
        // One entry can stand for several identical calls, so its repeat count is added rather
        // than 1.
        if (entry.call == VEMU_CALL_READ && !open) reads += entry.repeat;
    }
    return reads;
}

class OpenCloseRace : public ReliabilityTest {
protected:
    // Adapters 0 to 3 stream and 4 to 11 are churned; the timer test uses only 0 to 3.
    const char* emulatorConfig() const override { return "adapters=12"; }
};

// The streaming adapters stay open throughout, so the churn's closes are never the last one and
// the poll timer has to keep serving them.
TEST_F(OpenCloseRace, DifferentAdaptersOnSeveralThreadsWhileOthersStream) {
    constexpr uint32_t kStreaming = 4;
    uint32_t generators[kStreaming];
    for (uint32_t device = 0; device < kStreaming; ++device) {
        // Both channels are on the bus before the generator starts, so each sees the stream from
        // sequence 0, which the final check relies on.
        openAndStart(device);
        generators[device] = addGenerator(device, 0x100 + device, 1000, 0);
        ASSERT_NE(generators[device], 0u);
    }
    // Filled adapter by adapter, so the consumer of a channel sits at device * 2 + channel:
    // adapter 2, channel 1 is at index 5.
    std::vector<std::unique_ptr<Consumer>> consumers;
    for (uint32_t device = 0; device < kStreaming; ++device)
        for (uint32_t channel = 0; channel < 2; ++channel)
            consumers.push_back(std::make_unique<Consumer>(device, channel));

    std::vector<std::vector<uint32_t>> churned;
    // Thread 0 gets adapters 4 and 5, thread 3 gets 10 and 11: no overlap with the streams or with
    // each other.
    for (uint32_t t = 0; t < kChurnThreads; ++t) churned.push_back({kStreaming + 2 * t, kStreaming + 2 * t + 1});
    ChurnResult result;
    churn(churned, result);
    EXPECT_EQ(result.opens, kChurnThreads * 2 * kRounds);
    EXPECT_EQ(result.failedOpens, 0u);
    EXPECT_EQ(result.failedCloses, 0u);

    // The streams are still being polled after the churn.
    for (const auto& consumer : consumers) {
        // At 1000 frames a second, 100 more take about a tenth of a second.
        const size_t before = consumer->received();
        EXPECT_TRUE(consumer->waitFor(before + 100));
    }
    // All generators stop and their uploads drain first, so that the counters read below no longer
    // move.
    for (uint32_t device = 0; device < kStreaming; ++device) ASSERT_TRUE(stopGenerator(generators[device], device));
    for (uint32_t device = 0; device < kStreaming; ++device) {
        for (uint32_t channel = 0; channel < 2; ++channel) {
            SCOPED_TRACE(testing::Message() << "adapter " << device << " channel " << channel);
            const VemuChannelCounters counters = channelCounters(device, channel);
            EXPECT_EQ(counters.rx_dropped, 0u);
            Consumer& consumer = *consumers[device * 2 + channel];
            // A timeout here needs no check of its own: the size comparison below then fails.
            consumer.waitFor(counters.frames_received);
            const std::vector<uint32_t> sequences = sequencesOf(consumer.stop(), 0x100 + device);
            ASSERT_EQ(sequences.size(), counters.frames_received) << "nothing lost, nothing from elsewhere";
            // Sequence i at position i rules out loss, duplicates and reordering at once.
            for (size_t i = 0; i < sequences.size(); ++i) ASSERT_EQ(sequences[i], i);
            EXPECT_EQ(statusWord(device, channel) & STATUS_RX_OVERFLOW, 0u);
        }
    }
    for (const auto& adapters : churned)
        for (const uint32_t device : adapters) {
            // With entries lost, the replay of opens and closes below could not be relied on.
            EXPECT_EQ(adapterState(device).log_lost, 0u);
            EXPECT_EQ(readsOnClosedLink(device), 0u) << "adapter " << device;
        }
}

// With one adapter per thread and none held open, the number of open adapters can drop to zero
// again and again, so the timer's stop after a last close races its start for a next open.
TEST_F(OpenCloseRace, DifferentAdaptersOnSeveralThreadsStartAndStopTheTimer) {
    std::vector<std::vector<uint32_t>> churned;
    for (uint32_t t = 0; t < kChurnThreads; ++t) churned.push_back({t});
    ChurnResult result;
    churn(churned, result);
    EXPECT_EQ(result.opens, kChurnThreads * kRounds) << "no open lost its timer to a racing close";
    EXPECT_EQ(result.failedOpens, 0u);
    EXPECT_EQ(result.failedCloses, 0u);
    if (kTimerThreadEnds) {
        // The churn threads are joined by now, so an extra thread would be the timer's.
        EXPECT_EQ(threadCount(), threadsBefore_) << "no timer runs after the last close";
    }

    uint32_t calls[kChurnThreads];
    for (uint32_t device = 0; device < kChurnThreads; ++device) {
        EXPECT_EQ(readsOnClosedLink(device), 0u) << "adapter " << device;
        calls[device] = vemu_log_count(device);
    }
    // About fifty periods of the 1 ms poll timer, enough for a surviving one to show in the logs.
    std::this_thread::sleep_for(50ms);
    for (uint32_t device = 0; device < kChurnThreads; ++device)
        EXPECT_EQ(vemu_log_count(device), calls[device]) << "nothing touches adapter " << device << " any more";

    openAndStart(0);
    ASSERT_NE(addGenerator(0, 0x100, 1000, 50), 0u);
    std::vector<CanFrame> frames;
    receiveUntil(0, 0, 50, frames);
    EXPECT_EQ(frames.size(), 50u) << "the timer starts again for the next open";
}

}  // namespace
}  // namespace reliability
