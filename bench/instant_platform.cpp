// SPDX-License-Identifier: MIT
// The instant platform: canned upload streams, counted link calls, one tick per sleep.
#include "instant_platform.h"

#include <cstring>

#include "link/download_packets.h"
#include "link/upload_records.h"
#include "platform/platform.h"
#include "registry/adapter_table.h"

namespace velmora::bench {

namespace {

namespace record = link::upload_record;

// The top bit of a delta byte is a marker and the low seven bits carry the delta. Channel 0 sets
// the marker in kDelta1, channel 1 in kDelta0, and kDelta2 has it for both.
constexpr uint8_t kMarkerBit = 0x80;
constexpr uint8_t kDeltaBits = 0x7F;
constexpr uint8_t kIdentityInfoByte = 8;
constexpr uint8_t kPresenceBothChannels = 0x03;
// Byte 6 '6': timestamps accumulate record deltas.
constexpr uint8_t kIdentity[16] = {'B', 'E', 'N', 'C', 'H', ' ', '6', '0', '0', '0', '0', '0', '0', '0', '0', '1'};
constexpr uint32_t kAnswerRecords = 3;

struct InstantLink {
    const uint8_t* stream = nullptr;
    uint32_t streamLength = 0;
    // Set by driverOpen and cleared by the next driverRead, so one open yields one handshake
    // answer.
    bool answerPending = false;
    LinkCounts counts;
};

InstantLink gLinks[kDeviceCount];
// Shared by all links: answer() rebuilds it just before driverRead copies it out, so no link
// depends on what it held before.
uint8_t gAnswer[kAnswerRecords * record::kSize];
platform::TimerCallback gTimerCallback = nullptr;
uint32_t gNowMs = 0;

void writeResponse(uint8_t* at, uint32_t code, const uint8_t* data) {
    link::storeLe32(at + record::kCode, code);
    at[record::kInfo] = kIdentityInfoByte;
    std::memcpy(at + record::kData, data, 8);
    // A zero delta with the same marker pattern that writeFrameRecord gives channel 0.
    at[record::kDelta0] = 0;
    at[record::kDelta1] = kMarkerBit;
    at[record::kDelta2] = kMarkerBit;
}

// The identity and presence answer that ends an open's handshake.
const uint8_t* answer() {
    const uint8_t presence[8] = {0, kPresenceBothChannels, 0, 0, 0, 0, 0, 0};
    writeResponse(gAnswer, link::RSP_INFO_LOW, kIdentity);
    writeResponse(gAnswer + record::kSize, link::RSP_INFO_HIGH, kIdentity + 8);
    writeResponse(gAnswer + 2 * record::kSize, link::RSP_PRESENCE, presence);
    return gAnswer;
}

}  // namespace

void setUploadStream(uint32_t link, const uint8_t* bytes, uint32_t length) {
    gLinks[link].stream = bytes;
    gLinks[link].streamLength = length;
}

LinkCounts linkCounts(uint32_t link) { return gLinks[link].counts; }

// The delta is split into three groups of seven bits, lowest first, so bits from 21 up are
// dropped. Delta 300 is 2 * 128 + 44: channel 0 gets 0x2C, 0x82, 0x80 and channel 1 gets 0xAC,
// 0x02, 0x80.
void writeFrameRecord(uint8_t (&bytes)[16], uint32_t identifier, uint32_t channel, uint32_t delta) {
    link::storeLe32(bytes + record::kCode, identifier);
    bytes[record::kInfo] = 8;
    for (uint32_t k = 0; k < 8; ++k) bytes[record::kData + k] = static_cast<uint8_t>(identifier + k);
    bytes[record::kDelta0] = static_cast<uint8_t>((delta & kDeltaBits) | (channel == 1 ? kMarkerBit : 0));
    bytes[record::kDelta1] = static_cast<uint8_t>((delta >> 7 & kDeltaBits) | (channel == 0 ? kMarkerBit : 0));
    bytes[record::kDelta2] = static_cast<uint8_t>((delta >> 14 & kDeltaBits) | kMarkerBit);
}

}  // namespace velmora::bench

namespace velmora::platform {

using bench::gLinks;

bool driverOpen(uint32_t linkIndex) {
    // Re-arms the answer on a reopen too. The counts are left alone, so they add up across opens
    // and callers compare two snapshots.
    gLinks[linkIndex].answerPending = true;
    return true;
}
void driverClose(uint32_t) {}
int32_t driverSetExclusive(uint32_t, uint32_t) { return 1; }
int32_t driverSetBufUpload(uint32_t, uint32_t) { return 1; }
int32_t driverSetBufDownload(uint32_t, uint32_t) { return 1; }
int32_t driverWrite(uint32_t linkIndex, const uint8_t*, uint32_t* length) {
    ++gLinks[linkIndex].counts.writes;
    gLinks[linkIndex].counts.writtenBytes += *length;
    return 1;
}
int32_t driverRead(uint32_t linkIndex, uint8_t* buffer, uint32_t* length) {
    bench::InstantLink& link = gLinks[linkIndex];
    ++link.counts.reads;
    if (link.answerPending) {
        link.answerPending = false;
        // The incoming length is not consulted here, so the buffer must have room for all
        // kAnswerRecords records.
        std::memcpy(buffer, bench::answer(), sizeof bench::gAnswer);
        *length = sizeof bench::gAnswer;
        return 1;
    }
    // There is no read position: each such read starts again at the first byte, and a stream
    // longer than the buffer yields just its head. The zero check keeps an idle link's null stream
    // out of memcpy.
    const uint32_t take = link.streamLength < *length ? link.streamLength : *length;
    if (take != 0) std::memcpy(buffer, link.stream, take);
    *length = take;
    return 1;
}
int32_t driverAbortWrite(uint32_t) { return 1; }
int32_t driverAbortRead(uint32_t) { return 1; }
int32_t driverAbortInter(uint32_t) { return 1; }

bool timerStart(TimerCallback callback) {
    bench::gTimerCallback = callback;
    return true;
}
void timerStop() { bench::gTimerCallback = nullptr; }

void sleepMs(uint32_t milliseconds) {
    for (uint32_t i = 0; i < milliseconds; ++i) {
        // Time moves before the callback runs, so a callback that asks tickMs sees the new
        // millisecond. The pointer is tested on each pass because a callback may call timerStop.
        ++bench::gNowMs;
        if (bench::gTimerCallback != nullptr) bench::gTimerCallback();
    }
}
uint32_t tickMs() { return bench::gNowMs; }
// Waits as sleeps do, one poll cycle per millisecond, until the word moves.
void waitOnWord(const std::atomic<uint32_t>& word, uint32_t expected, uint32_t timeoutMs) {
    for (uint32_t i = 0; i < timeoutMs && word.load(std::memory_order_acquire) == expected; ++i) sleepMs(1);
}
// Nothing to wake: waitOnWord blocks on no object and reads the word again after each virtual
// millisecond.
void wakeWordWaiters(std::atomic<uint32_t>&) {}
void setUnloadHandler(UnloadHandler) {}
bool onTimerThread() { return false; }
void setForkHandlers(const ForkHandlers&) {}
void pausePoint(PausePoint) {}

}  // namespace velmora::platform
