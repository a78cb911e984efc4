// SPDX-License-Identifier: MIT
// Micro-benchmarks of the library's own code, on the instant platform so that
// no driver or timer cost is in the figures: decoding and dispatching a full
// read, draining a ring through VCI_Receive, an idle poll cycle over 16
// adapters, and VCI_Transmit. Each is checked for correctness (every record
// and frame accounted for) and set beside a reference of plain copies.
//
//   velmora_core_bench [--smoke] [benchmark options]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "figure.h"
#include "instant_platform.h"
#include "link/download_packets.h"
#include "link/upload_records.h"
#include "receive/poll_cycle.h"
#include "registry/adapter_table.h"
#include "transmit/transmit.h"
#include "velmora.h"

namespace {

using namespace velmora;
using bench::Figure;

constexpr uint32_t kDeviceType = 4;
constexpr uint32_t kReadBytes = link::kUploadReadSize;
constexpr uint32_t kRecordsPerRead = link::kMaxRecordsPerRead;
constexpr uint32_t kRingCapacity = kRingSlots - 1;  // one slot always stays free
constexpr uint32_t kBatch = transmit::TRANSMIT_BATCH;
constexpr uint32_t kPacketsPerBatch = (kBatch + link::data_packet::kMaxFrames - 1) / link::data_packet::kMaxFrames;
// Identifiers 0x100..0x1FF, which the acceptance filter below passes.
constexpr uint32_t kFirstIdentifier = 0x100;
constexpr uint32_t kIdentifierSpan = 0x100;

// Upload bytes of a full read: 256 frame records, alternating channels.
struct FullRead {
    uint8_t bytes[kReadBytes];
    FullRead() {
        for (uint32_t i = 0; i < kRecordsPerRead; ++i) {
            uint8_t record[16];
            bench::writeFrameRecord(record, kFirstIdentifier + i % kIdentifierSpan, i % 2, 10);
            std::memcpy(bytes + i * sizeof record, record, sizeof record);
        }
    }
};
const FullRead gFullRead;

// Opens all 16 adapters once and configures both channels of adapter 0 with
// the acceptance filter on: identifier bits 10..8 must read 001.
void openAdapters() {
    static bool opened = false;
    if (opened) return;
    for (uint32_t device = 0; device < kDeviceCount; ++device) VCI_OpenDevice(kDeviceType, device, 0);
    InitConfig config{};
    config.acceptance_code = kFirstIdentifier << 21;
    config.acceptance_mask = ~(0x700u << 21);
    config.filter_flag = 1;
    config.timing0 = 0x00;
    config.timing1 = 0x14;
    for (uint32_t channel = 0; channel < kChannelCount; ++channel) {
        VCI_InitCAN(kDeviceType, 0, channel, &config);
        VCI_StartCAN(kDeviceType, 0, channel);
    }
    opened = true;
}

uint64_t iterationsOf(const benchmark::State& state) { return static_cast<uint64_t>(state.iterations()); }

void emptyRings(AdapterSlot& adapter) {
    for (auto& channel : adapter.channels) channel.ring.discardWaiting();
}

uint32_t droppedFrames(const AdapterSlot& adapter) {
    uint32_t dropped = 0;
    for (const auto& channel : adapter.channels) dropped += channel.droppedFrames.load(std::memory_order_relaxed);
    return dropped;
}

void decodeAndDispatch(benchmark::State& state) {
    openAdapters();
    AdapterSlot& adapter = adapterAt(0);
    emptyRings(adapter);
    const uint32_t droppedBefore = droppedFrames(adapter);
    bench::setUploadStream(0, gFullRead.bytes, kReadBytes);
    uint64_t stored = 0;
    for (auto _ : state) {
        receive::dispatchAdapter(0);
        // Take the stored entries out as a consumer would, so the ring never fills.
        for (auto& channel : adapter.channels) {
            stored += channel.ring.waiting();
            channel.ring.discardWaiting();
        }
    }
    bench::setUploadStream(0, nullptr, 0);
    if (stored != iterationsOf(state) * kRecordsPerRead || droppedFrames(adapter) != droppedBefore)
        state.SkipWithError("records were lost between the read and the rings");
    state.SetItemsProcessed(state.iterations() * kRecordsPerRead);
}

void decodeAndDispatchReference(benchmark::State& state) {
    static RingEntry ring[kRingSlots];
    uint32_t write = 0;
    for (auto _ : state) {
        uint8_t buffer[kReadBytes];
        std::memcpy(buffer, gFullRead.bytes, kReadBytes);
        benchmark::DoNotOptimize(buffer);
        for (uint32_t i = 0; i < kRecordsPerRead; ++i) {
            const uint8_t* raw = buffer + i * link::upload_record::kSize;
            RingEntry& entry = ring[write];
            entry.codeWord = link::loadLe32(raw);
            entry.infoByte = raw[link::upload_record::kInfo];
            std::memcpy(entry.data, raw + link::upload_record::kData, sizeof entry.data);
            entry.timestamp = i;
            write = (write + 1) & kRingIndexMask;
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kRecordsPerRead);
}

void receiveDrain(benchmark::State& state) {
    openAdapters();
    AdapterSlot& adapter = adapterAt(0);
    ReceiveRing& ring = adapter.channels[0].ring;
    // Fill every slot's contents once through the poll cycle, channel 0 only.
    static uint8_t channel0Read[kReadBytes];
    for (uint32_t i = 0; i < kRecordsPerRead; ++i) {
        uint8_t record[16];
        bench::writeFrameRecord(record, kFirstIdentifier + i % kIdentifierSpan, 0, 10);
        std::memcpy(channel0Read + i * sizeof record, record, sizeof record);
    }
    emptyRings(adapter);
    bench::setUploadStream(0, channel0Read, kReadBytes);
    while (ring.waiting() < kRingCapacity) receive::dispatchAdapter(0);
    bench::setUploadStream(0, nullptr, 0);

    static CanFrame frames[kRingCapacity];
    uint64_t received = 0;
    for (auto _ : state) {
        // The consumer's index one past the producer's: the ring is full again.
        ring.placeIndices(ring.writeIndex(), ring.writeIndex() + 1);
        received += VCI_Receive(kDeviceType, 0, 0, frames, kRingCapacity, 0);
        benchmark::DoNotOptimize(frames);
    }
    if (received != iterationsOf(state) * kRingCapacity || frames[0].data_length != 8)
        state.SkipWithError("VCI_Receive did not hand out every waiting frame");
    state.SetItemsProcessed(state.iterations() * kRingCapacity);
}

void receiveDrainReference(benchmark::State& state) {
    static CanFrame source[kRingCapacity];
    static CanFrame frames[kRingCapacity];
    for (auto _ : state) {
        std::memcpy(frames, source, sizeof frames);
        benchmark::DoNotOptimize(frames);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kRingCapacity);
}

void idlePollCycle(benchmark::State& state) {
    openAdapters();
    for (uint32_t device = 0; device < kDeviceCount; ++device) bench::setUploadStream(device, nullptr, 0);
    std::vector<uint64_t> readsBefore;
    for (uint32_t device = 0; device < kDeviceCount; ++device) readsBefore.push_back(bench::linkCounts(device).reads);
    for (auto _ : state) receive::pollCycle();
    for (uint32_t device = 0; device < kDeviceCount; ++device)
        if (bench::linkCounts(device).reads - readsBefore[device] != iterationsOf(state))
            state.SkipWithError("a poll cycle skipped an adapter");
    state.SetItemsProcessed(state.iterations());
}

// What an idle cycle cannot do without, as plain code: per adapter, the
// visit's mark stored (sequentially consistent) and cleared, and the 4096-byte
// read buffer cleared before the read.
void idlePollCycleReference(benchmark::State& state) {
    static uint8_t buffer[kReadBytes];
    static std::atomic<uint8_t> visiting[kDeviceCount];
    for (auto _ : state) {
        for (auto& mark : visiting) {
            mark.store(1, std::memory_order_seq_cst);
            std::memset(buffer, 0, sizeof buffer);
            benchmark::DoNotOptimize(buffer);
            mark.store(0, std::memory_order_release);
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

void fillBatch(CanFrame (&batch)[kBatch]) {
    for (uint32_t i = 0; i < kBatch; ++i) {
        batch[i] = CanFrame{};
        batch[i].identifier = kFirstIdentifier + i;
        batch[i].data_length = 8;
        for (uint8_t k = 0; k < 8; ++k) batch[i].data[k] = static_cast<uint8_t>(i + k);
    }
}

void transmitBatches(benchmark::State& state) {
    openAdapters();
    CanFrame batch[kBatch];
    fillBatch(batch);
    const uint64_t writesBefore = bench::linkCounts(0).writes;
    uint64_t sent = 0;
    for (auto _ : state) sent += VCI_Transmit(kDeviceType, 0, 0, batch, kBatch);
    if (sent != iterationsOf(state) * kBatch ||
        bench::linkCounts(0).writes - writesBefore != iterationsOf(state) * kPacketsPerBatch)
        state.SkipWithError("VCI_Transmit did not write every frame");
    state.SetItemsProcessed(state.iterations() * kBatch);
}

// The bytes every data packet must hold, put there with plain stores.
void transmitBatchesReference(benchmark::State& state) {
    CanFrame batch[kBatch];
    fillBatch(batch);
    namespace packet = link::data_packet;
    for (auto _ : state) {
        for (uint32_t first = 0; first < kBatch; first += packet::kMaxFrames) {
            uint8_t bytes[packet::kMaxSize];
            const uint32_t frames = std::min(kBatch - first, packet::kMaxFrames);
            bytes[packet::kHeader] = static_cast<uint8_t>(frames);
            for (uint32_t k = 0; k < frames; ++k) {
                uint8_t* slot = bytes + packet::kFirstSlot + k * packet::kSlotSize;
                link::storeLe32(slot + packet::kSlotCode, batch[first + k].identifier);
                slot[packet::kSlotInfo] = batch[first + k].data_length;
                std::memcpy(slot + packet::kSlotData, batch[first + k].data, 8);
            }
            benchmark::DoNotOptimize(bytes);
            benchmark::ClobberMemory();
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

BENCHMARK(decodeAndDispatch);
BENCHMARK(decodeAndDispatchReference);
BENCHMARK(receiveDrain);
BENCHMARK(receiveDrainReference);
BENCHMARK(idlePollCycle);
BENCHMARK(idlePollCycleReference);
BENCHMARK(transmitBatches);
BENCHMARK(transmitBatchesReference);

// Keeps the items per second of every repetition, or the median the library
// reports when only aggregates are shown (--benchmark_display_aggregates_only,
// --benchmark_report_aggregates_only), and whether any run failed.
class CollectingReporter : public benchmark::ConsoleReporter {
public:
    // Plain text: the output is read by bench/run_bench.py as well as by people.
    CollectingReporter() : ConsoleReporter(OO_None) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) failed_ = true;
            if (run.error_occurred) continue;
            const auto rate = run.counters.find("items_per_second");
            if (rate == run.counters.end()) continue;
            const std::string& name = run.run_name.function_name;
            if (run.run_type == Run::RT_Iteration)
                rates_[name].push_back(rate->second.value);
            else if (run.aggregate_name == "median")
                medians_[name] = rate->second.value;
        }
    }
    bool failed() const { return failed_; }
    // Median items per second of a benchmark over its repetitions; none when
    // it did not run (left out by --benchmark_filter, say).
    std::optional<double> itemsPerSecond(const std::string& benchmark) {
        std::vector<double>& rates = rates_[benchmark];
        if (!rates.empty()) {
            std::sort(rates.begin(), rates.end());
            return rates[rates.size() / 2];
        }
        const auto median = medians_.find(benchmark);
        if (median != medians_.end()) return median->second;
        return std::nullopt;
    }
    std::optional<double> nanosPerItem(const std::string& benchmark) {
        const std::optional<double> rate = itemsPerSecond(benchmark);
        if (!rate || *rate <= 0) return std::nullopt;
        return 1e9 / *rate;
    }

private:
    bool failed_ = false;
    std::map<std::string, std::vector<double>> rates_;
    std::map<std::string, double> medians_;
};

// A figure measured against a reference of the same run, with its target as
// a ratio to that reference: at most (or, for a rate, at least) limit times
// it. Said so, and no figure printed, when either did not run.
struct RatioFigure {
    const char* key;
    const char* name;
    std::optional<double> value;
    const char* unit;
    const char* referenceName;
    std::optional<double> reference;
    double limit;
    bool atLeast;  // a rate: higher is better
};

void printRatioFigure(const RatioFigure& figure) {
    if (!figure.value || !figure.reference) {
        std::printf("%s: not measured in this run (its benchmark or its reference did not run)\n", figure.key);
        return;
    }
    const double ratio = *figure.value / *figure.reference;
    char target[64];
    std::snprintf(target, sizeof target, "%s %g x reference", figure.atLeast ? ">=" : "<=", figure.limit);
    bench::printFigure({figure.key, figure.name, *figure.value, figure.unit, figure.referenceName, *figure.reference,
                        target, figure.atLeast ? ratio >= figure.limit : ratio <= figure.limit});
}

// Each target is the absolute one it replaces, taken at the reference of the
// last run it was set against and rounded: 15 ns of decode at 0.79 ns, 10 ns
// per received frame at 0.15 ns, 1 us of idle cycle at about 0.6 us and 2 M frames/s
// of transmit at 1 660 M frames/s. Ratios hold on a slower or busier machine,
// where the reference slows as well.
void printFigures(CollectingReporter& results) {
    printRatioFigure({"decode", "decode + dispatch per record (256-record read, filter on)",
                      results.nanosPerItem("decodeAndDispatch"), "ns", "memcpy of 4096 B + 256 plain ring stores",
                      results.nanosPerItem("decodeAndDispatchReference"), 19, false});
    printRatioFigure({"receive", "VCI_Receive per frame (2047 waiting)", results.nanosPerItem("receiveDrain"), "ns",
                      "memcpy of 2047 x 24 B records", results.nanosPerItem("receiveDrainReference"), 65, false});
    printRatioFigure({"idle-cycle", "idle poll cycle, 16 adapters, driver returns 0 bytes",
                      results.nanosPerItem("idlePollCycle"), "ns",
                      "16 x (4096-byte buffer cleared + a sequentially consistent mark)",
                      results.nanosPerItem("idlePollCycleReference"), 1.6, false});
    printRatioFigure({"transmit", "VCI_Transmit, 15-frame batches, driver write returns at once",
                      results.itemsPerSecond("transmitBatches"), "frames/s", "plain stores of the same packets",
                      results.itemsPerSecond("transmitBatchesReference"), 0.0012, true});
    constexpr double kMiB = 1024.0 * 1024.0;
    const double table = sizeof(AdapterTable) / kMiB;
    const double ringSlots = static_cast<double>(kDeviceCount * kChannelCount * kRingSlots * sizeof(RingEntry)) / kMiB;
    bench::printFigure({"table", "adapter table (static)", table, "MiB", "its 32 x 2048 ring entries alone", ringSlots,
                        "<= 2 MiB", table <= 2});
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> arguments;
    bool smoke = false;
    for (int i = 0; i < argc; ++i) {
        if (std::string(argv[i]) == "--smoke")
            smoke = true;
        else
            arguments.push_back(argv[i]);
    }
    // A smoke run checks correctness only: one short run of each.
    std::string minTime = smoke ? "--benchmark_min_time=0.001" : "--benchmark_min_time=0.2";
    std::string repetitions = smoke ? "--benchmark_repetitions=1" : "--benchmark_repetitions=5";
    arguments.insert(arguments.begin() + 1, {minTime.data(), repetitions.data()});
    int count = static_cast<int>(arguments.size());
    benchmark::Initialize(&count, arguments.data());
    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (reporter.failed()) return 1;
    printFigures(reporter);
    return 0;
}
