// SPDX-License-Identifier: MIT
// Fuzzes the USB driver's completion handling over the tests' scripted
// transfer layer. Each input sets the bulk-in endpoint's packet size from
// the descriptors and then scripts completions of the link's transfers
// (any of those in flight, any status, any length, lengths over-reported),
// buffered reads of any size, aborts, writes completed or aborted, the
// upload and the claim switched off and on, unplug, replug and reopen.
// The records a completion carries are numbered, so that every read can be
// checked: whole records only, each intact, in order, none from a transfer
// that failed; and at the end of each open every record of a good packet
// was handed out or counted dropped, with the link's counters as the
// completions say. Memory errors and undefined behaviour are the
// sanitizers'.
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "driver_log.h"
#include "fake_transfer_layer.h"
#include "usb_driver.h"

namespace velmora::usb {

namespace {
uint64_t gLogLines = 0;
}  // namespace

// The driver's log, counted instead of written: a run logs thousands of lines.
void logLine(const char*, ...) { ++gLogLines; }

}  // namespace velmora::usb

namespace {

using namespace velmora::usb;
using velmora::usb::testing::FakeTransferLayer;
using velmora::usb::testing::kBulkIn;
using velmora::usb::testing::kBulkOut;

void check(bool holds, const char* invariant) {
    if (holds) return;
    std::fprintf(stderr, "driver fuzzer: invariant broken: %s\n", invariant);
    std::abort();
}

// A record's last byte: one of a packet that completed, or one the driver
// must never hand out (the buffer of a transfer that failed).
constexpr uint8_t kGoodRecord = 0xA5;
constexpr uint8_t kBadRecord = 0x5A;

struct Totals {
    uint64_t inputs = 0, completions = 0, records = 0, reads = 0, writes = 0, opens = 0;
    ~Totals() {
        std::fprintf(stderr,
                     "driver fuzzer: %llu inputs, %llu completions, %llu records handed out, %llu reads, "
                     "%llu writes, %llu opens, %llu log lines\n",
                     static_cast<unsigned long long>(inputs), static_cast<unsigned long long>(completions),
                     static_cast<unsigned long long>(records), static_cast<unsigned long long>(reads),
                     static_cast<unsigned long long>(writes), static_cast<unsigned long long>(opens),
                     static_cast<unsigned long long>(velmora::usb::gLogLines));
    }
};
Totals gTotals;

class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    uint16_t word() { return uint16_t(byte() | byte() << 8); }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// What one open of the link should have counted, from the completions the
// fuzzer delivered.
struct Expected {
    uint64_t goodRecords = 0, fragmentBytes = 0, zeroLengthPackets = 0, stalls = 0, babbles = 0, errors = 0;
};

class Session {
public:
    // An adapter whose bulk-in endpoint's descriptor gives `packet` (the
    // whole 16-bit field, reserved bits and all).
    explicit Session(uint16_t packet) {
        layer_.addDevice(1, {1});
        layer_.device(0).description = velmora::usb::testing::adapterDescription(packet);
    }

    // Opens link 0 as the library does; false when the driver refuses it.
    bool open() {
        if (!driver_.open(0)) return false;
        ++gTotals.opens;
        const UsbLink& link = driver_.link(0);
        check(driver_.setBufferedUpload(0, 1) == 1 && driver_.setBufferedDownload(0, 1) == 1 &&
                  driver_.setExclusive(0, 1) == 1,
              "an open link takes the library's settings");
        expected_ = Expected{};
        const LinkCounters& counters = link.counters();
        for (const std::atomic<uint64_t>* counter :
             {&counters.droppedBytes, &counters.fragmentBytes, &counters.zeroLengthPackets, &counters.stalls,
              &counters.babbles, &counters.errors})
            check(*counter == 0, "an open counts from zero");
        checkSubmissions();
        // The packet size the driver took from the descriptor.
        packet_ = layer_.submissions(kBulkIn).back().length;
        check(link.uploadTransfersInFlight() <= UsbLink::kUploadTransfers, "at most the upload transfers in flight");
        return true;
    }

    void run(Input& input) {
        while (!input.empty()) {
            switch (input.byte() % 10) {
            case 0:
            case 1:
            case 2:
                completeUpload(input);
                break;
            case 3:
            case 4:
                read(input.word() % 4097);
                break;
            case 5:
                driver_.abortRead(0);
                break;
            case 6:
                write(input);
                break;
            case 7:
                // Switching off drops what the ring holds: it is read first.
                drain();
                switchOffAndOn(input.byte());
                break;
            case 8:
                layer_.unplug(0);
                break;
            default:
                if (!reopen(input.byte() & 1)) return;
                break;
            }
            layer_.settle();
            checkSubmissions();
            check(driver_.link(0).uploadTransfersInFlight() <= UsbLink::kUploadTransfers,
                  "at most the upload transfers in flight");
        }
        endOfOpen();
    }

private:
    std::vector<uint8_t> records(uint32_t count, uint8_t kind) {
        std::vector<uint8_t> bytes;
        for (uint32_t k = 0; k < count; ++k) {
            const uint32_t number = nextRecord_++;
            for (uint32_t i = 0; i < 15; ++i) bytes.push_back(uint8_t(number >> (8 * (i % 4))) ^ uint8_t(i * 29));
            bytes.push_back(kind);
        }
        return bytes;
    }

    void completeUpload(Input& input) {
        const size_t later = input.byte();
        const uint8_t kind = input.byte() % 8;
        const uint32_t length = input.word() % (packet_ + 1u);
        const uint32_t whole = length / kRecordBytes;
        // 0..6: the statuses; 7: a completion that claims more than a packet.
        static constexpr TransferStatus kStatuses[] = {
            TransferStatus::Completed, TransferStatus::TimedOut, TransferStatus::Cancelled, TransferStatus::Stall,
            TransferStatus::NoDevice,  TransferStatus::Overflow, TransferStatus::Error,     TransferStatus::Completed};
        const TransferStatus status = kStatuses[kind];
        const bool good = kind == 0;
        std::vector<uint8_t> bytes = records(whole + 1, good ? kGoodRecord : kBadRecord);
        bytes.resize(length);
        const uint32_t reported = kind == 7 ? packet_ + 1 + (length % 512) : length;
        if (!layer_.complete(kBulkIn, status, bytes, reported, later)) return;
        ++gTotals.completions;
        if (good) {
            expected_.goodRecords += whole;
            expected_.fragmentBytes += length % kRecordBytes;
            expected_.zeroLengthPackets += length == 0;
        }
        expected_.stalls += status == TransferStatus::Stall;
        expected_.babbles += status == TransferStatus::Overflow || kind == 7;
        expected_.errors += status == TransferStatus::TimedOut || status == TransferStatus::Error;
    }

    // One buffered read of `capacity` bytes; returns the bytes handed out.
    uint32_t read(uint32_t capacity) {
        std::vector<uint8_t> buffer(capacity + 1, 0xCC);
        uint32_t length = capacity;
        const int32_t result = driver_.read(0, buffer.data(), &length);
        ++gTotals.reads;
        if (result != 1) return 0;
        check(length <= capacity && length % kRecordBytes == 0, "reads hand out whole records that fit");
        check(buffer[capacity] == 0xCC, "reads write nothing past the length given");
        for (uint32_t at = 0; at < length; at += kRecordBytes) {
            const uint8_t* record = buffer.data() + at;
            check(record[15] == kGoodRecord, "no record of a failed transfer is handed out");
            const uint32_t number = uint32_t(record[0] ^ 0) | uint32_t(record[1] ^ 29) << 8 |
                                    uint32_t(record[2] ^ 58) << 16 | uint32_t(record[3] ^ 87) << 24;
            for (uint32_t i = 0; i < 15; ++i)
                check(record[i] == (uint8_t(number >> (8 * (i % 4))) ^ uint8_t(i * 29)), "records arrive intact");
            check(!handedOut_ || number > lastHandedOut_, "records arrive in order, each once");
            handedOut_ = true;
            lastHandedOut_ = number;
        }
        handedOutRecords_ += length / kRecordBytes;
        gTotals.records += length / kRecordBytes;
        return length;
    }

    // A write on a thread of its own, ended by the completions the input
    // gives (a stall is retried once) or by an abort.
    void write(Input& input) {
        std::vector<uint8_t> packet(1 + input.byte() % 64, 0x81);
        uint32_t length = uint32_t(packet.size());
        std::atomic<bool> done{false};
        int32_t result = -1;
        std::thread writer([&] {
            result = driver_.write(0, packet.data(), &length);
            done = true;
        });
        ++gTotals.writes;
        bool whole = false;
        for (int attempt = 0; attempt < 2; ++attempt) {
            while (!done && !layer_.waitInFlight(kBulkOut, 1, 5)) {}
            if (done) break;
            const uint8_t kind = input.byte() % 5;
            if (kind == 4) {
                driver_.abortWrite(0);
                break;
            }
            static constexpr TransferStatus kStatuses[] = {TransferStatus::Completed, TransferStatus::Stall,
                                                           TransferStatus::Error, TransferStatus::Cancelled};
            const TransferStatus status = kStatuses[kind];
            const uint32_t reported = input.byte() % (packet.size() + 2);
            layer_.complete(kBulkOut, status, {}, reported);
            if (status == TransferStatus::Stall && attempt == 0) {
                ++expected_.stalls;
                continue;
            }
            whole = status == TransferStatus::Completed && reported >= packet.size();
            break;
        }
        writer.join();
        // Whatever ended it, a write says 1 only for a packet that went out whole.
        check(result == 0 || result == 1, "a write answers 0 or 1");
        check(result == 0 || whole, "a write succeeds only when its transfer completed whole");
    }

    void switchOffAndOn(uint8_t which) {
        // A link whose device is gone refuses both (its transfers end at close).
        if (which & 1) {
            if (driver_.setBufferedUpload(0, 0) == 1)
                check(driver_.link(0).uploadTransfersInFlight() == 0, "no upload transfer outlives buffered upload");
            driver_.setBufferedUpload(0, 1);
        } else {
            if (driver_.setExclusive(0, 0) == 1)
                check(driver_.link(0).uploadTransfersInFlight() == 0, "no transfer stays on a released interface");
            driver_.setExclusive(0, 1);
        }
    }

    void drain() {
        for (int reads = 0; reads < 5000 && read(4096) > 0; ++reads) {}
    }

    // The open's end: everything read that can be, then the books balanced.
    void endOfOpen() {
        drain();
        const LinkCounters& counters = driver_.link(0).counters();
        check(counters.droppedBytes % kRecordBytes == 0, "only whole records are dropped");
        check(handedOutRecords_ + counters.droppedBytes / kRecordBytes == expected_.goodRecords,
              "every record of a good packet is handed out or counted dropped");
        check(counters.fragmentBytes == expected_.fragmentBytes, "partial records are counted");
        check(counters.zeroLengthPackets == expected_.zeroLengthPackets, "zero-length packets are counted");
        check(counters.stalls == expected_.stalls, "stalls are counted");
        check(counters.babbles == expected_.babbles, "babble is counted");
        check(counters.errors == expected_.errors, "failed transfers are counted");
        handedOutRecords_ = 0;
    }

    bool reopen(bool replug) {
        endOfOpen();
        if (replug) {
            layer_.unplug(0);
            layer_.settle();
            layer_.replug(0);
            // Unseen when nothing was in flight: the library's close, then.
            if (!driver_.link(0).isGone()) driver_.close(0);
        } else {
            driver_.close(0);
            check(layer_.transfersAllocated() == 0 && !layer_.eventsRunning(), "a close leaves nothing behind");
        }
        return open();
    }

    // Every bulk-in transfer fits the buffer it is given.
    void checkSubmissions() {
        const std::vector<FakeTransferLayer::Submission> submissions = layer_.submissions(kBulkIn);
        for (size_t k = checkedSubmissions_; k < submissions.size(); ++k)
            check(submissions[k].length <= UsbLink::kMaxPacket, "no transfer asks for more than its buffer holds");
        checkedSubmissions_ = submissions.size();
    }

    uint32_t packet_ = 0;
    FakeTransferLayer layer_;
    UsbDriver driver_{layer_};
    Expected expected_;
    uint32_t nextRecord_ = 0;
    uint64_t handedOutRecords_ = 0;
    bool handedOut_ = false;
    uint32_t lastHandedOut_ = 0;
    size_t checkedSubmissions_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    unsetenv("VELMORA_USB_IDS");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ++gTotals.inputs;
    Input input(data, size);
    // Sixteen links with their rings: too big for the stack.
    const std::unique_ptr<Session> session = std::make_unique<Session>(input.word());
    if (session->open()) session->run(input);
    return 0;
}
