// SPDX-License-Identifier: MIT
// Fuzzes the receive engine with whatever a driver may hand out as the result
// of an upload read. Each input sets up one adapter (identity and with it the
// timestamp mode, timestamp base, acceptance filters, ring positions, frame
// counters) beside a fresh next adapter, and then scripts a series of reads
// of either, each writing more or less than it reports; after every read the
// read adapter's state must still be within its ranges and agree with what
// the read carried (never with what an earlier read, of it or the other,
// left in the shared buffer), and the other adapter's must not have changed.
// Memory errors and undefined behaviour are the sanitizers'.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "link/usb_link.h"
#include "platform/platform.h"
#include "receive/poll_cycle.h"
#include "registry/adapter_table.h"
#include "upload_input.h"

namespace {

using namespace velmora;
namespace input = velmora::fuzz::upload_input;

constexpr uint32_t kAllowedStatusBits = STATUS_ADAPTER_BITS | STATUS_RX_OVERFLOW | STATUS_LINK_FAILED;
constexpr size_t kRecordSize = 16;

void check(bool holds, const char* invariant) {
    if (holds) return;
    std::fprintf(stderr, "upload fuzzer: invariant broken: %s\n", invariant);
    std::abort();
}

// What the scripted driver answers to the next read.
struct ScriptedRead {
    bool fails = false;
    uint32_t reportedLength = 0;
    const uint8_t* bytes = nullptr;
    uint32_t byteCount = 0;
};
ScriptedRead gNextRead;
uint32_t gPolledLink = 0;
uint32_t gReadsServed = 0;

// Totals for the figures printed at exit.
struct Totals {
    uint64_t inputs = 0;
    uint64_t bytes = 0;
    uint64_t reads = 0;
    ~Totals() {
        std::fprintf(stderr, "upload fuzzer: %llu inputs, %llu bytes, %llu reads\n",
                     static_cast<unsigned long long>(inputs), static_cast<unsigned long long>(bytes),
                     static_cast<unsigned long long>(reads));
    }
};
Totals gTotals;

class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    size_t left() const { return size_ - at_; }
    const uint8_t* take(size_t count) {
        const uint8_t* start = data_ + at_;
        at_ += count;
        return start;
    }
    uint32_t le(size_t width) {
        uint32_t value = 0;
        for (size_t k = 0; k < width; ++k) value |= static_cast<uint32_t>(data_[at_ + k]) << (8 * k);
        at_ += width;
        return value;
    }
    uint64_t le64() {
        const uint64_t low = le(4);
        return low | static_cast<uint64_t>(le(4)) << 32;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// The channel of a record by its marker bits, independently of the library:
// -1 for a record that must be dropped.
int channelOfRecord(const uint8_t* record) {
    const bool valid = record[15] & 0x80;
    const bool channel0 = record[14] & 0x80;
    const bool channel1 = record[13] & 0x80;
    if (!valid || channel0 == channel1 || (record[4] & 0x80) != 0) return -1;
    return channel0 ? 0 : 1;
}

uint32_t le32(const uint8_t* at) {
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 | static_cast<uint32_t>(at[2]) << 16 |
           static_cast<uint32_t>(at[3]) << 24;
}

struct ChannelView {
    uint32_t write, read, counter, dropped, status;
    uint8_t details[4];
    bool operator==(const ChannelView&) const = default;
};

struct AdapterView {
    ChannelView channels[kChannelCount];
    uint8_t identity[16];
    uint8_t alive, present[kChannelCount];
    uint64_t base;
    bool operator==(const AdapterView&) const = default;
};

AdapterView viewOf(const AdapterSlot& adapter) {
    AdapterView view{};
    for (uint32_t c = 0; c < kChannelCount; ++c) {
        const ChannelSlot& channel = adapter.channels[c];
        view.channels[c] = {channel.ring.writeIndex(),    channel.ring.readIndex(),  channel.frameCounter.load(),
                            channel.droppedFrames.load(), channel.statusWord.load(), {}};
        for (size_t k = 0; k < 4; ++k) view.channels[c].details[k] = channel.detailBytes[k].load();
        view.present[c] = adapter.presentFlags[c].load();
    }
    for (size_t k = 0; k < 16; ++k) view.identity[k] = adapter.deviceInfo[k].load();
    view.alive = adapter.aliveFlag.load();
    view.base = adapter.timestampBase;
    return view;
}

void setUpAdapter(AdapterSlot& adapter, uint32_t device, Reader& header) {
    const uint8_t* identity = header.take(input::kIdentitySize);
    for (size_t k = 0; k < input::kIdentitySize; ++k) adapter.deviceInfo[k].store(identity[k]);
    adapter.timestampBase = header.le64();
    header.take(1);  // the device index, already read
    for (auto& channel : adapter.channels) {
        channel.acceptanceFilterFlag.store(static_cast<uint8_t>(header.le(1)));
        const uint32_t code = header.le(4);
        const uint32_t mask = header.le(4);
        // The words as VCI_InitCAN stores them.
        channel.mustBeOneBits.store(code & ~mask);
        channel.mustBeZeroBits.store(~code & ~mask);
        const uint32_t writeIndex = header.le(2);
        channel.ring.placeIndices(writeIndex, header.le(2));
        channel.frameCounter.store(header.le(4) & kFrameCounterLimit);
    }
    link::linkAt(device).linkIndex.store(device);
    link::linkAt(device).readGate.open(1);
    adapter.pollFlag.store(1);
}

// Is every new entry of the ring, in order, one of the channel's data records?
bool entriesFollowRecords(const ReceiveRing& ring, uint32_t firstSlot, uint32_t stored,
                          const std::vector<const uint8_t*>& dataRecords) {
    const auto matches = [](const RingEntry& entry, const uint8_t* record) {
        return le32(record) == entry.codeWord && record[4] == entry.infoByte &&
               std::memcmp(record + 5, entry.data, sizeof entry.data) == 0;
    };
    size_t next = 0;
    for (uint32_t k = 0; k < stored; ++k) {
        const RingEntry& entry = ring.slots[(firstSlot + k) & kRingIndexMask];
        while (next < dataRecords.size() && !matches(entry, dataRecords[next])) ++next;
        if (next == dataRecords.size()) return false;
        ++next;
    }
    return true;
}

void checkCycle(const AdapterSlot& adapter, uint32_t device, const AdapterView& before, const uint8_t* served,
                uint32_t servedLength, bool readFailed) {
    const AdapterView after = viewOf(adapter);
    if (readFailed) {
        AdapterView marked = before;
        marked.channels[0].status |= STATUS_LINK_FAILED;
        check(after == marked, "a failed read marks the link failed and changes nothing else");
        return;
    }
    std::vector<const uint8_t*> dataRecords[kChannelCount];
    uint32_t accepted[kChannelCount] = {0, 0};
    // Frames count for the open only from the adapter's answer on.
    bool answered = before.alive == 1;
    for (uint32_t offset = 0; offset + kRecordSize <= servedLength; offset += kRecordSize) {
        const uint8_t* record = served + offset;
        const int channel = channelOfRecord(record);
        if (channel < 0) continue;
        ++accepted[channel];
        if (channel == 0 && le32(record) == link::RSP_PRESENCE && record[6] != 0x00 && record[6] != 0xFF)
            answered = true;
        if ((le32(record) & link::kCodeResponseBit) == 0 && answered) dataRecords[channel].push_back(record);
    }
    check(after.alive >= before.alive, "the alive flag is never cleared");
    for (uint32_t c = 0; c < kChannelCount; ++c) {
        const ChannelView& was = before.channels[c];
        const ChannelView& now = after.channels[c];
        check(now.write < kRingSlots && now.read < kRingSlots, "ring indices stay in 0..2047");
        check(now.read == was.read, "the poll cycle leaves the read index alone");
        check(VCI_GetReceiveNum(0, device, c) <= kRingIndexMask, "a ring counts at most 2047 frames");
        check(after.present[c] >= before.present[c], "a present flag is never cleared");
        check((now.status & ~kAllowedStatusBits) == 0,
              "the poll cycle sets adapter bits, the overflow bit and the link bit only");
        check(now.counter == std::min<uint64_t>(uint64_t{was.counter} + accepted[c], kFrameCounterLimit),
              "every accepted record is counted, up to 0xFFFFFF");

        // One read yields at most 256 records, so the distance the write
        // index moved is the number of frames stored.
        const uint32_t stored = ringCount(now.write, was.write);
        const uint32_t dropped = now.dropped - was.dropped;
        check(ringCount(was.write, was.read) + stored == ringCount(now.write, now.read),
              "a stored frame adds to the waiting ones and hides none");
        check(stored + dropped <= dataRecords[c].size(), "only data records reach the ring");
        if (adapter.channels[c].acceptanceFilterFlag.load() != 1)
            check(stored + dropped == dataRecords[c].size(), "without a filter every data record is stored or dropped");
        if (dropped != 0) {
            check((now.status & STATUS_RX_OVERFLOW) != 0, "a drop sets the overflow bit");
            check(ringCount(now.write, now.read) == kRingIndexMask, "frames are dropped only by a full ring");
        }
        check(entriesFollowRecords(adapter.channels[c].ring, was.write, stored, dataRecords[c]),
              "stored entries are the channel's data records, in order");
    }
}

}  // namespace

// The platform as the poll cycle sees it: a driver whose reads follow the
// script and which must see nothing else.
namespace velmora::platform {

bool driverOpen(uint32_t) { return true; }
void driverClose(uint32_t) { check(false, "the poll cycle never closes a link"); }
int32_t driverSetExclusive(uint32_t, uint32_t) { return 1; }
int32_t driverSetBufUpload(uint32_t, uint32_t) { return 1; }
int32_t driverSetBufDownload(uint32_t, uint32_t) { return 1; }
int32_t driverWrite(uint32_t, const uint8_t*, uint32_t*) {
    check(false, "the poll cycle never writes");
    return 0;
}
int32_t driverRead(uint32_t linkIndex, uint8_t* buffer, uint32_t* length) {
    check(linkIndex == gPolledLink, "the poll cycle reads the polled adapter's link");
    check(*length == input::kDriverBufferSize, "a read offers 4096 bytes");
    ++gReadsServed;
    // A driver writes at most the room it was given, and what it has, which
    // may be more or less than it reports; a failing read may have written
    // some of it.
    const uint32_t copied = std::min(*length, gNextRead.byteCount);
    std::memcpy(buffer, gNextRead.bytes, copied);
    if (gNextRead.fails) return 0;
    *length = gNextRead.reportedLength;
    return 1;
}
int32_t driverAbortWrite(uint32_t) { return 1; }
int32_t driverAbortRead(uint32_t) { return 1; }
int32_t driverAbortInter(uint32_t) { return 1; }
bool timerStart(TimerCallback) { return true; }
void timerStop() {}
void sleepMs(uint32_t) { check(false, "the poll cycle never sleeps"); }
uint32_t tickMs() { return 0; }
void waitOnWord(const std::atomic<uint32_t>&, uint32_t, uint32_t) { check(false, "the poll cycle never waits"); }
// No reader ever waits here, so the poll cycle must not make the wake call.
void wakeWordWaiters(std::atomic<uint32_t>&) { check(false, "a wake-up call with no reader waiting"); }
void setUnloadHandler(UnloadHandler) {}
bool onTimerThread() { return false; }
void setForkHandlers(const ForkHandlers&) {}
void pausePoint(PausePoint) {}

}  // namespace velmora::platform

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ++gTotals.inputs;
    gTotals.bytes += size;
    if (size < input::kHeaderSize) return 0;
    Reader reader(data, size);
    const uint32_t device = data[input::kIdentitySize + 8] % kDeviceCount;
    const uint32_t next = (device + 1) % kDeviceCount;
    AdapterSlot& adapter = adapterAt(device);
    setUpAdapter(adapter, device, reader);
    link::linkAt(next).linkIndex.store(next);
    link::linkAt(next).readGate.open(1);
    adapterAt(next).pollFlag.store(1);

    uint8_t served[input::kDriverBufferSize];
    while (reader.left() >= 2) {
        const uint16_t word = static_cast<uint16_t>(reader.le(2));
        const bool ofNext = (word & input::kNextAdapterBit) != 0;
        gNextRead.fails = (word & input::kReadFailsBit) != 0;
        gNextRead.reportedLength = word & input::kReportedLengthMask;
        uint32_t written = gNextRead.reportedLength;
        if ((word & input::kWrittenCountBit) != 0) {
            if (reader.left() < 2) break;
            written = reader.le(2);
        }
        gNextRead.byteCount =
            static_cast<uint32_t>(std::min<size_t>({written, input::kDriverBufferSize, reader.left()}));
        gNextRead.bytes = reader.take(gNextRead.byteCount);

        // What the library may decode: the bytes the driver wrote in this
        // read, up to the length it reports, and after them nothing, though
        // the driver claims more (decoded as if zero).
        const uint32_t servedLength = std::min<uint32_t>(gNextRead.reportedLength, input::kDriverBufferSize);
        const uint32_t servedWritten = std::min(servedLength, gNextRead.byteCount);
        std::memcpy(served, gNextRead.bytes, servedWritten);
        std::memset(served + servedWritten, 0, servedLength - servedWritten);

        const uint32_t target = ofNext ? next : device;
        AdapterSlot& read = adapterAt(target);
        const AdapterView before = viewOf(read);
        const AdapterView otherBefore = viewOf(adapterAt(ofNext ? device : next));
        const uint32_t readsBefore = gReadsServed;
        gPolledLink = target;
        receive::dispatchAdapter(target);
        check(gReadsServed == readsBefore + 1, "one visit reads the adapter once");
        checkCycle(read, target, before, served, servedLength, gNextRead.fails);
        check(viewOf(adapterAt(ofNext ? device : next)) == otherBefore, "a read of one adapter leaves the other alone");
        ++gTotals.reads;
    }
    // The next input starts from freshly loaded slots.
    new (&adapter) AdapterSlot{};
    new (&adapterAt(next)) AdapterSlot{};
    return 0;
}
