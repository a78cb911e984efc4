// SPDX-License-Identifier: MIT
// The upload queue: the records an adapter makes (received frames, answers,
// error reports), held until the host reads them, and handed out timed by
// the host-time model.
#include "upload.h"

#include <algorithm>
#include <cstring>

#include "emulator.h"

namespace vemu {
namespace {

constexpr uint32_t kMaxReadBytes = 4096;

}  // namespace

uint32_t Emulator::handOut(Adapter& adapter, uint8_t* buffer, uint32_t asked) {
    const uint32_t room = std::min(asked, kMaxReadBytes) / upload_record::kSize;
    HostTimeModel& host = adapter.host;
    uint32_t count = 0;
    const auto put = [&](const UploadRecord& record) {
        std::memcpy(buffer + count * upload_record::kSize, record.bytes, upload_record::kSize);
        ++count;
        return host.observe(record);
    };
    bool modeChanged = false;
    while (count < room && !adapter.upload.empty() && !modeChanged) {
        const UploadEntry& entry = adapter.upload.front();
        if (entry.kind == UploadKind::Raw) {
            modeChanged = put(entry.record);
        } else if (entry.kind == UploadKind::TimeSync) {
            put(timeSyncRecord(entry.timeUs));
            ++adapter.timeSyncs;
        } else {
            const bool response = (recordCode(entry.record) & kCodeResponseBit) != 0;
            const HostTimeModel::Plan plan = host.plan(response, entry.timeUs);
            if (plan.syncFirst) {
                put(timeSyncRecord(plan.syncTimeUs));
                ++adapter.timeSyncs;
                if (count == room) break;
            }
            UploadRecord record = entry.record;
            setRecordTiming(record, entry.channel, plan.delta);
            modeChanged = put(record);
        }
        adapter.upload.popFront();
    }
    host.endOfRead();
    return count * upload_record::kSize;
}

void Emulator::answerQuery(unsigned index) {
    Adapter& adapter = state_->adapters[index];
    ++adapter.queries;
    if (adapter.firstAnsweredQuery == VEMU_NEVER_ANSWER || adapter.queries < adapter.firstAnsweredQuery) return;
    ++adapter.answers;
    const uint64_t now = state_->clock.nowNs();
    const uint8_t presence[8] = {0, adapter.presence, 0, 0, 0, 0, 0, 0};
    pushTimed(index, 0, RSP_INFO_LOW, kResponseInfo, adapter.identity, now);
    pushTimed(index, 0, RSP_INFO_HIGH, kResponseInfo, adapter.identity + 8, now);
    pushTimed(index, 0, RSP_PRESENCE, kResponseInfo, presence, now);
    pushEntry(adapter, UploadEntry{adapterTimeUs(adapter, now), {}, 0, UploadKind::TimeSync}, nullptr);
}

void Emulator::pushEntry(Adapter& adapter, const UploadEntry& entry, Channel* receiver) {
    if (adapter.upload.pushBack(entry)) {
        if (receiver) ++receiver->counters.frames_received;
        return;
    }
    ++adapter.uploadDropped;
    if (receiver) {
        ++receiver->counters.rx_dropped;
        receiver->overrun = true;
    }
}

void Emulator::pushTimed(unsigned index, unsigned channel, uint32_t code, uint8_t info, const uint8_t* data,
                         uint64_t ns) {
    Adapter& adapter = state_->adapters[index];
    UploadEntry entry{adapterTimeUs(adapter, ns), {}, uint8_t(channel), UploadKind::Timed};
    storeLe32(entry.record.bytes + upload_record::kCode, code);
    entry.record.bytes[upload_record::kInfo] = info;
    std::memcpy(entry.record.bytes + upload_record::kData, data, 8);
    pushEntry(adapter, entry, nullptr);
}

void Emulator::reportBusError(unsigned index, int eventChannel, uint64_t ns) {
    Adapter& adapter = state_->adapters[index];
    uint8_t data[8];
    for (unsigned c = 0; c < kChannelCount; ++c) adapter.channels[c].errorReport(data + 4 * c, int(c) == eventChannel);
    pushTimed(index, 0, RSP_BUS_ERROR, kResponseInfo, data, ns);
}

void Emulator::reportLostArbitration(ChannelRef ref, uint32_t bitPosition, uint64_t ns) {
    const uint8_t data[8] = {uint8_t(bitPosition), 0, 0, 0, 0, 0, 0, 0};
    pushTimed(ref.adapter, ref.channel, RSP_LOST_DETAIL, kResponseInfo, data, ns);
}

void Emulator::deliverFrame(ChannelRef ref, const CanFrame& frame, uint64_t ns) {
    Adapter& adapter = state_->adapters[ref.adapter];
    Channel& channel = adapter.channels[ref.channel];
    UploadEntry entry{adapterTimeUs(adapter, ns), {}, ref.channel, UploadKind::Timed};
    storeLe32(entry.record.bytes + upload_record::kCode, frame.identifier | (frame.extended ? kCodeExtendedBit : 0));
    entry.record.bytes[upload_record::kInfo] = uint8_t(frame.lengthCode | (frame.remote ? kInfoRemoteBit : 0));
    std::memcpy(entry.record.bytes + upload_record::kData, frame.data, frame.dataBytes());
    pushEntry(adapter, entry, &channel);
    channel.countReceived();
}

}  // namespace vemu
