// SPDX-License-Identifier: MIT
// The tests' own CHUSBDLL64.dll: one adapter, at link index 0, that answers
// the identity query with its identity and presence, and uploads every frame
// written to one channel as a frame received on the other channel.
#include <cstddef>
#include <cstring>
#include <mutex>

#include "ch375_driver_abi.h"

namespace {

constexpr uint32_t kAdapterLink = 0;
constexpr uint32_t CMD_QUERY_INFO = 0x40000086;
constexpr uint32_t RSP_INFO_LOW = 0x40000086;
constexpr uint32_t RSP_INFO_HIGH = 0x40000087;
constexpr uint32_t RSP_PRESENCE = 0x4000008B;
constexpr size_t kCommandSize = 14;
constexpr size_t kFrameSlotSize = 13;
constexpr size_t kRecordSize = 16;
constexpr size_t kQueueCapacity = 4096;
// Each received frame advances the adapter's clock by this many microseconds.
constexpr uint8_t kFrameTimeDelta = 100;

// Identity: hardware type "STAND", timestamp mode character '6' (the base
// accumulates each frame's delta), serial digits 1..9.
constexpr uint8_t kInfoLowData[8] = {'S', 'T', 'A', 'N', 'D', 0, '6', '1'};
constexpr uint8_t kInfoHighData[8] = {'2', '3', '4', '5', '6', '7', '8', '9'};
constexpr uint8_t kPresenceData[8] = {0, 0x03, 0, 0, 0, 0, 0, 0};  // both channels present

// Upload data waiting to be read, in whole records. Written on the caller's
// thread, read on the library's timer thread.
std::mutex gMutex;
uint8_t gUpload[kQueueCapacity][kRecordSize];
size_t gUploadHead = 0;
size_t gUploadCount = 0;
bool gLinkOpen = false;

uint32_t readWord(const uint8_t* bytes) {
    return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
}

// Caller holds gMutex.
void queueRecord(uint32_t codeWord, uint8_t infoByte, const uint8_t* data, unsigned channel, uint8_t timeDelta) {
    if (gUploadCount == kQueueCapacity) return;
    uint8_t* record = gUpload[(gUploadHead + gUploadCount++) % kQueueCapacity];
    for (int k = 0; k < 4; ++k) record[k] = static_cast<uint8_t>(codeWord >> (8 * k));
    record[4] = infoByte;
    std::memcpy(record + 5, data, 8);
    record[13] = static_cast<uint8_t>((channel == 1 ? 0x80 : 0x00) | (timeDelta & 0x7F));
    record[14] = channel == 0 ? 0x80 : 0x00;
    record[15] = 0x80;
}

bool isAdapter(uint32_t linkIndex) { return linkIndex == kAdapterLink; }

}  // namespace

extern "C" {

CH375_API void* CH375_CALL CH375OpenDevice(uint32_t linkIndex) {
    if (!isAdapter(linkIndex)) return CH375_INVALID_HANDLE;
    std::lock_guard lock(gMutex);
    gLinkOpen = true;
    gUploadCount = 0;
    return &gLinkOpen;
}

CH375_API void CH375_CALL CH375CloseDevice(uint32_t linkIndex) {
    if (!isAdapter(linkIndex)) return;
    std::lock_guard lock(gMutex);
    gLinkOpen = false;
}

CH375_API int32_t CH375_CALL CH375SetExclusive(uint32_t linkIndex, uint32_t) { return isAdapter(linkIndex); }
CH375_API int32_t CH375_CALL CH375SetBufUpload(uint32_t linkIndex, uint32_t) { return isAdapter(linkIndex); }
CH375_API int32_t CH375_CALL CH375SetBufDownload(uint32_t linkIndex, uint32_t) { return isAdapter(linkIndex); }

// Accepts a command packet or a data packet of exactly its stated size.
CH375_API int32_t CH375_CALL CH375WriteData(uint32_t linkIndex, void* buffer, uint32_t* length) {
    const auto* packet = static_cast<const uint8_t*>(buffer);
    std::lock_guard lock(gMutex);
    if (!isAdapter(linkIndex) || !gLinkOpen || *length == 0) return 0;
    if (packet[0] & 0x80) {
        if (*length != kCommandSize) return 0;
        if (readWord(packet + 1) == CMD_QUERY_INFO) {
            queueRecord(RSP_INFO_LOW, 0, kInfoLowData, 0, 0);
            queueRecord(RSP_INFO_HIGH, 0, kInfoHighData, 0, 0);
            queueRecord(RSP_PRESENCE, 0, kPresenceData, 0, 0);
        }
        return 1;
    }
    const size_t frames = packet[0] & 0x0F;
    if (frames == 0 || *length != 1 + kFrameSlotSize * frames) return 0;
    const unsigned receivingChannel = (packet[0] & 0x10) ? 0 : 1;
    for (size_t k = 0; k < frames; ++k) {
        const uint8_t* slot = packet + 1 + kFrameSlotSize * k;
        queueRecord(readWord(slot), slot[4], slot + 5, receivingChannel, kFrameTimeDelta);
    }
    return 1;
}

CH375_API int32_t CH375_CALL CH375ReadData(uint32_t linkIndex, void* buffer, uint32_t* length) {
    std::lock_guard lock(gMutex);
    if (!isAdapter(linkIndex) || !gLinkOpen) return 0;
    size_t records = *length / kRecordSize;
    if (records > gUploadCount) records = gUploadCount;
    auto* out = static_cast<uint8_t*>(buffer);
    for (size_t k = 0; k < records; ++k) {
        std::memcpy(out + k * kRecordSize, gUpload[gUploadHead], kRecordSize);
        gUploadHead = (gUploadHead + 1) % kQueueCapacity;
    }
    gUploadCount -= records;
    *length = static_cast<uint32_t>(records * kRecordSize);
    return 1;
}

CH375_API int32_t CH375_CALL CH375AbortWrite(uint32_t linkIndex) { return isAdapter(linkIndex); }
CH375_API int32_t CH375_CALL CH375AbortRead(uint32_t linkIndex) { return isAdapter(linkIndex); }
CH375_API int32_t CH375_CALL CH375AbortInter(uint32_t linkIndex) { return isAdapter(linkIndex); }

}  // extern "C"
