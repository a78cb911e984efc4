// SPDX-License-Identifier: MIT
// The poll cycle: per adapter, read the upload, dispatch responses and store frames.
#include "receive/poll_cycle.h"

#include "link/usb_link.h"
#include "platform/platform.h"
#include "receive/arrival_signal.h"
#include "registry/adapter_table.h"

namespace velmora::receive {

namespace {

using link::DecodedRecord;

// Compare word: the identifier and remote bit placed as in the adapter's
// acceptance registers, and the bits of it that the filter tests. A standard
// frame's remote bit would sit in bit 20, below its identifier, but the
// adapter's standard-frame compare tests the identifier alone.
constexpr uint32_t kStandardIdShift = 21;
constexpr uint32_t kStandardCompareMask = 0xFFE00000;
constexpr uint32_t kExtendedIdShift = 3;
constexpr uint32_t kExtendedRemoteShift = 2;
constexpr uint32_t kExtendedCompareMask = 0xFFFFFFFC;

// Data byte 1 of a presence answer: channel bits, and two values that do not
// count as an answer.
constexpr uint8_t kPresenceChannel0 = 0x01;
constexpr uint8_t kPresenceChannel1 = 0x02;
constexpr uint8_t kPresenceNone = 0x00;
constexpr uint8_t kPresenceInvalid = 0xFF;

// A bus error report's bits for one channel (bytes A and B) and the status
// word bits they drive.
struct BusErrorBit {
    uint8_t sourceByte;  // 0 = A, 1 = B
    uint8_t sourceMask;
    uint32_t statusBit;
};
constexpr BusErrorBit kBusErrorBits[] = {
    {0, 0x80, 0x01}, {0, 0x40, 0x02}, {0, 0x01, 0x20}, {0, 0x02, 0x40},
    {1, 0x10, 0x80}, {1, 0x08, 0x04}, {1, 0x02, 0x08}, {1, 0x01, 0x10},
};
constexpr uint8_t kBusStateSourceMask = 0x20;  // in byte B
constexpr uint32_t kBusErrorBytesPerChannel = 4;

void storeDeviceInfo(AdapterSlot& adapter, uint32_t offset, const RingEntry& record) {
    for (uint32_t k = 0; k < 8; ++k) adapter.deviceInfo[offset + k].store(record.data[k], std::memory_order_relaxed);
}

void onInfoLow(AdapterSlot& adapter, uint32_t, const RingEntry& record) { storeDeviceInfo(adapter, 0, record); }
void onInfoHigh(AdapterSlot& adapter, uint32_t, const RingEntry& record) { storeDeviceInfo(adapter, 8, record); }

void onPresence(AdapterSlot& adapter, uint32_t, const RingEntry& record) {
    const uint8_t presence = record.data[1];
    if (presence == kPresenceNone || presence == kPresenceInvalid) return;
    if (presence & kPresenceChannel0) adapter.presentFlags[0].store(1, std::memory_order_relaxed);
    if (presence & kPresenceChannel1) adapter.presentFlags[1].store(1, std::memory_order_relaxed);
    adapter.aliveFlag.store(1, std::memory_order_relaxed);
}

void onBusError(AdapterSlot& adapter, uint32_t, const RingEntry& record) {
    for (uint32_t c = 0; c < kChannelCount; ++c) {
        const uint8_t* bytes = record.data + size_t{c} * kBusErrorBytesPerChannel;
        ChannelSlot& channel = adapter.channels[c];
        uint32_t adapterBits = 0;
        for (const auto& bit : kBusErrorBits)
            if (bytes[bit.sourceByte] & bit.sourceMask) adapterBits |= bit.statusBit;
        replaceAdapterBits(channel, adapterBits);
        channel.busStateFlag.store((bytes[1] & kBusStateSourceMask) ? 1 : 0, std::memory_order_relaxed);
        channel.detailBytes[1].store(bytes[2], std::memory_order_relaxed);
        channel.detailBytes[2].store(bytes[3], std::memory_order_relaxed);
    }
}

void onErrorDetail(AdapterSlot& adapter, uint32_t channel, const RingEntry& record) {
    adapter.channels[channel].detailBytes[0].store(record.data[0], std::memory_order_relaxed);
}
void onLostDetail(AdapterSlot& adapter, uint32_t channel, const RingEntry& record) {
    adapter.channels[channel].detailBytes[3].store(record.data[0], std::memory_order_relaxed);
}

using ResponseHandler = void (*)(AdapterSlot&, uint32_t channel, const RingEntry&);
struct ResponseRule {
    uint32_t code;
    ResponseHandler onChannel[kChannelCount];  // null: no effect on that channel
};
// Adapter-wide answers count only when tagged for channel 0; the detail
// reports apply to the channel they are tagged for. Any other code, the time
// sync included, has no effect.
constexpr ResponseRule kResponseRules[] = {
    {link::RSP_INFO_LOW, {onInfoLow, nullptr}},
    {link::RSP_INFO_HIGH, {onInfoHigh, nullptr}},
    {link::RSP_PRESENCE, {onPresence, nullptr}},
    {link::RSP_BUS_ERROR, {onBusError, nullptr}},
    {link::RSP_ERROR_DETAIL, {onErrorDetail, onErrorDetail}},
    {link::RSP_LOST_DETAIL, {onLostDetail, onLostDetail}},
};

void dispatchResponse(AdapterSlot& adapter, uint32_t channel, const RingEntry& record) {
    for (const auto& rule : kResponseRules) {
        if (rule.code != record.codeWord) continue;
        if (rule.onChannel[channel] != nullptr) rule.onChannel[channel](adapter, channel, record);
        return;
    }
}

// An adapter's upload queue outlives a close of its link, so what it uploads
// ahead of its answer to an open's query was received under an earlier open.
// The open clears the alive flag before it lets the poll cycle read, and the
// answer comes after those frames in the stream: frames are kept from the
// answer on. Relaxed: this thread sets the flag itself, in stream order.
bool answeredThisOpen(const AdapterSlot& adapter) { return adapter.aliveFlag.load(std::memory_order_relaxed) == 1; }

// True when the frame went into the ring.
bool storeFrame(ChannelSlot& channel, const RingEntry& record) {
    if (!acceptanceFilterPasses(channel, record.codeWord, record.infoByte)) return false;
    RingEntry* slot = channel.ring.slotToFill();
    if (slot == nullptr) {
        // Full: keep what is stored and drop the newcomer, visibly.
        channel.droppedFrames.fetch_add(1, std::memory_order_relaxed);
        setStatusBits(channel, STATUS_RX_OVERFLOW);
        return false;
    }
    *slot = record;
    channel.ring.publishFilled();
    return true;
}

}  // namespace

bool acceptanceFilterPasses(const ChannelSlot& channel, uint32_t codeWord, uint8_t infoByte) {
    if (channel.acceptanceFilterFlag.load(std::memory_order_relaxed) != 1) return true;
    const uint32_t identifier = codeWord & link::kCodeIdentifierMask;
    uint32_t compare;
    uint32_t mask;
    if (codeWord & link::kCodeExtendedBit) {
        const uint32_t remote = (infoByte & link::kInfoRemoteBit) ? 1 : 0;
        compare = identifier << kExtendedIdShift | remote << kExtendedRemoteShift;
        mask = kExtendedCompareMask;
    } else {
        // No remote bit: the standard compare does not test it.
        compare = identifier << kStandardIdShift;
        mask = kStandardCompareMask;
    }
    const uint32_t mustBeOne = channel.mustBeOneBits.load(std::memory_order_relaxed) & mask;
    const uint32_t mustBeZero = channel.mustBeZeroBits.load(std::memory_order_relaxed) & mask;
    return (compare & mustBeOne) == mustBeOne && (compare & mustBeZero) == 0;
}

void dispatchRecords(AdapterSlot& adapter, const DecodedRecord* records, uint32_t count) {
    uint32_t counted[kChannelCount] = {0, 0};
    bool stored[kChannelCount] = {false, false};
    for (uint32_t i = 0; i < count; ++i) {
        const DecodedRecord& record = records[i];
        // Responses and time syncs count as well as frames, filtered or not.
        ++counted[record.channel];
        if (record.entry.codeWord & link::kCodeResponseBit)
            dispatchResponse(adapter, record.channel, record.entry);
        else if (answeredThisOpen(adapter) && storeFrame(adapter.channels[record.channel], record.entry))
            stored[record.channel] = true;
    }
    for (uint32_t channel = 0; channel < kChannelCount; ++channel) {
        if (counted[channel] != 0) countFrames(adapter.channels[channel], counted[channel]);
        // One signal per channel and read, after its frames are published.
        if (stored[channel]) announceArrival(adapter.channels[channel]);
    }
}

// One adapter's share of the cycle: read, decode, dispatch and count, all
// inside one visit of its link, so that a close or reopen waits until what
// was read is stored and never resets the rings under the store.
void dispatchAdapter(uint32_t deviceIndex) {
    const link::ReadVisit visit(deviceIndex);
    link::UploadBytes upload{};
    if (link::ReadUpload(visit, upload) != link::LINK_OK) {
        // The driver failed a read on an open gate: the adapter is gone or
        // its link broke, which the application can tell only from this bit.
        // A read ended by a close's abort finds the gate shut first and says
        // nothing (the next open clears the record anyway), and so does a
        // visit the shut gate did not admit.
        if (link::linkAt(deviceIndex).readGate.value() != 0) reportFailure(deviceIndex, STATUS_LINK_FAILED);
        return;
    }
    if (upload.length == 0) return;
    AdapterSlot& adapter = adapterAt(deviceIndex);
    // Identity answers take effect after the whole read: one read is
    // decoded in one mode.
    link::TimestampState time{adapter.timestampBase,
                              link::timestampModeOf(adapter.deviceInfo[6].load(std::memory_order_relaxed))};
    DecodedRecord records[link::kMaxRecordsPerRead];
    const uint32_t count = link::decodeUpload(upload.bytes, upload.length, time, records);
    adapter.timestampBase = time.base;
    platform::pausePoint(platform::PausePoint::kPollCycleStoring);
    dispatchRecords(adapter, records, count);
}

void pollCycle() {
    for (uint32_t device = 0; device < kDeviceCount; ++device)
        if (adapterAt(device).pollFlag.load(std::memory_order_relaxed) != 0) dispatchAdapter(device);
}

}  // namespace velmora::receive
