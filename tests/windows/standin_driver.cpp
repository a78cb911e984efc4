// SPDX-License-Identifier: MIT
// The tests' own CHUSBDLL64.dll: two adapters, at link indices 0 and 2, that
// answer the identity query with their identity and presence, and upload
// every frame written to one channel as a frame received on the other
// channel. A few standin_ exports script what a real driver may do: leave
// queries unanswered, answer late, and report read lengths other than what
// a read wrote.
#include <cstddef>
#include <cstring>
#include <mutex>

#include "ch375_driver_abi.h"

namespace {

constexpr uint32_t kAdapterLinks[] = {0, 2};
constexpr uint32_t kLinkCount = 3;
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

// One adapter's link: upload data waiting to be read, in whole records, and
// what the tests script. Written on the caller's thread, read on the
// library's timer thread, all under gMutex.
struct Link {
    uint8_t upload[kQueueCapacity][kRecordSize];
    size_t head = 0;
    size_t count = 0;
    bool open = false;
    uint32_t exclusive = 0;
    uint32_t writes = 0;  // successful CH375WriteData calls
    bool answersQueries = true;
    // Records a read reports beyond (or, negative, short of) those it
    // writes: the next read that writes something, then every later one.
    int32_t firstMisreport = 0;
    int32_t laterMisreport = 0;
    bool firstMisreportPending = false;
};

std::mutex gMutex;
Link gLinks[kLinkCount];

uint32_t readWord(const uint8_t* bytes) {
    return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
}

// Caller holds gMutex.
void queueRecord(Link& link, uint32_t codeWord, uint8_t infoByte, const uint8_t* data, unsigned channel,
                 uint8_t timeDelta) {
    if (link.count == kQueueCapacity) return;
    uint8_t* record = link.upload[(link.head + link.count++) % kQueueCapacity];
    for (int k = 0; k < 4; ++k) record[k] = static_cast<uint8_t>(codeWord >> (8 * k));
    record[4] = infoByte;
    std::memcpy(record + 5, data, 8);
    record[13] = static_cast<uint8_t>((channel == 1 ? 0x80 : 0x00) | (timeDelta & 0x7F));
    record[14] = channel == 0 ? 0x80 : 0x00;
    record[15] = 0x80;
}

void queueAnswer(Link& link) {
    queueRecord(link, RSP_INFO_LOW, 0, kInfoLowData, 0, 0);
    queueRecord(link, RSP_INFO_HIGH, 0, kInfoHighData, 0, 0);
    queueRecord(link, RSP_PRESENCE, 0, kPresenceData, 0, 0);
}

// The adapter at a link index, or null.
Link* adapterAt(uint32_t linkIndex) {
    for (const uint32_t link : kAdapterLinks)
        if (link == linkIndex) return &gLinks[link];
    return nullptr;
}

}  // namespace

extern "C" {

CH375_API void* CH375_CALL CH375OpenDevice(uint32_t linkIndex) {
    std::lock_guard lock(gMutex);
    Link* link = adapterAt(linkIndex);
    if (link == nullptr) return CH375_INVALID_HANDLE;
    link->open = true;
    link->count = 0;
    return link;
}

CH375_API void CH375_CALL CH375CloseDevice(uint32_t linkIndex) {
    std::lock_guard lock(gMutex);
    if (Link* link = adapterAt(linkIndex)) link->open = false;
}

CH375_API int32_t CH375_CALL CH375SetExclusive(uint32_t linkIndex, uint32_t exclusive) {
    std::lock_guard lock(gMutex);
    Link* link = adapterAt(linkIndex);
    if (link != nullptr) link->exclusive = exclusive;
    return link != nullptr;
}
CH375_API int32_t CH375_CALL CH375SetBufUpload(uint32_t linkIndex, uint32_t) { return adapterAt(linkIndex) != nullptr; }
CH375_API int32_t CH375_CALL CH375SetBufDownload(uint32_t linkIndex, uint32_t) {
    return adapterAt(linkIndex) != nullptr;
}

// Accepts a command packet or a data packet of exactly its stated size.
CH375_API int32_t CH375_CALL CH375WriteData(uint32_t linkIndex, void* buffer, uint32_t* length) {
    const auto* packet = static_cast<const uint8_t*>(buffer);
    std::lock_guard lock(gMutex);
    Link* link = adapterAt(linkIndex);
    if (link == nullptr || !link->open || *length == 0) return 0;
    if (packet[0] & 0x80) {
        if (*length != kCommandSize) return 0;
        if (readWord(packet + 1) == CMD_QUERY_INFO && link->answersQueries) queueAnswer(*link);
        ++link->writes;
        return 1;
    }
    const size_t frames = packet[0] & 0x0F;
    if (frames == 0 || *length != 1 + kFrameSlotSize * frames) return 0;
    const unsigned receivingChannel = (packet[0] & 0x10) ? 0 : 1;
    for (size_t k = 0; k < frames; ++k) {
        const uint8_t* slot = packet + 1 + kFrameSlotSize * k;
        queueRecord(*link, readWord(slot), slot[4], slot + 5, receivingChannel, kFrameTimeDelta);
    }
    ++link->writes;
    return 1;
}

CH375_API int32_t CH375_CALL CH375ReadData(uint32_t linkIndex, void* buffer, uint32_t* length) {
    std::lock_guard lock(gMutex);
    Link* link = adapterAt(linkIndex);
    if (link == nullptr || !link->open) return 0;
    const size_t room = *length / kRecordSize;
    size_t records = room < link->count ? room : link->count;
    auto* out = static_cast<uint8_t*>(buffer);
    for (size_t k = 0; k < records; ++k) {
        std::memcpy(out + k * kRecordSize, link->upload[link->head], kRecordSize);
        link->head = (link->head + 1) % kQueueCapacity;
    }
    link->count -= records;
    int32_t misreport = link->laterMisreport;
    if (records != 0 && link->firstMisreportPending) {
        misreport = link->firstMisreport;
        link->firstMisreportPending = false;
    }
    int64_t reported = static_cast<int64_t>(records) + misreport;
    if (reported < 0) reported = 0;
    if (reported > static_cast<int64_t>(room)) reported = static_cast<int64_t>(room);
    *length = static_cast<uint32_t>(reported * kRecordSize);
    return 1;
}

CH375_API int32_t CH375_CALL CH375AbortWrite(uint32_t linkIndex) { return adapterAt(linkIndex) != nullptr; }
CH375_API int32_t CH375_CALL CH375AbortRead(uint32_t linkIndex) { return adapterAt(linkIndex) != nullptr; }
CH375_API int32_t CH375_CALL CH375AbortInter(uint32_t linkIndex) { return adapterAt(linkIndex) != nullptr; }

// Scripting, for the tests. Each returns 1, or 0 for a link without an adapter.

// Whether queries are answered from now on.
CH375_API int32_t standin_answer_queries(uint32_t linkIndex, int32_t answers) {
    std::lock_guard lock(gMutex);
    Link* link = adapterAt(linkIndex);
    if (link == nullptr) return 0;
    link->answersQueries = answers != 0;
    return 1;
}

// An answer uploaded now, as from an adapter that answers late.
CH375_API int32_t standin_answer_now(uint32_t linkIndex) {
    std::lock_guard lock(gMutex);
    Link* link = adapterAt(linkIndex);
    if (link == nullptr) return 0;
    queueAnswer(*link);
    return 1;
}

// Reads misreport their length by whole records: the next read that writes
// records by first, every other read by later.
CH375_API int32_t standin_misreport_reads(uint32_t linkIndex, int32_t first, int32_t later) {
    std::lock_guard lock(gMutex);
    Link* link = adapterAt(linkIndex);
    if (link == nullptr) return 0;
    link->firstMisreport = first;
    link->firstMisreportPending = first != 0;
    link->laterMisreport = later;
    return 1;
}

// The driver's view of a link: open, exclusive access, writes accepted.
CH375_API int32_t standin_link_state(uint32_t linkIndex, uint32_t* open, uint32_t* exclusive, uint32_t* writes) {
    std::lock_guard lock(gMutex);
    const Link* link = adapterAt(linkIndex);
    if (link == nullptr) return 0;
    *open = link->open ? 1 : 0;
    *exclusive = link->exclusive;
    *writes = link->writes;
    return 1;
}

}  // extern "C"
