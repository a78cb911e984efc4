// SPDX-License-Identifier: MIT
// Fuzzes the fourteen exports: each input is a random sequence of export
// calls with random arguments, interleaved with faults and traffic on the
// deterministic platform's fake adapters (failing reads and writes, adapters
// that vanish, never answer or answer late, reads that report more or less
// than they wrote, reads that fail after writing, reads and writes that hang
// until a close or reopen aborts them, random upload records) and with
// virtual time passing. Every call must return one of its documented
// results within its documented wait, leave the caller's bytes that it does
// not own alone, and leave the table in range: ring indices 0..2047, no
// undocumented status bit, no driver call on a closed link, no link left open
// once its adapter is no longer polled, a timer running exactly while an
// adapter is polled. Records are exact-size heap blocks, so that
// AddressSanitizer sees any access past them.
#include <fuzzer/FuzzedDataProvider.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "lifecycle/open_close.h"
#include "link/usb_link.h"
#include "registry/adapter_table.h"
#include "velmora.h"
#include "virtual_platform.h"
#include "wire_bytes.h"

namespace {

using namespace velmora;
using velmora::testing::VirtualPlatform;

constexpr uint32_t kDocumentedStatusBits = STATUS_ADAPTER_BITS | STATUS_OPEN_FAILED | STATUS_NOT_OPEN |
                                           STATUS_RX_OVERFLOW | STATUS_BAD_CHANNEL | STATUS_LINK_FAILED;
// Longest documented waits, in milliseconds: the open's 10 ms, eleven
// queries 50 ms apart and 100 ms after the answer; InitCAN's 50 ms; StartCAN's
// 10 ms; a send-type change's 10 ms.
constexpr uint32_t kOpenWaitMs = 10 + 11 * 50 + 100;
constexpr uint32_t kInitWaitMs = 50;
constexpr uint32_t kStartWaitMs = 10;
constexpr uint32_t kTransmitWaitMs = 10;
constexpr size_t kMaxOperations = 64;
constexpr int kExportCount = 14;
constexpr uint8_t kUntouched = 0xA5;

void check(bool holds, const char* invariant) {
    if (holds) return;
    std::fprintf(stderr, "exports fuzzer: invariant broken: %s\n", invariant);
    std::abort();
}

struct Totals {
    uint64_t inputs = 0;
    uint64_t bytes = 0;
    uint64_t calls = 0;
    uint64_t faults = 0;
    uint64_t opened = 0;
    uint64_t sent = 0;
    uint64_t received = 0;
    ~Totals() {
        std::fprintf(stderr,
                     "exports fuzzer: %llu inputs, %llu bytes, %llu export calls, %llu faults injected, "
                     "%llu opens, %llu frames sent, %llu received\n",
                     static_cast<unsigned long long>(inputs), static_cast<unsigned long long>(bytes),
                     static_cast<unsigned long long>(calls), static_cast<unsigned long long>(faults),
                     static_cast<unsigned long long>(opened), static_cast<unsigned long long>(sent),
                     static_cast<unsigned long long>(received));
    }
};
Totals gTotals;

VirtualPlatform& virtualPlatform() { return VirtualPlatform::instance(); }

// A heap block of exactly count records, filled with a recognisable byte.
template <typename Record>
std::vector<Record> untouchedRecords(size_t count) {
    std::vector<Record> records(count);
    if (count != 0) std::memset(static_cast<void*>(records.data()), kUntouched, count * sizeof(Record));
    return records;
}

bool untouchedBytes(const void* start, size_t count) {
    const auto* bytes = static_cast<const uint8_t*>(start);
    for (size_t k = 0; k < count; ++k)
        if (bytes[k] != kUntouched) return false;
    return true;
}

// Argument pickers: mostly values that reach the library's work, sometimes
// anything at all.
uint32_t deviceType(FuzzedDataProvider& in) {
    return in.PickValueInArray<uint32_t>({4, 4, 20, 21, 0, in.ConsumeIntegral<uint32_t>()});
}
uint32_t deviceIndex(FuzzedDataProvider& in) {
    return in.PickValueInArray<uint32_t>({0, 0, 1, 1, 2, 15, 16, in.ConsumeIntegral<uint32_t>()});
}
uint32_t channelIndex(FuzzedDataProvider& in) {
    return in.PickValueInArray<uint32_t>({0, 0, 1, 1, 2, 7, 0xFFFFFFFF, in.ConsumeIntegral<uint32_t>()});
}
// Negative wait times of -20 and below wait for a frame without end; they
// are kept to -19..-1 here, which wait one millisecond.
int32_t waitTime(FuzzedDataProvider& in) { return in.ConsumeIntegralInRange<int32_t>(-19, 2000); }

class ElapsedBound {
public:
    explicit ElapsedBound(uint32_t limitMs) : start_(virtualPlatform().nowMs()), limit_(limitMs) {}
    ~ElapsedBound() { check(virtualPlatform().nowMs() - start_ <= limit_, "no export waits longer than documented"); }
    ElapsedBound(const ElapsedBound&) = delete;
    ElapsedBound& operator=(const ElapsedBound&) = delete;

private:
    uint32_t start_;
    uint32_t limit_;
};

// The first arguments of a channel export, consumed in a fixed order.
struct Target {
    uint32_t type;
    uint32_t device;
    uint32_t channel;
};
Target target(FuzzedDataProvider& in) {
    const uint32_t type = deviceType(in);
    const uint32_t device = deviceIndex(in);
    return {type, device, channelIndex(in)};
}

void callOpen(FuzzedDataProvider& in) {
    const uint32_t type = deviceType(in);
    const uint32_t device = deviceIndex(in);
    const uint32_t reserved = in.ConsumeIntegral<uint32_t>();
    ElapsedBound bound(kOpenWaitMs);
    const uint32_t result = VCI_OpenDevice(type, device, reserved);
    check(result <= 1, "VCI_OpenDevice gives 0 or 1");
    gTotals.opened += result;
    if (device >= kDeviceCount) check(result == 0, "VCI_OpenDevice refuses index 16 and above");
}

void callClose(FuzzedDataProvider& in) {
    const uint32_t type = deviceType(in);
    const uint32_t device = deviceIndex(in);
    ElapsedBound bound(0);
    check(VCI_CloseDevice(type, device) == (device < kDeviceCount ? 1u : 0u),
          "VCI_CloseDevice gives 1 for every adapter");
}

void callInit(FuzzedDataProvider& in) {
    auto config = untouchedRecords<InitConfig>(1);
    in.ConsumeData(config.data(), sizeof(InitConfig));
    const bool noConfig = in.ConsumeBool() && in.ConsumeBool();
    const Target to = target(in);
    ElapsedBound bound(kInitWaitMs);
    const uint32_t result = VCI_InitCAN(to.type, to.device, to.channel, noConfig ? nullptr : config.data());
    check(result <= 1, "VCI_InitCAN gives 0 or 1");
}

void callStartOrReset(FuzzedDataProvider& in, bool start) {
    const Target to = target(in);
    ElapsedBound bound(start ? kStartWaitMs : 0);
    const uint32_t result =
        start ? VCI_StartCAN(to.type, to.device, to.channel) : VCI_ResetCAN(to.type, to.device, to.channel);
    check(result <= 1, "VCI_StartCAN and VCI_ResetCAN give 0 or 1");
}

void callTransmit(FuzzedDataProvider& in) {
    const uint32_t count = in.ConsumeIntegralInRange<uint32_t>(0, 40);
    auto frames = untouchedRecords<CanFrame>(count);
    if (count != 0) in.ConsumeData(frames.data(), count * sizeof(CanFrame));
    const bool noFrames = in.ConsumeBool() && in.ConsumeBool();
    const Target to = target(in);
    ElapsedBound bound(kTransmitWaitMs);
    const uint32_t result = VCI_Transmit(to.type, to.device, to.channel, noFrames ? nullptr : frames.data(), count);
    check(result == 0 || result == count, "VCI_Transmit gives 0 or the frame count");
    gTotals.sent += result;
}

void callReceive(FuzzedDataProvider& in) {
    const uint32_t capacity =
        in.PickValueInArray<uint32_t>({0, 1, 3, 10, 2048, in.ConsumeIntegralInRange<uint32_t>(0, 3000)});
    auto frames = untouchedRecords<CanFrame>(capacity);
    const bool noFrames = capacity != 0 && in.ConsumeBool() && in.ConsumeBool();
    const int32_t wait = waitTime(in);
    const Target to = target(in);
    // The budget is wait time / 20 ms, and the call sleeps 1 ms before it gives up.
    ElapsedBound bound(static_cast<uint32_t>(wait > 0 ? wait / 20 : 0) + 1);
    const uint32_t result =
        VCI_Receive(to.type, to.device, to.channel, noFrames ? nullptr : frames.data(), capacity, wait);
    check(result <= capacity, "VCI_Receive copies at most its capacity");
    gTotals.received += result;
    if (noFrames) {
        check(result == 0, "VCI_Receive without an array copies nothing");
        return;
    }
    for (uint32_t i = 0; i < capacity; ++i) {
        const CanFrame& frame = frames[i];
        if (i >= result) {
            check(untouchedBytes(&frame, sizeof frame), "VCI_Receive writes only the frames it copied");
            continue;
        }
        check(frame.identifier <= 0x1FFFFFFF, "a received identifier has 29 bits");
        check(frame.timestamp_flag == 1, "a received frame has its timestamp flag set");
        check(frame.remote_flag <= 1 && frame.extended_flag <= 1, "received flags are 0 or 1");
        check(frame.data_length <= 15, "a received data length has four bits");
        check(untouchedBytes(&frame.send_type, 1) && untouchedBytes(frame.reserved, sizeof frame.reserved),
              "VCI_Receive leaves the send type and reserved bytes alone");
    }
}

void callGetReceiveNum(FuzzedDataProvider& in) {
    const Target to = target(in);
    ElapsedBound bound(0);
    check(VCI_GetReceiveNum(to.type, to.device, to.channel) <= 2047, "VCI_GetReceiveNum counts at most 2047 frames");
}

void callClearBuffer(FuzzedDataProvider& in) {
    const Target to = target(in);
    ElapsedBound bound(0);
    check(VCI_ClearBuffer(to.type, to.device, to.channel) == (to.device < kDeviceCount ? 1u : 0u),
          "VCI_ClearBuffer gives 1 for every adapter");
}

void callReadErrInfo(FuzzedDataProvider& in) {
    auto info = untouchedRecords<ErrorInfo>(1);
    const bool noRecord = in.ConsumeBool() && in.ConsumeBool();
    const Target to = target(in);
    ElapsedBound bound(0);
    const uint32_t result = VCI_ReadErrInfo(to.type, to.device, to.channel, noRecord ? nullptr : info.data());
    check(result <= 1, "VCI_ReadErrInfo gives 0 or 1");
    if (result == 0)
        check(untouchedBytes(info.data(), sizeof(ErrorInfo)), "a refused VCI_ReadErrInfo writes nothing");
    else
        check((info[0].status_word & ~kDocumentedStatusBits) == 0, "the status word read holds documented bits only");
}

void callReadCanStatus(FuzzedDataProvider& in) {
    auto status = untouchedRecords<uint8_t>(16);
    const Target to = target(in);
    ElapsedBound bound(0);
    check(VCI_ReadCANStatus(to.type, to.device, to.channel, status.data()) == 1, "VCI_ReadCANStatus gives 1");
    check(untouchedBytes(status.data(), status.size()), "VCI_ReadCANStatus writes nothing");
}

void callReadBoardInfo(FuzzedDataProvider& in) {
    auto board = untouchedRecords<BoardInfo>(1);
    const uint32_t type = deviceType(in);
    const uint32_t device = deviceIndex(in);
    const bool noRecord = in.ConsumeBool() && in.ConsumeBool();
    ElapsedBound bound(0);
    const uint32_t result = VCI_ReadBoardInfo(type, device, noRecord ? nullptr : board.data());
    check(result == (device < kDeviceCount && !noRecord ? 1u : 0u), "VCI_ReadBoardInfo gives 1");
    const BoardInfo& info = board[0];
    check(untouchedBytes(info.serial_number + 12, 8) && untouchedBytes(info.caller_bytes, sizeof info.caller_bytes),
          "VCI_ReadBoardInfo leaves the caller's bytes alone");
}

void callSetReference(FuzzedDataProvider& in) {
    const uint32_t type = in.PickValueInArray<uint32_t>(
        {REF_TIMING_WORD, REF_RANGE_FILTER, REF_RANGE_FILTER_ON, REF_BUS_REPORT, in.ConsumeIntegral<uint32_t>()});
    // The data as big as the type reads: a timing word or a RangeFilter.
    const size_t size = type == REF_TIMING_WORD ? sizeof(uint32_t) : type == REF_RANGE_FILTER ? sizeof(RangeFilter) : 1;
    auto data = untouchedRecords<uint8_t>(size);
    in.ConsumeData(data.data(), size);
    const bool noData = in.ConsumeBool() && in.ConsumeBool();
    const Target to = target(in);
    ElapsedBound bound(0);
    const uint32_t result = VCI_SetReference(to.type, to.device, to.channel, type, noData ? nullptr : data.data());
    check(result <= 1, "VCI_SetReference gives 0 or 1");
}

void callGetReference(FuzzedDataProvider& in) {
    const uint32_t type =
        in.PickValueInArray<uint32_t>({REF_BUS_REPORT, REF_BUS_REPORT, in.ConsumeIntegral<uint32_t>()});
    auto report = untouchedRecords<uint16_t>(1);
    const bool noData = in.ConsumeBool() && in.ConsumeBool();
    const Target to = target(in);
    ElapsedBound bound(0);
    const uint32_t result = VCI_GetReference(to.type, to.device, to.channel, type, noData ? nullptr : report.data());
    check(result <= 1, "VCI_GetReference gives 0 or 1");
    if (untouchedBytes(report.data(), sizeof(uint16_t))) return;
    check(result == 1 && type == REF_BUS_REPORT, "only a bus report that succeeds is written");
    check(BUS_REPORT_LOAD(report[0]) <= 100, "the bus load is at most 100 percent");
    check((report[0] & 0xFF &
           ~(BUS_REPORT_BUS_STATE | BUS_REPORT_STATUS_02 | BUS_REPORT_STATUS_01 | BUS_REPORT_STATUS_80)) == 0,
          "the bus report's state byte holds documented bits only");
}

// Records for the fake adapters to upload: raw bytes, or well-formed frames
// and answers with random contents.
void queueUpload(FuzzedDataProvider& in) {
    const uint32_t link = in.ConsumeIntegralInRange<uint32_t>(0, 3);
    const size_t records = in.ConsumeIntegralInRange<size_t>(1, 300);
    for (size_t r = 0; r < records && in.remaining_bytes() > 0; ++r) {
        if (in.ConsumeBool()) {
            virtualPlatform().queueUpload(link, in.ConsumeBytes<uint8_t>(16));
            continue;
        }
        const uint32_t code = in.PickValueInArray<uint32_t>(
            {0x123, 0x20000000u | 0x1ABCDEF, testing::RSP_INFO_LOW, testing::RSP_INFO_HIGH, testing::RSP_PRESENCE,
             testing::RSP_BUS_ERROR, testing::RSP_ERROR_DETAIL, testing::RSP_LOST_DETAIL, testing::RSP_TIME_SYNC,
             in.ConsumeIntegral<uint32_t>()});
        const uint8_t info = in.ConsumeIntegral<uint8_t>();
        const std::vector<uint8_t> data = in.ConsumeBytes<uint8_t>(8);
        const uint32_t channel = in.ConsumeIntegralInRange<uint32_t>(0, 1);
        virtualPlatform().queueUpload(link,
                                      velmora::testing::uploadRecord(code, info, data, channel,
                                                                     in.ConsumeIntegralInRange<uint32_t>(0, 0x1FFFFF)));
    }
}

void injectFault(FuzzedDataProvider& in) {
    ++gTotals.faults;
    const uint32_t link = in.ConsumeIntegralInRange<uint32_t>(0, 3);
    auto& fake = virtualPlatform().adapter(link);
    switch (in.ConsumeIntegralInRange<int>(0, 9)) {
    case 0:
        fake.failReads = !fake.failReads;
        break;
    case 1:
        fake.failWritesRemaining = in.ConsumeIntegralInRange<uint32_t>(0, 12);
        break;
    case 2:
        fake.attached = !fake.attached;
        break;
    case 3:
        fake.answersQueries = !fake.answersQueries;
        break;
    case 4:
        fake.answerFromQuery = in.ConsumeIntegralInRange<uint32_t>(1, 12);
        break;
    case 5:
        fake.presenceByte = in.ConsumeIntegral<uint8_t>();
        break;
    case 6:
        fake.reportedLengthOverride =
            in.PickValueInArray<uint32_t>({0, 0, 40, 4096, 4097, in.ConsumeIntegral<uint32_t>()});
        break;
    case 7:
        fake.maxReadBytes = in.ConsumeIntegralInRange<uint32_t>(0, 4096);
        break;
    case 8:
        // A read that writes what it has into the buffer and then fails.
        fake.failReadsAfterWriting = !fake.failReadsAfterWriting;
        break;
    case 9: {
        // An answer that comes late: after the open gave up, or unasked.
        const std::vector<uint8_t> presence = {0, fake.presenceByte, 0, 0, 0, 0, 0, 0};
        virtualPlatform().queueUpload(link, velmora::testing::uploadRecord(testing::RSP_PRESENCE, 0, presence, 0));
        break;
    }
    }
}

// A transfer that hangs until aborted, ended by a close or reopen from this
// thread: a poll cycle whose read hangs, or a transmit whose write hangs, runs
// on a second thread, as on the timer's or another application thread.
void hangATransfer(FuzzedDataProvider& in) {
    ++gTotals.faults;
    const uint32_t device = in.ConsumeIntegralInRange<uint32_t>(0, 3);
    const bool hangWrite = in.ConsumeBool();
    const bool reopen = in.ConsumeBool();
    auto& fake = virtualPlatform().adapter(device);
    // Every close releases an open link, and a reopen waits for the writes
    // in flight: a hung write of an adapter that answered only late ends too.
    (hangWrite ? fake.hangWrites : fake.hangReads) = 1;
    std::atomic<bool> done{false};
    std::thread other([&] {
        if (hangWrite) {
            CanFrame frame{};
            VCI_Transmit(4, device, 0, &frame, 1);
        } else {
            virtualPlatform().advanceMs(1);
        }
        done = true;
    });
    while (!done && fake.readsHanging + fake.writesHanging == 0) std::this_thread::yield();
    // A transfer that did not start (nothing polled, no write) must not hang
    // the close's or reopen's own later on.
    fake.hangReads = 0;
    fake.hangWrites = 0;
    if (reopen)
        VCI_OpenDevice(4, device, 0);
    else
        VCI_CloseDevice(4, device);
    other.join();
    check(virtualPlatform().hangs() == 0, "a close or reopen ends the transfer it waits for");
}

void checkTable() {
    bool anyPolled = false;
    for (uint32_t device = 0; device < kDeviceCount; ++device) {
        const AdapterSlot& adapter = adapterAt(device);
        anyPolled |= adapter.pollFlag.load() != 0;
        const auto& fake = virtualPlatform().adapter(device);
        check(fake.readsWhileClosed == 0, "no read on a closed link");
        check(fake.writesWhileClosed == 0, "no write on a closed link");
        check(fake.callsWhileClosed == 0, "no abort, flag setting or close on a closed link");
        check(adapter.pollFlag.load() != 0 || !fake.linkOpen, "an adapter no longer polled has its link released");
        for (const ChannelSlot& channel : adapter.channels) {
            check(channel.ring.writeIndex() < kRingSlots && channel.ring.readIndex() < kRingSlots,
                  "ring indices stay in 0..2047");
            check((channel.statusWord.load() & ~kDocumentedStatusBits) == 0, "only documented status bits are set");
            check(channel.frameCounter.load() <= kFrameCounterLimit, "a frame counter stops at 0xFFFFFF");
        }
    }
    check(lifecycle::pollTimerRunning() == anyPolled && virtualPlatform().timerRunning() == anyPolled,
          "the timer runs exactly while an adapter is polled");
}

void freshLibrary() {
    for (uint32_t device = 0; device < kDeviceCount; ++device) VCI_CloseDevice(0, device);
    virtualPlatform().reset();
    new (&gAdapterTable) AdapterTable{};
    for (uint32_t device = 0; device < kDeviceCount; ++device) new (&link::linkAt(device)) link::LinkState{};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ++gTotals.inputs;
    gTotals.bytes += size;
    freshLibrary();
    FuzzedDataProvider in(data, size);
    for (size_t op = 0; op < kMaxOperations && in.remaining_bytes() > 0; ++op) {
        const int operation = in.ConsumeIntegralInRange<int>(0, 17);
        if (operation < kExportCount) ++gTotals.calls;
        switch (operation) {
        case 0:
            callOpen(in);
            break;
        case 1:
            callClose(in);
            break;
        case 2:
            callInit(in);
            break;
        case 3:
            callStartOrReset(in, true);
            break;
        case 4:
            callStartOrReset(in, false);
            break;
        case 5:
            callTransmit(in);
            break;
        case 6:
            callReceive(in);
            break;
        case 7:
            callGetReceiveNum(in);
            break;
        case 8:
            callClearBuffer(in);
            break;
        case 9:
            callReadErrInfo(in);
            break;
        case 10:
            callReadCanStatus(in);
            break;
        case 11:
            callReadBoardInfo(in);
            break;
        case 12:
            callSetReference(in);
            break;
        case 13:
            callGetReference(in);
            break;
        case 14:
            queueUpload(in);
            break;
        case 15:
            injectFault(in);
            break;
        case 16:
            virtualPlatform().advanceMs(in.ConsumeIntegralInRange<uint32_t>(0, 1500));
            break;
        case 17:
            hangATransfer(in);
            break;
        }
        // The fake records every driver call; only the last operation's matter.
        virtualPlatform().clearCalls();
        checkTable();
    }
    for (uint32_t device = 0; device < kDeviceCount; ++device) VCI_CloseDevice(0, device);
    checkTable();
    check(!virtualPlatform().timerRunning(), "no timer runs after the last close");
    return 0;
}
