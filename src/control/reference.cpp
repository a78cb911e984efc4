// SPDX-License-Identifier: MIT
// Reference settings sent to a channel, and the bus report with its load sample.
#include "control/reference.h"

#include <cstring>

#include "control/bit_timing.h"
#include "platform/platform.h"
#include "registry/adapter_table.h"

namespace velmora::control {

namespace {

// Bits of the bus report's low byte and the channel state they show.
constexpr uint16_t kReportBusState = BUS_REPORT_BUS_STATE;
struct ReportBit {
    uint32_t statusBit;
    uint16_t reportBit;
};
constexpr ReportBit kReportStatusBits[] = {
    {0x02, BUS_REPORT_STATUS_02},
    {0x01, BUS_REPORT_STATUS_01},
    {0x80, BUS_REPORT_STATUS_80},
};

}  // namespace

bool setReferenceReadsData(uint32_t referenceType) {
    return referenceType == REF_TIMING_WORD || referenceType == REF_RANGE_FILTER;
}

uint32_t setReference(uint32_t deviceIndex, uint32_t channel, uint32_t referenceType, const void* data) {
    ChannelSlot& slot = channelAt(deviceIndex, channel);
    switch (referenceType) {
    case REF_TIMING_WORD: {
        uint32_t timingWord;
        std::memcpy(&timingWord, data, sizeof timingWord);
        const BitTiming timing = lookupTimingWord(timingWord);
        slot.frameCapacity.store(timing.frameCapacity, std::memory_order_relaxed);
        slot.bitrateCode.store(timing.bitrateCode, std::memory_order_relaxed);
        break;
    }
    case REF_RANGE_FILTER: {
        RangeFilter range;
        std::memcpy(&range, data, sizeof range);
        slot.startId.store(range.start_id, std::memory_order_relaxed);
        slot.endId.store(range.end_id, std::memory_order_relaxed);
        break;
    }
    case REF_RANGE_FILTER_ON:
        slot.rangeFilterFlag.store(1, std::memory_order_relaxed);
        break;
    default:
        break;
    }
    return 1;
}

uint32_t readBusReport(uint32_t deviceIndex, uint32_t channel, uint16_t* report) {
    ChannelSlot& slot = channelAt(deviceIndex, channel);
    uint16_t low = slot.busStateFlag.load(std::memory_order_relaxed) == 1 ? kReportBusState : 0;
    const uint32_t status = slot.statusWord.load(std::memory_order_relaxed);
    for (const auto& bit : kReportStatusBits)
        if (status & bit.statusBit) low |= bit.reportBit;

    uint32_t sampleStart = slot.loadSampleTick.load(std::memory_order_relaxed);
    const uint32_t elapsed = platform::tickMs() - sampleStart;
    const uint32_t seconds = elapsed / kMillisPerSecond;
    const uint32_t capacity = slot.frameCapacity.load(std::memory_order_relaxed);
    if (seconds == 0 || capacity == 0) return 0;
    // Two reports at once: one of them ends the sample and starts the next;
    // for the other no whole second has passed since.
    if (!slot.loadSampleTick.compare_exchange_strong(sampleStart, platform::tickMs(), std::memory_order_relaxed))
        return 0;
    // One exchange, so a frame counted between reading and clearing is kept
    // for the next sample.
    const uint32_t rate = slot.frameCounter.exchange(0, std::memory_order_relaxed) / seconds;
    uint32_t load = rate * 100 / capacity;
    if (load > kMaxLoadPercent) load = kMaxLoadPercent;
    const uint16_t value = static_cast<uint16_t>(load << 8 | low);
    std::memcpy(report, &value, sizeof value);
    return 1;
}

}  // namespace velmora::control
