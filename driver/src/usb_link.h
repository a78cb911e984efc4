// SPDX-License-Identifier: MIT
// One adapter's link: the open device and its claimed interface, the
// bulk-in transfers kept in flight for buffered upload and the ring they
// fill, and the waited-for transfers of writes and of unbuffered reads with
// the aborts that end them.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "transfer_layer.h"
#include "upload_ring.h"

namespace velmora::usb {

// The endpoints an adapter needs, read from its descriptors.
struct AdapterEndpoints {
    uint8_t interfaceNumber;
    uint8_t bulkIn;
    uint8_t bulkOut;
    uint8_t interruptIn;
    uint16_t bulkInPacket;
};

// Picks the first interface (alternate setting 0) with a bulk-in, a bulk-out
// and an interrupt-in endpoint, the bulk-in's packets no bigger than an
// upload slot. Without one, `missing` names what the closest interface
// lacks ("bulk-in, interrupt-in"), or "an interface".
bool selectEndpoints(const DeviceDescription& description, AdapterEndpoints& endpoints, std::string& missing);

// What a link counts of its device's misbehaviour, since its open.
struct LinkCounters {
    std::atomic<uint64_t> droppedBytes{0};   // whole records the full ring had no room for
    std::atomic<uint64_t> fragmentBytes{0};  // bytes after the last whole record of a packet
    std::atomic<uint64_t> zeroLengthPackets{0};
    std::atomic<uint64_t> stalls{0};
    std::atomic<uint64_t> babbles{0};  // transfers that overflowed their buffer
    std::atomic<uint64_t> errors{0};   // other failed transfers
};

class UsbLink {
public:
    static constexpr uint32_t kUploadTransfers = 8;
    // Largest bulk-in packet a slot holds (high speed); an adapter has 64.
    static constexpr uint32_t kMaxPacket = 512;
    // The chip's driver waits a few seconds for a transfer; this one 5 s.
    static constexpr uint32_t kWriteTimeoutMs = 5000;
    static constexpr uint32_t kReadTimeoutMs = 5000;
    // A slot whose transfers fail this many times in a row is given up.
    static constexpr uint32_t kMaxConsecutiveErrors = 16;

    void bind(TransferLayer& layer, uint32_t index);

    // Control calls, serialized by the driver.
    UsbResult open(const DeviceEntry& device);
    void close();
    bool isOpen() const { return device_ != nullptr; }
    bool isGone() const { return gone_.load(std::memory_order_acquire); }
    int32_t setExclusive(bool exclusive);
    int32_t setBufferedUpload(bool enable);
    int32_t setBufferedDownload(bool enable);

    // Transfers and aborts, on any thread, alongside each other.
    int32_t write(const uint8_t* bytes, uint32_t* length);
    int32_t read(uint8_t* buffer, uint32_t* length);
    int32_t abortWrite();
    int32_t abortRead();
    int32_t abortInterrupt();

    const LinkCounters& counters() const { return counters_; }
    // Writers waiting for one of the link's write transfers to come free.
    uint32_t writersWaiting() {
        std::lock_guard<std::mutex> lock(writers_.lock);
        return writers_.waiting;
    }
    uint32_t uploadTransfersInFlight() const { return inFlight_.load(std::memory_order_acquire); }

private:
    struct UploadSlot {
        UsbLink* link = nullptr;
        Transfer* transfer = nullptr;
        bool inFlight = false;  // under submitLock_
        bool stallRetried = false;
        uint32_t consecutiveErrors = 0;
        uint8_t buffer[kMaxPacket];
    };
    // A transfer that a caller waits for: a write, or an unbuffered read.
    struct WaitedTransfer {
        UsbLink* link = nullptr;
        Transfer* transfer = nullptr;
        std::mutex lock;
        std::condition_variable changed;
        bool active = false;      // a caller owns it (under its pool's lock)
        uint64_t abortEpoch = 0;  // the pool's, as the last abort left it
        bool submitted = false;
        bool done = false;
        TransferStatus status = TransferStatus::Completed;
        uint32_t actualLength = 0;
    };
    // Transfers of one kind: writes on several threads go out side by side,
    // each on one of these; an abort ends all of them and fails the callers
    // still waiting for one.
    template <size_t N>
    struct WaitedPool {
        std::mutex lock;
        std::condition_variable changed;
        uint64_t abortEpoch = 0;  // moved on by each abort
        uint32_t waiting = 0;     // callers waiting for a free transfer
        std::array<WaitedTransfer, N> transfers;
    };
    static constexpr size_t kWriteTransfers = 4;

    static void uploadCompleted(void* owner, TransferStatus status, uint32_t actualLength);
    static void waitedCompleted(void* owner, TransferStatus status, uint32_t actualLength);
    void handleUpload(UploadSlot& slot, TransferStatus status, uint32_t actualLength);
    void storePacket(const uint8_t* bytes, uint32_t length);
    bool noteFailure(UploadSlot& slot);
    void startUpload();
    // Submits every upload slot not in flight, each with a fresh count of
    // failures; false when the device is gone. Under submitLock_.
    bool submitIdleSlots();
    void stopUpload(bool waitForIdle);
    void slotIdle(UploadSlot& slot);
    template <size_t N>
    bool waitedTransfer(WaitedPool<N>& pool, uint8_t endpoint, uint8_t* buffer, uint32_t length, uint32_t timeoutMs,
                        TransferStatus& status, uint32_t& actualLength);
    template <size_t N>
    void abortWaited(WaitedPool<N>& pool);
    template <size_t N>
    void waitUntilInactive(WaitedPool<N>& pool);
    void endWaits();
    std::vector<WaitedTransfer*> waitedTransfers();
    void markGone();
    void freeTransfers();
    void teardown();
    bool usable() const;

    TransferLayer* layer_ = nullptr;
    // Shared by every transfer and abort call for its whole run, taken
    // exclusively only to open the device and, once all is ended, to close
    // it: nothing runs on a device that is being released.
    std::shared_mutex lifetime_;
    uint32_t index_ = 0;
    std::string place_;
    Device* device_ = nullptr;
    AdapterEndpoints endpoints_{};
    bool kernelDriverDetached_ = false;
    std::atomic<bool> claimed_{false};
    std::atomic<bool> open_{false};
    std::atomic<bool> gone_{false};
    std::atomic<bool> bufferedUpload_{false};
    bool bufferedDownload_ = false;

    // Upload: the slots, whether they are to be kept in flight, and how many
    // are. The event thread holds submitLock_ only to resubmit.
    std::mutex submitLock_;
    std::condition_variable uploadIdle_;
    bool uploadRunning_ = false;
    // Set by an abort of buffered reads: the next read starts them again.
    std::atomic<bool> uploadRestart_{false};
    std::atomic<uint32_t> inFlight_{0};
    std::array<UploadSlot, kUploadTransfers> slots_;
    // Held by readers of the ring and by whoever clears it; never by a
    // write or by the event thread.
    std::mutex readerLock_;
    bool overflowing_ = false;  // event thread only: one log line per overflow
    UploadRing ring_;

    WaitedPool<kWriteTransfers> writers_;
    WaitedPool<1> readers_;
    LinkCounters counters_;
};

}  // namespace velmora::usb
