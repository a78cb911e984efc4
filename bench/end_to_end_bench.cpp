// SPDX-License-Identifier: MIT
// End-to-end runs of the shared library, with its real 1 ms poll timer,
// against the adapter emulator: idle CPU, sustained receive load, receive
// latency, paced transmit, and the CPU and peak memory of the `velmora` tool.
// Each run checks that every frame arrived, in order, and prints its figures.
//
//   velmora_end_to_end_bench idle-cpu SECONDS
//   velmora_end_to_end_bench sustained-load SECONDS
//   velmora_end_to_end_bench latency-997 SECONDS
//   velmora_end_to_end_bench latency-random SECONDS
//   velmora_end_to_end_bench transmit-paced SECONDS
//   velmora_end_to_end_bench demo-rss VELMORA_TOOL
//   velmora_end_to_end_bench dump-idle VELMORA_TOOL SECONDS
//   velmora_end_to_end_bench cross-process SECONDS
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "figure.h"
#include "process_usage.h"
#include "timed_reads.h"
#include "velmora.h"
#include "velmora_emulator.h"

namespace {

using namespace std::chrono_literals;
using velmora::bench::Figure;
using velmora::bench::printFigure;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kDeviceType = 4;
constexpr uint32_t kBitrate = 1'000'000;
constexpr uint8_t kTiming1M[2] = {0x00, 0x14};
constexpr uint32_t kStandardIdentifiers = 0x800;
constexpr uint32_t kIdentifierMask = kStandardIdentifiers - 1;
// VCI_Receive waits in 1/20 ms.
constexpr int32_t kReceiveWait20ms = 20 * 20;
constexpr int32_t kReceiveWait1s = 1000 * 20;
constexpr int32_t kReceiveWait5ms = 5 * 20;
constexpr uint32_t kReceiveCapacity = 2048;
constexpr double kTickMs = 1.0;

bool startChannel(uint32_t device, uint32_t channel) {
    InitConfig config{};
    config.acceptance_mask = 0xFFFFFFFF;
    config.timing0 = kTiming1M[0];
    config.timing1 = kTiming1M[1];
    return VCI_InitCAN(kDeviceType, device, channel, &config) == 1 && VCI_StartCAN(kDeviceType, device, channel) == 1;
}

// Opens adapters 0..count-1 at once, one thread each, and starts the given
// channels of each at 1 Mbit/s.
bool openAdapters(uint32_t count, uint32_t channels) {
    std::vector<std::thread> openers;
    std::atomic<uint32_t> ready{0};
    for (uint32_t device = 0; device < count; ++device)
        openers.emplace_back([&, device] {
            bool ok = VCI_OpenDevice(kDeviceType, device, 0) == 1;
            for (uint32_t channel = 0; channel < channels && ok; ++channel) ok = startChannel(device, channel);
            if (ok) ++ready;
        });
    for (auto& opener : openers) opener.join();
    if (ready != count) std::printf("only %u of %u adapters opened and started\n", ready.load(), count);
    return ready == count;
}

void closeAdapters(uint32_t count) {
    for (uint32_t device = 0; device < count; ++device) VCI_CloseDevice(kDeviceType, device);
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

VemuChannelCounters countersOf(uint32_t adapter, uint32_t channel) {
    VemuChannelCounters counters{};
    vemu_channel_counters(adapter, channel, &counters);
    return counters;
}

bool overflowReported(uint32_t device, uint32_t channel) {
    ErrorInfo error{};
    VCI_ReadErrInfo(kDeviceType, device, channel, &error);
    return (error.status_word & STATUS_RX_OVERFLOW) != 0;
}

// Receives one channel on its own thread, checking that identifiers follow
// each other as the sender cycles them.
class ChannelConsumer {
public:
    ChannelConsumer(uint32_t device, uint32_t channel) : device_(device), channel_(channel) {}

    void start() {
        thread_ = std::thread([this] { run(); });
    }
    void stop() {
        stopping_ = true;
        thread_.join();
    }
    uint64_t received() const { return received_.load(std::memory_order_relaxed); }
    uint64_t outOfOrder() const { return outOfOrder_.load(std::memory_order_relaxed); }
    // CPU time of the thread, read at the first return after markCpu.
    void markCpu(uint32_t mark) { wantedMark_.store(mark, std::memory_order_release); }
    double cpuAt(uint32_t mark) const { return cpuAtMark_[mark].load(std::memory_order_acquire); }
    bool cpuMarked(uint32_t mark) const { return cpuAtMark_[mark].load(std::memory_order_acquire) >= 0; }

private:
    void run() {
        std::vector<CanFrame> frames(kReceiveCapacity);
        uint32_t recorded = 0;
        while (!stopping_.load(std::memory_order_relaxed)) {
            const uint32_t got =
                VCI_Receive(kDeviceType, device_, channel_, frames.data(), kReceiveCapacity, kReceiveWait20ms);
            for (uint32_t i = 0; i < got; ++i) {
                if (received_ != 0 && frames[i].identifier != ((previous_ + 1) & kIdentifierMask)) ++outOfOrder_;
                previous_ = frames[i].identifier;
                received_.fetch_add(1, std::memory_order_relaxed);
            }
            const uint32_t wanted = wantedMark_.load(std::memory_order_acquire);
            while (recorded < wanted) cpuAtMark_[++recorded].store(velmora::bench::threadCpuSeconds());
        }
    }

    uint32_t device_;
    uint32_t channel_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<uint64_t> received_{0};
    std::atomic<uint64_t> outOfOrder_{0};
    uint32_t previous_ = 0;
    std::atomic<uint32_t> wantedMark_{0};
    std::atomic<double> cpuAtMark_[3] = {-1.0, -1.0, -1.0};
};

// The floor under any 1 ms timer on this machine: a thread that does
// nothing but sleep to 1 ms deadlines. Percent of a core, of that thread
// alone, so that other threads of this process (a child's watcher) do not
// count.
double bareTimerPercent(double seconds) {
    double percent = 0;
    std::thread sleeper([&] {
        const double cpuStart = velmora::bench::threadCpuSeconds();
        const Clock::time_point start = Clock::now();
        const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        for (auto deadline = start + 1ms; deadline < end; deadline += 1ms) std::this_thread::sleep_until(deadline);
        percent = 100 * (velmora::bench::threadCpuSeconds() - cpuStart) / secondsSince(start);
    });
    sleeper.join();
    return percent;
}

// CPU of the whole process over a window, percent of a core.
template <typename Wait>
double processPercentOver(Wait wait) {
    const double cpuStart = velmora::bench::processCpuSeconds();
    const Clock::time_point start = Clock::now();
    wait();
    return 100 * (velmora::bench::processCpuSeconds() - cpuStart) / secondsSince(start);
}

// One open adapter on a silent bus, first alone, then with one thread
// waiting in VCI_Receive (1 s budget, called again at once when it runs out).
int idleCpu(double seconds) {
    vemu_reset("");
    if (!openAdapters(1, 2)) return 1;
    std::this_thread::sleep_for(200ms);
    VemuAdapterState before{};
    vemu_adapter_state(0, &before);
    const auto window = [&] { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); };
    const double alone = processPercentOver(window);

    std::atomic<bool> stopReader{false};
    std::atomic<uint32_t> framesSeen{0};
    std::thread reader([&] {
        CanFrame frame{};
        while (!stopReader.load()) framesSeen += VCI_Receive(kDeviceType, 0, 0, &frame, 1, kReceiveWait1s);
    });
    std::this_thread::sleep_for(100ms);
    const double readerStart = velmora::bench::threadCpuSeconds(reader);
    const Clock::time_point readerWindowStart = Clock::now();
    const double withReader = processPercentOver(window);
    const double readerPercent =
        100 * (velmora::bench::threadCpuSeconds(reader) - readerStart) / secondsSince(readerWindowStart);
    VemuAdapterState after{};
    vemu_adapter_state(0, &after);
    stopReader = true;
    reader.join();

    // A caller that waits only briefly on a silent bus: each call waits
    // its budget, then sleeps 1 ms, and is called again.
    double shortWaitPercent = 0;
    double shortWaitWakeUps = 0;
    std::thread shortWaiter([&] {
        CanFrame frame{};
        const double cpuStart = velmora::bench::threadCpuSeconds();
        const uint64_t waitsStart = velmora::bench::threadWaits();
        const Clock::time_point start = Clock::now();
        while (secondsSince(start) < seconds) framesSeen += VCI_Receive(kDeviceType, 0, 0, &frame, 1, kReceiveWait5ms);
        shortWaitPercent = 100 * (velmora::bench::threadCpuSeconds() - cpuStart) / secondsSince(start);
        shortWaitWakeUps = double(velmora::bench::threadWaits() - waitsStart) / secondsSince(start);
    });
    shortWaiter.join();
    closeAdapters(1);
    const uint64_t reads = after.reads - before.reads;
    std::printf("idle: %llu reads of the adapter in %.1f s, %u frames seen by the reader\n",
                static_cast<unsigned long long>(reads), 2 * seconds, framesSeen.load());
    if (reads == 0 || framesSeen != 0) {
        std::printf("the poll cycle did not read the adapter, or a silent bus delivered frames\n");
        return 1;
    }
    const double bare = bareTimerPercent(seconds);
    printFigure({"idle-cpu", "idle CPU of the whole process, one open adapter, silent bus, no reader", alone,
                 "% of a core", "a bare thread waking every 1 ms", bare, "reported", true});
    printFigure({"idle-cpu-reader",
                 "idle CPU of the whole process, one open adapter, one thread waiting in VCI_Receive", withReader,
                 "% of a core", "a bare thread waking every 1 ms", bare, "<= 1.2 x reference",
                 withReader <= 1.2 * bare});
    // 0.1 % of a core at the 1.5 % the bare thread took when it was set.
    printFigure({"idle-reader", "CPU of the thread waiting in VCI_Receive on a silent bus (its own thread only)",
                 readerPercent, "% of a core", "a bare thread waking every 1 ms", bare, "<= 0.065 x reference",
                 readerPercent <= 0.065 * bare});
    printFigure({"short-wait-reader",
                 "CPU of a thread calling VCI_Receive with a 5 ms wait on a silent bus (its own thread only)",
                 shortWaitPercent, "% of a core", "a bare thread waking every 1 ms", bare, "reported", true});
    printFigure({"short-wait-wakeups", "wake-ups of that thread", shortWaitWakeUps, "per second", "the bare thread's",
                 1000 / kTickMs, "reported", true});
    return 0;
}

int sustainedLoad(double seconds) {
    constexpr uint32_t kAdapters = VELMORA_MAX_DEVICES;
    vemu_reset("adapters=16");
    if (!openAdapters(kAdapters, 2)) return 1;
    std::vector<std::unique_ptr<ChannelConsumer>> consumers;
    for (uint32_t device = 0; device < kAdapters; ++device)
        for (uint32_t channel = 0; channel < VELMORA_CHANNELS; ++channel)
            consumers.push_back(std::make_unique<ChannelConsumer>(device, channel));
    for (auto& consumer : consumers) consumer->start();
    // One line-rate peer per adapter, on the bus both its channels share:
    // each channel receives every frame.
    std::vector<uint32_t> generators;
    for (uint32_t device = 0; device < kAdapters; ++device) {
        const std::string bus = "a" + std::to_string(device);
        generators.push_back(vemu_add_generator(bus.c_str(), 0, 0, kStandardIdentifiers, 0, nullptr, 0, 0, kBitrate));
    }
    const auto sentOnBuses = [&] {
        uint64_t sent = 0;
        for (uint32_t generator : generators) sent += vemu_generator_sent(generator);
        return sent;
    };
    const auto receivedByConsumers = [&] {
        uint64_t received = 0;
        for (auto& consumer : consumers) received += consumer->received();
        return received;
    };
    // The emulator simulates its buses inside whichever call reaches it
    // first; this thread keeps it caught up so that the poll thread's reads
    // carry little of the simulation.
    std::atomic<bool> stopClock{false};
    std::atomic<uint32_t> clockMark{0};
    std::atomic<double> clockCpu[3] = {-1.0, -1.0, -1.0};
    std::thread busClock([&] {
        uint32_t recorded = 0;
        while (!stopClock) {
            vemu_now_us();
            const uint32_t wanted = clockMark.load();
            while (recorded < wanted) clockCpu[++recorded].store(velmora::bench::threadCpuSeconds());
            std::this_thread::sleep_for(100us);
        }
    });
    const auto markCpu = [&](uint32_t mark) {
        for (auto& consumer : consumers) consumer->markCpu(mark);
        clockMark = mark;
    };

    std::this_thread::sleep_for(500ms);
    markCpu(1);
    const double processStart = velmora::bench::processCpuSeconds();
    const double mainStart = velmora::bench::threadCpuSeconds();
    const double pollStart = velmora::bench::readerThreadCpuSeconds();
    const velmora::bench::ReadTotals readsStart = velmora::bench::readTotals();
    const uint64_t sentStart = sentOnBuses();
    const uint64_t receivedStart = receivedByConsumers();
    const Clock::time_point start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    markCpu(2);
    const double processCpu = velmora::bench::processCpuSeconds() - processStart;
    const double mainCpu = velmora::bench::threadCpuSeconds() - mainStart;
    const double pollCpu = velmora::bench::readerThreadCpuSeconds() - pollStart;
    const velmora::bench::ReadTotals readsEnd = velmora::bench::readTotals();
    const uint64_t sentInWindow = sentOnBuses() - sentStart;
    const uint64_t receivedInWindow = receivedByConsumers() - receivedStart;
    const double elapsed = secondsSince(start);

    for (uint32_t generator : generators) vemu_remove_generator(generator);
    // A frame on the bus at the removal still ends and counts.
    std::this_thread::sleep_for(20ms);
    const uint64_t expected = 2 * sentOnBuses();
    const Clock::time_point drainStart = Clock::now();
    while (receivedByConsumers() < expected && Clock::now() - drainStart < 3s) std::this_thread::sleep_for(10ms);
    // Every thread must have read its CPU at both marks.
    const auto allMarked = [&] {
        for (auto& consumer : consumers)
            if (!consumer->cpuMarked(2)) return false;
        return clockCpu[2] >= 0;
    };
    while (!allMarked()) std::this_thread::sleep_for(1ms);
    stopClock = true;
    busClock.join();
    for (auto& consumer : consumers) consumer->stop();

    const double busClockCpu = clockCpu[2] - clockCpu[1];
    double consumersCpu = 0;
    uint64_t outOfOrder = 0;
    uint64_t emulatorDropped = 0;
    uint32_t overflows = 0;
    for (auto& consumer : consumers) {
        consumersCpu += consumer->cpuAt(2) - consumer->cpuAt(1);
        outOfOrder += consumer->outOfOrder();
    }
    for (uint32_t device = 0; device < kAdapters; ++device)
        for (uint32_t channel = 0; channel < VELMORA_CHANNELS; ++channel) {
            emulatorDropped += countersOf(device, channel).rx_dropped;
            if (overflowReported(device, channel)) ++overflows;
        }
    closeAdapters(kAdapters);

    const uint64_t received = receivedByConsumers();
    const uint64_t lost = expected > received ? expected - received : 0;
    // The probe around each driver read costs the poll thread two clock
    // queries, about half of it inside the timed span; neither figure of the
    // poll thread counts them.
    const uint64_t reads = readsEnd.reads - readsStart.reads;
    const double probeCpu = reads * velmora::bench::probeCostSeconds();
    const double insideReads = readsEnd.cpuSecondsInside - readsStart.cpuSecondsInside - probeCpu / 2;
    const double pollOwnCpu = pollCpu - probeCpu - insideReads;
    std::printf(
        "sustained: %llu frames sent to 32 channels, %llu received, %llu out of order, %llu dropped by the "
        "emulator, %u rings overflowed; CPU in %.2f s: process %.3f s, poll thread %.3f s (%llu driver reads "
        "%.3f s, probes %.3f s), 32 consumers %.3f s, bus clock %.3f s, main %.3f s\n",
        static_cast<unsigned long long>(expected), static_cast<unsigned long long>(received),
        static_cast<unsigned long long>(outOfOrder), static_cast<unsigned long long>(emulatorDropped), overflows,
        elapsed, processCpu, pollCpu, static_cast<unsigned long long>(reads), insideReads, probeCpu, consumersCpu,
        busClockCpu, mainCpu);
    const bool intact = lost == 0 && received == expected && outOfOrder == 0 && emulatorDropped == 0 && overflows == 0;
    if (!intact) std::printf("frames were lost\n");
    // The floor under the poll thread's timer, on the machine as loaded now.
    const double bare = bareTimerPercent(seconds / 2);
    const double rate = receivedInWindow / elapsed;
    const double ceiling = 2 * sentInWindow / elapsed;
    printFigure({"load-rate", "sustained load: frames received, 16 adapters x 2 channels", rate, "frames/s",
                 "line rate the emulated buses carried", ceiling, "all, 0 lost", intact});
    printFigure({"load-lost", "sustained load: frames lost", static_cast<double>(lost + outOfOrder), "frames",
                 "frames sent", static_cast<double>(expected), "0", intact});
    const double processPercent = 100 * processCpu / elapsed;
    const double pollPercent = 100 * (pollCpu - probeCpu) / elapsed;
    const double ownPercent = 100 * pollOwnCpu / elapsed;
    const double consumersPercent = 100 * consumersCpu / elapsed;
    printFigure({"load-process-cpu",
                 "sustained load: whole-process CPU (poll thread, 32 consumers waiting in VCI_Receive, emulator's bus "
                 "simulation)",
                 processPercent, "% of a core", "one core", 100, "reported", true});
    // 10 % of a core at the 1.5 % the bare thread took when it was set.
    printFigure({"load-cpu",
                 "sustained load: poll thread CPU (driver reads included; bus simulation on a helper thread)",
                 pollPercent, "% of a core", "a bare thread waking every 1 ms", bare, "<= 6.5 x reference",
                 pollPercent <= 6.5 * bare});
    printFigure({"load-own-cpu", "sustained load: the library's own share of the poll thread (driver reads taken off)",
                 ownPercent, "% of a core", "poll thread CPU", pollPercent, "reported", true});
    printFigure({"load-consumers-cpu", "sustained load: CPU of the 32 consumer threads (VCI_Receive and their loop)",
                 consumersPercent, "% of a core", "one core", 100, "reported", true});
    return intact ? 0 : 1;
}

// Traffic whose phase against the 1 ms poll tick drifts: 997 frames/s from
// one generator, or single frames at random gaps of 0.2 to 1.8 ms.
enum class Traffic { Rate997, RandomGaps };

struct LatencySource {
    virtual ~LatencySource() = default;
    virtual void stop() = 0;
    virtual uint64_t sent() = 0;
    // The frame's sequence number, as the source wrote it into the data.
    virtual uint32_t sequenceOf(const CanFrame& frame) = 0;
};

class GeneratorAt997 : public LatencySource {
public:
    explicit GeneratorAt997(uint32_t count)
        : generator_(vemu_add_generator("a0", 0x123, 0, 1, 4, nullptr, kFramesPerSecond, count, kBitrate)) {}
    void stop() override { vemu_remove_generator(generator_); }
    uint64_t sent() override { return vemu_generator_sent(generator_); }
    uint32_t sequenceOf(const CanFrame& frame) override {
        uint32_t sequence = 0;
        std::memcpy(&sequence, frame.data, sizeof sequence);
        return sequence;
    }
    static constexpr uint32_t kFramesPerSecond = 997;

private:
    uint32_t generator_;
};

// One single-frame generator per frame, its sequence number in data bytes
// 4..7 (bytes 0..3 count that generator's frames, always 0).
class RandomGaps : public LatencySource {
public:
    explicit RandomGaps(uint32_t count)
        : sender_([this, count] {
              std::mt19937 random(12345);
              std::uniform_int_distribution<int> gapMicros(200, 1800);
              std::vector<uint32_t> pending;
              for (uint32_t sequence = 0; sequence < count && !stopping_; ++sequence) {
                  std::this_thread::sleep_for(std::chrono::microseconds(gapMicros(random)));
                  uint8_t pattern[8] = {};
                  std::memcpy(pattern + 4, &sequence, sizeof sequence);
                  pending.push_back(vemu_add_generator("a0", 0x123, 0, 1, 8, pattern, 0, 1, kBitrate));
                  std::erase_if(pending, [this](uint32_t generator) {
                      if (vemu_generator_sent(generator) == 0) return false;
                      vemu_remove_generator(generator);
                      ++sent_;
                      return true;
                  });
              }
              for (uint32_t generator : pending) {
                  while (vemu_generator_sent(generator) == 0) std::this_thread::sleep_for(100us);
                  vemu_remove_generator(generator);
                  ++sent_;
              }
          }) {}
    ~RandomGaps() override { stop(); }
    void stop() override {
        stopping_ = true;
        if (sender_.joinable()) sender_.join();
    }
    uint64_t sent() override { return sent_; }
    uint32_t sequenceOf(const CanFrame& frame) override {
        uint32_t sequence = 0;
        std::memcpy(&sequence, frame.data + 4, sizeof sequence);
        return sequence;
    }

private:
    std::atomic<bool> stopping_{false};
    std::atomic<uint64_t> sent_{0};
    std::thread sender_;
};

// The latency reference: an ideal 1 ms poller on this machine as loaded now,
// a thread that wakes at 1 ms deadlines and would hand out at once whatever
// had arrived. It records the adapter's time at each wake-up; its latency for
// a frame is from the frame's end to its first wake-up after it, with the same
// timer wake-up delays as the poll thread's and none of the reads, decoding
// and hand-over.
class IdealPoller {
public:
    explicit IdealPoller(double seconds) {
        wakeUps_.reserve(static_cast<size_t>(seconds * 4000) + 10'000);
        thread_ = std::thread([this] {
            for (auto deadline = Clock::now() + 1ms; !stopping_.load(std::memory_order_relaxed); deadline += 1ms) {
                std::this_thread::sleep_until(deadline);
                if (wakeUps_.size() < wakeUps_.capacity()) wakeUps_.push_back(vemu_adapter_time_us(0));
            }
        });
    }
    void stop() {
        stopping_ = true;
        thread_.join();
    }
    // Once stopped: the latency of a frame that ended at this adapter time, in
    // ms, or a negative value when the poller never woke after it.
    double latencyMs(uint64_t frameEndUs) const {
        const auto wakeUp = std::lower_bound(wakeUps_.begin(), wakeUps_.end(), frameEndUs);
        return wakeUp == wakeUps_.end() ? -1 : (*wakeUp - frameEndUs) / 1000.0;
    }

private:
    std::vector<uint64_t> wakeUps_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// The value at a share (0..1) of sorted values.
double percentileOf(const std::vector<double>& sorted, double share) {
    return sorted[std::min(sorted.size() - 1, static_cast<size_t>(share * sorted.size()))];
}

int latency(Traffic traffic, double seconds) {
    const uint32_t frameCount = static_cast<uint32_t>(seconds * GeneratorAt997::kFramesPerSecond);
    vemu_reset("");
    if (!openAdapters(1, 1)) return 1;
    std::vector<double> latencies;
    latencies.reserve(frameCount);
    std::vector<uint64_t> frameEnds;
    frameEnds.reserve(frameCount);
    std::vector<CanFrame> frames(kReceiveCapacity);
    IdealPoller ideal(2 * seconds + 5);
    std::unique_ptr<LatencySource> source;
    if (traffic == Traffic::Rate997)
        source = std::make_unique<GeneratorAt997>(frameCount);
    else
        source = std::make_unique<RandomGaps>(frameCount);
    uint32_t outOfOrder = 0;
    bool implausible = false;
    const Clock::time_point deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(2 * seconds)) + 5s;
    while (latencies.size() < frameCount && Clock::now() < deadline) {
        const uint32_t got = VCI_Receive(kDeviceType, 0, 0, frames.data(), kReceiveCapacity, kReceiveWait20ms);
        if (got == 0) continue;
        const uint64_t nowUs = vemu_adapter_time_us(0);
        const uint32_t now = static_cast<uint32_t>(nowUs);
        for (uint32_t i = 0; i < got; ++i) {
            if (source->sequenceOf(frames[i]) != latencies.size()) ++outOfOrder;
            // Both are the adapter's microseconds; the difference survives the wrap.
            const uint32_t micros = now - frames[i].timestamp;
            if (micros > 1'000'000) implausible = true;
            latencies.push_back(micros / 1000.0);
            frameEnds.push_back(nowUs - micros);
        }
    }
    source->stop();
    closeAdapters(1);
    ideal.stop();
    std::vector<double> idealLatencies;
    for (const uint64_t end : frameEnds)
        if (const double ms = ideal.latencyMs(end); ms >= 0) idealLatencies.push_back(ms);
    const bool intact = latencies.size() == frameCount && outOfOrder == 0 && !implausible;
    std::printf("latency: %zu of %u frames received, %u out of order%s\n", latencies.size(), frameCount, outOfOrder,
                implausible ? ", timestamps implausible" : "");
    if (!intact || latencies.empty() || idealLatencies.empty()) return 1;
    std::sort(latencies.begin(), latencies.end());
    std::sort(idealLatencies.begin(), idealLatencies.end());
    const double p50 = percentileOf(latencies, 0.50);
    const double p99 = percentileOf(latencies, 0.99);
    const double idealP50 = percentileOf(idealLatencies, 0.50);
    const double idealP99 = percentileOf(idealLatencies, 0.99);
    const std::string key = traffic == Traffic::Rate997 ? "latency-997" : "latency-random";
    const std::string what = std::string(traffic == Traffic::Rate997 ? "997 frames/s" : "random gaps 0.2-1.8 ms") +
                             ", end of frame to return of VCI_Receive";
    // 0.6 and 1.1 ms at the 0.5 and 1.0 ms of an ideal poller on an idle machine.
    const std::string idealName = "an ideal 1 ms poller, same frames";
    printFigure({key + "-p50", "receive latency p50 (" + what + ")", p50, "ms", idealName, idealP50,
                 "<= 1.2 x reference", p50 <= 1.2 * idealP50});
    printFigure({key + "-p99", "receive latency p99 (" + what + ")", p99, "ms", idealName, idealP99,
                 "<= 1.1 x reference", p99 <= 1.1 * idealP99});
    printFigure({key + "-max", "receive latency max (" + what + ")", latencies.back(), "ms", idealName,
                 idealLatencies.back(), "reported", true});
    return 0;
}

int transmitPaced(double seconds) {
    constexpr uint32_t kBatch = 15;
    vemu_reset("");
    // Channel 1 shares channel 0's bus: it acknowledges and receives what
    // channel 0 sends.
    if (!openAdapters(1, 2)) return 1;
    ChannelConsumer receiver(0, 1);
    receiver.start();
    // The ceiling: a line-rate peer alone on a bus of its own, sending the
    // same frames, standard 0-byte ones with identifiers cycling 0..0x7FF.
    const uint32_t reference = vemu_add_generator("reference", 0, 0, kStandardIdentifiers, 0, nullptr, 0, 0, kBitrate);
    std::atomic<bool> stop{false};
    uint64_t transmitted = 0;
    std::thread sender([&] {
        CanFrame batch[kBatch] = {};
        uint32_t identifier = 0;
        while (!stop) {
            for (auto& frame : batch) frame.identifier = identifier++ & kIdentifierMask;
            transmitted += VCI_Transmit(kDeviceType, 0, 0, batch, kBatch);
        }
    });
    std::this_thread::sleep_for(300ms);
    const uint64_t sentStart = countersOf(0, 0).frames_sent;
    const uint64_t referenceStart = vemu_generator_sent(reference);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const uint64_t sent = countersOf(0, 0).frames_sent - sentStart;
    const uint64_t referenceSent = vemu_generator_sent(reference) - referenceStart;
    stop = true;
    sender.join();
    vemu_remove_generator(reference);
    const Clock::time_point drainStart = Clock::now();
    while (receiver.received() < transmitted && Clock::now() - drainStart < 3s) std::this_thread::sleep_for(10ms);
    receiver.stop();
    const VemuChannelCounters counters = countersOf(0, 0);
    closeAdapters(1);
    const bool intact = receiver.received() == transmitted && receiver.outOfOrder() == 0 && counters.tx_dropped == 0;
    std::printf(
        "paced transmit: %llu frames transmitted, %llu received by the other channel, %llu out of order, "
        "%llu dropped\n",
        static_cast<unsigned long long>(transmitted), static_cast<unsigned long long>(receiver.received()),
        static_cast<unsigned long long>(receiver.outOfOrder()), static_cast<unsigned long long>(counters.tx_dropped));
    if (!intact) std::printf("frames were lost\n");
    const double share = referenceSent != 0 ? static_cast<double>(sent) / referenceSent : 0;
    printFigure({"transmit-paced", "transmit on the paced 1 Mbit/s bus", sent / seconds, "frames/s",
                 "line-rate peer, same frames", referenceSent / seconds, ">= 98 % of line rate", share >= 0.98});
    return intact ? 0 : 1;
}

int demoRss(const std::string& tool) {
    if (!std::filesystem::exists(tool)) {
        std::printf("demo: %s is not built\n", tool.c_str());
        printFigure(
            {"demo-rss", "peak RSS of velmora demo (not available)", 0, "MiB", "budget", 16, "<= 16 MiB", false});
        return 0;
    }
    const velmora::bench::CommandUsage usage = velmora::bench::runCommand("'" + tool + "' demo >/dev/null 2>&1");
    const double mebibytes = usage.peakRssKiB / 1024.0;
    if (!usage.exitedCleanly) std::printf("demo: %s demo failed\n", tool.c_str());
    printFigure({"demo-rss",
                 usage.exitedCleanly ? "peak RSS of velmora demo" : "peak RSS of velmora demo (the demo failed)",
                 mebibytes, "MiB", "budget", 16, "<= 16 MiB", usage.exitedCleanly && mebibytes <= 16});
    return 0;
}

// `velmora dump` of one channel on the emulator's silent bus, interrupted
// after the given time, beside a bare 1 ms thread in this process over the
// same seconds: a machine busy with other work weighs on both alike. Idle is
// from a second after the start on (its start-up, some 10 ms of CPU, would
// otherwise weigh as much as the tool's whole wait); the whole run is
// reported too. Three rounds; the one of the middle ratio is reported, with
// the wake-ups of the tool's own thread (the poll thread's are the
// library's 1000 a second).
int dumpIdle(const std::string& tool, double seconds) {
    if (!std::filesystem::exists(tool)) {
        std::printf("dump: %s is not built\n", tool.c_str());
        return 1;
    }
    const double settle = std::min(1.0, seconds / 4);
    struct Round {
        double idle, whole, bare, wakeUps;
    };
    std::vector<Round> rounds;
    for (int round = 0; round < 3; ++round) {
        double bare = 0;
        std::thread reference([&] {
            std::this_thread::sleep_for(std::chrono::duration<double>(settle));
            bare = bareTimerPercent(seconds - settle);
        });
        const velmora::bench::TimedCommand dump =
            velmora::bench::runFor({tool, "--emulator", "dump", "0:0"}, seconds, settle);
        reference.join();
        if (!dump.ran) {
            std::printf("dump: %s --emulator dump 0:0 did not run until interrupted\n", tool.c_str());
            return 1;
        }
        rounds.push_back({100 * dump.settledCpuSeconds / dump.settledWallSeconds,
                          100 * dump.cpuSeconds / dump.wallSeconds, bare,
                          double(dump.settledMainThreadWaits) / dump.settledWallSeconds});
        const Round& r = rounds.back();
        std::printf(
            "dump round %d: idle %.3g %% of a core against %.3g %% (%.3g x), %.3g %% with its start, main "
            "thread %.0f wake-ups/s\n",
            round + 1, r.idle, bare, r.idle / bare, r.whole, r.wakeUps);
    }
    std::sort(rounds.begin(), rounds.end(),
              [](const Round& a, const Round& b) { return a.idle / a.bare < b.idle / b.bare; });
    const Round& middle = rounds[1];
    const std::string reference = "a bare thread waking every 1 ms, over the same seconds";
    printFigure({"dump-idle", "idle velmora dump 0:0 on the emulator, whole process, after its start, middle of 3",
                 middle.idle, "% of a core", reference, middle.bare, "<= 1.1 x reference",
                 middle.idle <= 1.1 * middle.bare});
    printFigure({"dump-whole", "the same dump's whole run, start-up included", middle.whole, "% of a core", reference,
                 middle.bare, "reported", true});
    printFigure({"dump-idle-wakeups", "wake-ups of that dump's own thread (its receive waits)", middle.wakeUps,
                 "per second", "the poll thread's", 1000 / kTickMs, "<= 0.05 x reference",
                 middle.wakeUps <= 0.05 * 1000 / kTickMs});
    return 0;
}

// Frames from one process's VCI_Transmit to another's VCI_Receive through a
// world the emulator shares between them: first a frame about every 1.05 ms
// (a sleep of just over 1 ms between frames, not locked to the tick), whose
// latency from end of frame to the return of VCI_Receive stands beside the
// in-process figure, then line rate, every frame counted and in order.
constexpr uint32_t kPacedIdentifier = 0x123;
constexpr uint32_t kLineRateIdentifier = 0x200;

bool channelOnBus(uint32_t adapter) {
    VemuChannelState state{};
    return vemu_channel_state(adapter, 0, &state) == 1 && state.on_bus == 1;
}

// The sending process: returns its exit status.
int sendFromAnotherProcess(const std::string& world, double seconds) {
    if (vemu_reset(world.c_str()) != 1 || VCI_OpenDevice(kDeviceType, 0, 0) != 1 || !startChannel(0, 0)) return 1;
    const Clock::time_point patience = Clock::now() + 20s;
    while (!channelOnBus(1))
        if (Clock::now() > patience) return 1;
    uint32_t sequence = 0;
    const auto stamped = [&](CanFrame& frame, uint32_t identifier) {
        frame = CanFrame{};
        frame.identifier = identifier;
        frame.data_length = 8;
        std::memcpy(frame.data, &sequence, sizeof sequence);
        ++sequence;
    };
    const auto phase = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (const Clock::time_point end = Clock::now() + phase; Clock::now() < end;) {
        CanFrame frame;
        stamped(frame, kPacedIdentifier);
        if (VCI_Transmit(kDeviceType, 0, 0, &frame, 1) != 1) return 1;
        std::this_thread::sleep_for(1003us);
    }
    for (const Clock::time_point end = Clock::now() + phase; Clock::now() < end;) {
        CanFrame batch[15];
        for (CanFrame& frame : batch) stamped(frame, kLineRateIdentifier);
        if (VCI_Transmit(kDeviceType, 0, 0, batch, 15) != 15) return 1;
    }
    // Closing discards what is still queued: wait until it went out.
    while (countersOf(0, 0).frames_sent < sequence)
        if (Clock::now() > patience + 2 * phase) return 1;
    VCI_CloseDevice(kDeviceType, 0);
    return 0;
}

int crossProcess(double seconds) {
    const std::string world = "shared=velmora-bench-" + std::to_string(getpid()) + "; adapters=2; bus.lab=0:0,1:0";
    // Forked before this process uses the emulator, so that each has its own.
    const pid_t child = fork();
    if (child == 0) std::_Exit(sendFromAnotherProcess(world, seconds));
    if (child < 0 || vemu_reset(world.c_str()) != 1 || VCI_OpenDevice(kDeviceType, 1, 0) != 1 || !startChannel(1, 0))
        return 1;
    std::vector<double> latencies;
    std::vector<CanFrame> frames(kReceiveCapacity);
    uint32_t expected = 0, outOfOrder = 0;
    uint64_t lineRateFrames = 0;
    uint32_t firstLineRateUs = 0, lastLineRateUs = 0;
    int status = -1;
    Clock::time_point lastFrame = Clock::now();
    while (status == -1 || Clock::now() - lastFrame < 300ms) {
        if (status == -1 && waitpid(child, &status, WNOHANG) == 0) status = -1;
        const uint32_t got = VCI_Receive(kDeviceType, 1, 0, frames.data(), kReceiveCapacity, kReceiveWait20ms);
        if (got == 0) continue;
        lastFrame = Clock::now();
        const uint32_t now = static_cast<uint32_t>(vemu_adapter_time_us(1));
        for (uint32_t i = 0; i < got; ++i) {
            uint32_t sequence = 0;
            std::memcpy(&sequence, frames[i].data, sizeof sequence);
            if (sequence != expected) ++outOfOrder;
            expected = sequence + 1;
            if (frames[i].identifier == kPacedIdentifier) {
                latencies.push_back((now - frames[i].timestamp) / 1000.0);
                continue;
            }
            if (lineRateFrames++ == 0) firstLineRateUs = frames[i].timestamp;
            lastLineRateUs = frames[i].timestamp;
        }
    }
    const uint64_t sent = countersOf(0, 0).frames_sent;
    const uint64_t received = latencies.size() + lineRateFrames;
    // The ceiling: a line-rate peer alone on a bus of its own, same frames.
    const uint32_t reference = vemu_add_generator("reference", kLineRateIdentifier, 0, 1, 8, nullptr, 0, 0, kBitrate);
    std::this_thread::sleep_for(1s);
    const double referenceRate = static_cast<double>(vemu_generator_sent(reference));
    vemu_remove_generator(reference);
    VCI_CloseDevice(kDeviceType, 1);
    const bool senderOk = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    const bool intact = senderOk && received == sent && outOfOrder == 0 && !latencies.empty() && lineRateFrames > 1;
    std::printf("cross-process: %llu frames sent, %llu received in the other process, %u out of order%s\n",
                static_cast<unsigned long long>(sent), static_cast<unsigned long long>(received), outOfOrder,
                senderOk ? "" : ", the sender failed");
    if (!intact) return 1;
    std::sort(latencies.begin(), latencies.end());
    const auto percentile = [&](double share) {
        return latencies[std::min(latencies.size() - 1, static_cast<size_t>(share * latencies.size()))];
    };
    const std::string what = "about 950 frames/s from another process, end of frame to return of VCI_Receive";
    printFigure({"cross-latency-p50", "receive latency p50 (" + what + ")", percentile(0.5), "ms", "the 1 ms tick",
                 kTickMs, "reported", true});
    printFigure({"cross-latency-p99", "receive latency p99 (" + what + ")", percentile(0.99), "ms", "the 1 ms tick",
                 kTickMs, "reported", true});
    const double rate = (lineRateFrames - 1) * 1e6 / static_cast<uint32_t>(lastLineRateUs - firstLineRateUs);
    printFigure({"cross-rate", "frames from another process's VCI_Transmit at 1 Mbit/s, 8 bytes", rate, "frames/s",
                 "line-rate peer, same frames", referenceRate, ">= 98 % of line rate", rate >= 0.98 * referenceRate});
    printFigure({"cross-lost", "frames lost from one process to the other", static_cast<double>(sent - received),
                 "frames", "none", 0, "0", sent == received});
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // This process and the tools it runs keep emulated worlds of their own:
    // without VELMORA_EMULATOR the tool would join the default shared one.
    setenv("VELMORA_EMULATOR", "", 1);
    const std::string run = argc >= 3 ? argv[1] : "";
    const std::string argument = argc >= 3 ? argv[2] : "";
    if (run == "idle-cpu") return idleCpu(std::stod(argument));
    if (run == "sustained-load") return sustainedLoad(std::stod(argument));
    if (run == "latency-997") return latency(Traffic::Rate997, std::stod(argument));
    if (run == "latency-random") return latency(Traffic::RandomGaps, std::stod(argument));
    if (run == "transmit-paced") return transmitPaced(std::stod(argument));
    if (run == "demo-rss") return demoRss(argument);
    if (run == "dump-idle" && argc >= 4) return dumpIdle(argument, std::stod(argv[3]));
    if (run == "cross-process") return crossProcess(std::stod(argument));
    std::fprintf(
        stderr,
        "usage: %s idle-cpu SECONDS | sustained-load SECONDS | latency-997 SECONDS | latency-random SECONDS | "
        "transmit-paced SECONDS | demo-rss VELMORA_TOOL | dump-idle VELMORA_TOOL SECONDS | cross-process SECONDS\n",
        argv[0]);
    return 2;
}
