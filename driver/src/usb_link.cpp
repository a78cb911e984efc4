// SPDX-License-Identifier: MIT
// A link's life: open and claim, buffered upload into the ring, waited-for
// writes and reads, aborts, a device that vanishes, close and release.
#include "usb_link.h"

#include <algorithm>
#include <cstdio>

#include "device_ids.h"
#include "driver_log.h"

namespace velmora::usb {

namespace {

// Runs one USB adapter on a transfer layer: open picks endpoints from the descriptors, claims the
// interface and allocates transfers, and close undoes that. Buffered upload keeps bulk-in slots
// circulating: a completion passes through handleUpload into the ring and is submitted again,
// while read pops from the ring. Writes and unbuffered reads instead take a transfer from a pool
// in waitedTransfer and block until it completes or is aborted. These calls hold lifetime_ shared,
// so close can wait for them by taking it exclusively. Further locks nest in one order:
// readerLock_ before submitLock_, and a pool's lock before that of one of its transfers.
struct EndpointNeed {
    const char* name;
    EndpointKind kind;
    bool in;
};
// The order is relied on: selectEndpoints reads found[0] as bulk-in, found[1] as bulk-out and
// found[2] as interrupt-in.
constexpr EndpointNeed kNeeds[] = {
    {"bulk-in", EndpointKind::Bulk, true},
    {"bulk-out", EndpointKind::Bulk, false},
    {"interrupt-in", EndpointKind::Interrupt, true},
};

// Keeps bits 0 to 10 of the descriptor's packet size field, so 0x0A00 becomes 0x0200, or 512
// bytes.
constexpr uint16_t kPacketSizeBits = 0x07FF;

// Takes the first match in descriptor order; a second endpoint of the same kind and direction is
// ignored. The result points into the interface and is valid as long as that description lives.
const EndpointDescription* findEndpoint(const InterfaceDescription& interface, const EndpointNeed& need) {
    for (const EndpointDescription& endpoint : interface.endpoints) {
        if (endpoint.kind == need.kind && ((endpoint.address & kEndpointIn) != 0) == need.in) return &endpoint;
    }
    return nullptr;
}

// Relaxed stores are enough, because open calls this before it sets open_, which publishes the
// link to other threads.
void resetCounters(LinkCounters& counters) {
    for (std::atomic<uint64_t>* counter : {&counters.droppedBytes, &counters.fragmentBytes, &counters.zeroLengthPackets,
                                           &counters.stalls, &counters.babbles, &counters.errors})
        counter->store(0, std::memory_order_relaxed);
}

}  // namespace

bool selectEndpoints(const DeviceDescription& description, AdapterEndpoints& endpoints, std::string& missing) {
    missing = "an interface";
    // One more than the number of needs, so that the first interface examined replaces the initial
    // text even when it lacks all three endpoints.
    size_t fewestMissing = std::size(kNeeds) + 1;
    for (const InterfaceDescription& interface : description.interfaces) {
        if (interface.alternate != 0) continue;
        const EndpointDescription* found[std::size(kNeeds)];
        std::string lacking;
        size_t lackingCount = 0;
        // The lookup goes on after a miss so that the text lists everything absent: an interface
        // with just a bulk-out endpoint gives "bulk-in, interrupt-in".
        for (size_t need = 0; need < std::size(kNeeds); ++need) {
            found[need] = findEndpoint(interface, kNeeds[need]);
            if (found[need]) continue;
            lacking += lackingCount++ ? ", " : "";
            lacking += kNeeds[need].name;
        }
        if (lackingCount == 0) {
            // Bits 11 and 12 are no part of a bulk endpoint's packet size;
            // a packet must fit the upload slot it is read into.
            const uint16_t packet = found[0]->maxPacket & kPacketSizeBits;
            if (packet > 0 && packet <= UsbLink::kMaxPacket) {
                endpoints = {interface.number, found[0]->address, found[1]->address, found[2]->address, packet};
                return true;
            }
            // The endpoints are there but the packet size is 0 or exceeds a slot, which counts as
            // one lack. The search goes on with the next interface.
            lacking = "bulk-in packet size of 1 to " + std::to_string(UsbLink::kMaxPacket) + " bytes";
            lackingCount = 1;
        }
        // Strictly fewer, so of two equally close interfaces the first is the one reported.
        if (lackingCount < fewestMissing) {
            fewestMissing = lackingCount;
            missing = lacking;
        }
    }
    return false;
}

// Must run before open, which calls through layer_. The back pointers let the static completion
// callbacks, which are handed just a slot or a waited transfer, find their link.
void UsbLink::bind(TransferLayer& layer, uint32_t index) {
    layer_ = &layer;
    index_ = index;
    for (WaitedTransfer& waited : writers_.transfers) waited.link = this;
    readers_.transfers[0].link = this;
    for (UploadSlot& slot : slots_) slot.link = this;
}

UsbResult UsbLink::open(const DeviceEntry& device) {
    // Held to the end of the open, so a transfer or abort call on another thread runs before or
    // after it and not on a half-opened link.
    std::unique_lock<std::shared_mutex> life(lifetime_);
    char ids[16];
    std::snprintf(ids, sizeof ids, "%04x:%04x", device.vendor, device.product);
    place_ = describePlace(device) + ", " + ids;
    const UsbResult opened = layer_->open(device.id, device_);
    if (opened != UsbResult::Ok) {
        // isOpen and close go by device_, so it has to be null after a failed open, whatever the
        // layer left in it.
        device_ = nullptr;
        // Lack of permission is for the caller to explain: it knows the rule.
        if (opened != UsbResult::Access) logLine("link %u (%s): the device does not open", index_, place_.c_str());
        return opened;
    }
    DeviceDescription description;
    std::string missing;
    UsbResult result = layer_->describe(device_, description);
    if (result != UsbResult::Ok) {
        logLine("link %u (%s): its descriptors cannot be read", index_, place_.c_str());
    } else if (!selectEndpoints(description, endpoints_, missing)) {
        logLine("link %u (%s): refused, its descriptors have no %s", index_, place_.c_str(), missing.c_str());
        result = UsbResult::NotFound;
    }
    // The claim cannot succeed while a kernel driver holds the interface, so that driver goes
    // first. kernelDriverDetached_ remembers that teardown must attach it again.
    if (result == UsbResult::Ok && layer_->kernelDriverActive(device_, endpoints_.interfaceNumber)) {
        result = layer_->detachKernelDriver(device_, endpoints_.interfaceNumber);
        kernelDriverDetached_ = result == UsbResult::Ok;
        if (!kernelDriverDetached_)
            logLine("link %u (%s): the kernel driver bound to it cannot be detached", index_, place_.c_str());
    }
    if (result == UsbResult::Ok) {
        result = layer_->claim(device_, endpoints_.interfaceNumber);
        claimed_ = result == UsbResult::Ok;
        if (result == UsbResult::Busy)
            logLine("link %u (%s): in use, its interface is claimed by another program", index_, place_.c_str());
        else if (!claimed_.load())
            logLine("link %u (%s): its interface cannot be claimed", index_, place_.c_str());
    }
    if (result == UsbResult::Ok) {
        // Allocation is not cut short at the first failure: the outcome is judged once every
        // transfer has been tried, and teardown frees those that exist.
        for (UploadSlot& slot : slots_) slot.transfer = layer_->allocateTransfer(device_, uploadCompleted, &slot);
        bool allocated = std::all_of(slots_.begin(), slots_.end(), [](const UploadSlot& s) { return s.transfer; });
        for (WaitedTransfer* waited : waitedTransfers()) {
            waited->transfer = layer_->allocateTransfer(device_, waitedCompleted, waited);
            allocated = allocated && waited->transfer;
        }
        if (!allocated) result = UsbResult::Other;
    }
    // The common exit for failures after the device was opened. teardown goes by claimed_,
    // kernelDriverDetached_ and the transfer pointers, so it undoes just the steps that were
    // reached.
    if (result != UsbResult::Ok) {
        teardown();
        return result;
    }
    resetCounters(counters_);
    gone_.store(false, std::memory_order_release);
    bufferedUpload_.store(false, std::memory_order_release);
    bufferedDownload_ = false;
    // Set last and with release order: a thread that sees it true in usable also sees the
    // endpoints, transfers and flags written above.
    open_.store(true, std::memory_order_release);
    return UsbResult::Ok;
}

void UsbLink::close() {
    // Null after a failed open or an earlier close, which makes a repeated close harmless.
    if (!device_) return;
    // Cleared first, so that new callers are turned away while the running ones are ended. Taking
    // lifetime_ before the cancellations would make close sit behind a blocked read or write,
    // which holds it shared for up to its 5 s time-out.
    open_.store(false, std::memory_order_release);
    stopUpload(true);
    endWaits();
    {
        std::unique_lock<std::shared_mutex> life(lifetime_);
        teardown();
    }
    bufferedUpload_.store(false, std::memory_order_release);
    uploadRestart_.store(false, std::memory_order_release);
    const uint64_t dropped = counters_.droppedBytes.load(std::memory_order_relaxed);
    const uint64_t fragments = counters_.fragmentBytes.load(std::memory_order_relaxed);
    if (dropped || fragments)
        logLine(
            "link %u (%s): closed; %llu received bytes dropped by a full upload ring, %llu bytes of partial records",
            index_, place_.c_str(), static_cast<unsigned long long>(dropped),
            static_cast<unsigned long long>(fragments));
}

// Needs lifetime_ held exclusively. It goes backwards through open: the interface is released
// before the kernel driver is attached, since the two cannot hold it together, and the transfers
// are freed before the device handle they were allocated on is closed.
void UsbLink::teardown() {
    if (claimed_) layer_->release(device_, endpoints_.interfaceNumber);
    claimed_ = false;
    if (kernelDriverDetached_ && layer_->attachKernelDriver(device_, endpoints_.interfaceNumber) != UsbResult::Ok)
        logLine("link %u (%s): its kernel driver could not be attached again", index_, place_.c_str());
    kernelDriverDetached_ = false;
    freeTransfers();
    layer_->close(device_);
    device_ = nullptr;
}

// Copes with a partly allocated set by skipping null pointers, and nulls what it frees so that a
// later open or teardown starts from a known state.
void UsbLink::freeTransfers() {
    for (UploadSlot& slot : slots_) {
        if (slot.transfer) layer_->freeTransfer(slot.transfer);
        slot.transfer = nullptr;
    }
    for (WaitedTransfer* waited : waitedTransfers()) {
        if (waited->transfer) layer_->freeTransfer(waited->transfer);
        waited->transfer = nullptr;
    }
}

// Whether a new transfer may be started. Buffered reads check open_ alone at first, so that bytes
// already in the ring can still be fetched from a device that is gone.
bool UsbLink::usable() const {
    return open_.load(std::memory_order_acquire) && !gone_.load(std::memory_order_acquire) &&
           claimed_.load(std::memory_order_acquire);
}

int32_t UsbLink::setExclusive(bool exclusive) {
    if (!device_ || isGone()) return 0;
    // A repeated request succeeds without touching the device, which also keeps an interface from
    // being claimed twice.
    if (exclusive == claimed_.load()) return 1;
    if (!exclusive) {
        // Nothing may be in flight on an interface that is given up.
        stopUpload(true);
        endWaits();
        layer_->release(device_, endpoints_.interfaceNumber);
        claimed_ = false;
        return 1;
    }
    claimed_ = layer_->claim(device_, endpoints_.interfaceNumber) == UsbResult::Ok;
    // bufferedUpload_ outlasts the loss of the claim, so an upload that was enabled before, or
    // while the interface was not held, starts here.
    if (claimed_.load() && bufferedUpload_.load(std::memory_order_acquire)) startUpload();
    return claimed_.load() ? 1 : 0;
}

int32_t UsbLink::setBufferedUpload(bool enable) {
    if (!device_ || isGone()) return 0;
    if (enable) {
        bufferedUpload_.store(true, std::memory_order_release);
        // Without the claim the wish is merely recorded, and setExclusive starts the transfers
        // once the interface is held.
        if (claimed_.load()) startUpload();
    } else {
        // The slots must be idle before the flag drops. From then on read submits its own
        // transfers to the same bulk-in endpoint, and slots still in flight would take packets
        // meant for them.
        stopUpload(true);
        bufferedUpload_.store(false, std::memory_order_release);
        uploadRestart_.store(false, std::memory_order_release);
    }
    return 1;
}

int32_t UsbLink::setBufferedDownload(bool enable) {
    // Writes go out as one transfer each, buffered or not; the flag is kept.
    if (!device_ || isGone()) return 0;
    bufferedDownload_ = enable;
    return 1;
}

// ---- buffered upload

void UsbLink::startUpload() {
    bool present = true;
    {
        // Keeps readers from popping while the ring is cleared. It is taken before submitLock_, as
        // in read; the opposite order could deadlock the two.
        std::lock_guard<std::mutex> reading(readerLock_);
        std::lock_guard<std::mutex> lock(submitLock_);
        uploadRestart_.store(false, std::memory_order_release);
        // Cleared just when no slot can be adding to the ring. A call while the upload is running
        // keeps the received bytes and merely refills idle slots.
        if (!uploadRunning_ && inFlight_.load(std::memory_order_relaxed) == 0) ring_.clear();
        uploadRunning_ = true;
        present = submitIdleSlots();
    }
    // Called after both locks are released, because markGone takes the pools' locks.
    if (!present) markGone();
}

bool UsbLink::submitIdleSlots() {
    for (UploadSlot& slot : slots_) {
        if (slot.inFlight) continue;
        // An idle slot has no completion pending, so the event thread is not using these fields
        // now.
        slot.stallRetried = false;
        slot.consecutiveErrors = 0;
        const UsbResult submitted =
            layer_->submitBulk(slot.transfer, endpoints_.bulkIn, slot.buffer, endpoints_.bulkInPacket, 0);
        if (submitted == UsbResult::NoDevice) return false;
        // Any other failure leaves this slot idle until a later start or restart tries it again.
        // Should none get in flight, a buffered read fails once the ring is empty.
        if (submitted != UsbResult::Ok) continue;
        // A completion may arrive before this line runs, but it needs submitLock_ to go on, so the
        // slot is counted in before slotIdle can count it out.
        slot.inFlight = true;
        inFlight_.fetch_add(1, std::memory_order_acq_rel);
    }
    return true;
}

void UsbLink::stopUpload(bool waitForIdle) {
    std::unique_lock<std::mutex> lock(submitLock_);
    // Cleared before the cancellations and under the lock, so that a completion arriving
    // afterwards retires its slot instead of submitting it again.
    uploadRunning_ = false;
    for (UploadSlot& slot : slots_) {
        if (slot.inFlight) layer_->cancel(slot.transfer);
    }
    // The wait gives up submitLock_, which the completions need to retire their slots. The thread
    // that delivers completions must not wait here, or the count could not reach zero.
    if (waitForIdle) uploadIdle_.wait(lock, [this] { return inFlight_.load(std::memory_order_acquire) == 0; });
}

void UsbLink::uploadCompleted(void* owner, TransferStatus status, uint32_t actualLength) {
    UploadSlot& slot = *static_cast<UploadSlot*>(owner);
    slot.link->handleUpload(slot, status, actualLength);
}

bool UsbLink::noteFailure(UploadSlot& slot) {
    // With a limit of 16, failures 1 to 15 return true and the 16th returns false. A good packet
    // sets the count back to 0.
    if (++slot.consecutiveErrors < kMaxConsecutiveErrors) return true;
    logLine("link %u (%s): upload transfers keep failing; one of them is given up", index_, place_.c_str());
    return false;
}

// Runs on the event thread. The slot stays marked in flight throughout, so submitIdleSlots leaves
// it alone and its buffer and failure fields can be used before the lock is taken. The packet is
// stored before the buffer is submitted again, as the next transfer overwrites it.
void UsbLink::handleUpload(UploadSlot& slot, TransferStatus status, uint32_t actualLength) {
    bool resubmit = true;
    switch (status) {
    case TransferStatus::Completed:
        if (actualLength > endpoints_.bulkInPacket) {
            // More than was asked for is no packet to trust.
            counters_.babbles.fetch_add(1, std::memory_order_relaxed);
            resubmit = noteFailure(slot);
            break;
        }
        slot.stallRetried = false;
        slot.consecutiveErrors = 0;
        storePacket(slot.buffer, actualLength);
        break;
    case TransferStatus::Stall:
        counters_.stalls.fetch_add(1, std::memory_order_relaxed);
        // Cleared and tried once more; a second stall in a row gives up.
        resubmit = !slot.stallRetried;
        // Reset by a good packet or a fresh start, not by other failures: a stall, a time-out and
        // another stall also retire the slot.
        slot.stallRetried = true;
        if (resubmit)
            layer_->clearHalt(device_, endpoints_.bulkIn);
        else
            logLine("link %u (%s): the bulk-in endpoint stalls again after a clear", index_, place_.c_str());
        break;
    case TransferStatus::Overflow:
        counters_.babbles.fetch_add(1, std::memory_order_relaxed);
        resubmit = noteFailure(slot);
        break;
    case TransferStatus::TimedOut:
    case TransferStatus::Error:
        counters_.errors.fetch_add(1, std::memory_order_relaxed);
        resubmit = noteFailure(slot);
        break;
    case TransferStatus::NoDevice:
        markGone();
        resubmit = false;
        break;
    // resubmit stays true, leaving the decision to uploadRunning_. After a stop the slot goes
    // idle; if a read has restarted the upload before this cancellation arrived, the slot goes
    // straight back into flight.
    case TransferStatus::Cancelled:
        break;
    }
    // Testing uploadRunning_ and submitting under one lock leaves stopUpload two cases: it finds
    // the new transfer and cancels it, or this code finds the upload stopped.
    std::unique_lock<std::mutex> lock(submitLock_);
    if (resubmit && uploadRunning_ && !isGone()) {
        const UsbResult submitted =
            layer_->submitBulk(slot.transfer, endpoints_.bulkIn, slot.buffer, endpoints_.bulkInPacket, 0);
        if (submitted == UsbResult::Ok) return;
        if (submitted == UsbResult::NoDevice) {
            // markGone takes the pools' locks, and submitLock_ is not held across those.
            lock.unlock();
            markGone();
            lock.lock();
        }
    }
    slotIdle(slot);
}

void UsbLink::slotIdle(UploadSlot& slot) {
    slot.inFlight = false;
    // fetch_sub returns the count before the subtraction, so 1 means the last slot has just gone
    // idle. The caller holds submitLock_, so a waiter in stopUpload cannot miss the wake-up.
    if (inFlight_.fetch_sub(1, std::memory_order_acq_rel) == 1) uploadIdle_.notify_all();
}

void UsbLink::storePacket(const uint8_t* bytes, uint32_t length) {
    if (length == 0) {
        counters_.zeroLengthPackets.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // Rounds down to whole records. If a record were 4 bytes, a packet of 62 would give 60 to
    // store and 2 counted as a fragment; the tail is not joined to the next packet.
    const uint32_t whole = length - length % kRecordBytes;
    if (whole != length) counters_.fragmentBytes.fetch_add(length - whole, std::memory_order_relaxed);
    const uint32_t stored = ring_.push(bytes, whole);
    // A packet that fits completely ends the overflow, so the next one is logged again.
    if (stored == whole) {
        overflowing_ = false;
        return;
    }
    counters_.droppedBytes.fetch_add(whole - stored, std::memory_order_relaxed);
    if (!overflowing_)
        logLine("link %u (%s): upload ring full, received records dropped (the reader fell behind)", index_,
                place_.c_str());
    overflowing_ = true;
}

// ---- waited-for transfers

void UsbLink::waitedCompleted(void* owner, TransferStatus status, uint32_t actualLength) {
    WaitedTransfer& waited = *static_cast<WaitedTransfer*>(owner);
    // Done before waited.lock is taken: markGone locks the pools, and abortWaited locks a pool
    // first and its transfers second.
    if (status == TransferStatus::NoDevice) waited.link->markGone();
    std::lock_guard<std::mutex> lock(waited.lock);
    waited.status = status;
    waited.actualLength = actualLength;
    waited.done = true;
    waited.changed.notify_all();
}

// Claims a free transfer, submits it and blocks until it completes, trying once more after a
// stall. False means nothing was submitted and the outputs say nothing about a transfer; true
// means status holds the outcome, which may still be a failure.
template <size_t N>
bool UsbLink::waitedTransfer(WaitedPool<N>& pool, uint8_t endpoint, uint8_t* buffer, uint32_t length,
                             uint32_t timeoutMs, TransferStatus& status, uint32_t& actualLength) {
    WaitedTransfer* waited = nullptr;
    uint64_t epoch = 0;
    {
        std::unique_lock<std::mutex> claiming(pool.lock);
        // An abort fails the callers waiting for a transfer too.
        epoch = pool.abortEpoch;
        auto freeOne = [&]() -> WaitedTransfer* {
            for (WaitedTransfer& candidate : pool.transfers) {
                if (!candidate.active) return &candidate;
            }
            return nullptr;
        };
        ++pool.waiting;
        // Three things end the wait: a free transfer, an abort or an unusable link. If the epoch
        // was 3 on entry and an abort makes it 4, this caller fails even when a transfer has come
        // free.
        pool.changed.wait(claiming, [&] { return freeOne() || pool.abortEpoch != epoch || !usable(); });
        --pool.waiting;
        if (pool.abortEpoch != epoch || !usable()) return false;
        waited = freeOne();
        waited->active = true;
    }
    bool submittedOnce = false;
    std::unique_lock<std::mutex> lock(waited->lock);
    for (int attempt = 0; attempt < 2; ++attempt) {
        // An abort since the claim, seen under the transfer's lock: either
        // it came first and nothing is submitted, or it cancels this.
        if (waited->abortEpoch != epoch) {
            status = TransferStatus::Cancelled;
            break;
        }
        waited->done = false;
        const UsbResult submitted = layer_->submitBulk(waited->transfer, endpoint, buffer, length, timeoutMs);
        if (submitted != UsbResult::Ok) {
            if (submitted == UsbResult::NoDevice) {
                lock.unlock();
                markGone();
                lock.lock();
            }
            status = TransferStatus::Error;
            break;
        }
        submittedOnce = true;
        // Tells abortWaited that there is something to cancel; it is cleared again after the
        // completion, so an abort between two attempts cancels nothing.
        waited->submitted = true;
        // The completion always follows a submission: on time-out, abort,
        // close or unplug at the latest.
        waited->changed.wait(lock, [&] { return waited->done; });
        waited->submitted = false;
        status = waited->status;
        actualLength = std::min(waited->actualLength, length);
        if (status != TransferStatus::Stall || attempt > 0 || !usable() || waited->abortEpoch != epoch) break;
        lock.unlock();
        counters_.stalls.fetch_add(1, std::memory_order_relaxed);
        // Called without the transfer's lock, so an abort can get in meanwhile. It changes the
        // epoch, which the next pass checks before submitting.
        layer_->clearHalt(device_, endpoint);
        lock.lock();
    }
    // Must be released before the pool's lock is taken, to keep the order that abortWaited uses.
    lock.unlock();
    std::lock_guard<std::mutex> releasing(pool.lock);
    waited->active = false;
    // Callers wanting a transfer and waitUntilInactive share this condition, so waking a single
    // waiter could pick one that cannot proceed.
    pool.changed.notify_all();
    return submittedOnce;
}

template <size_t N>
void UsbLink::abortWaited(WaitedPool<N>& pool) {
    std::lock_guard<std::mutex> claiming(pool.lock);
    // The new epoch fails callers still queued for a transfer. Copying it into the transfers
    // reaches callers that have claimed one but not yet submitted, and cancel deals with those
    // already in flight.
    ++pool.abortEpoch;
    for (WaitedTransfer& waited : pool.transfers) {
        std::lock_guard<std::mutex> lock(waited.lock);
        waited.abortEpoch = pool.abortEpoch;
        if (waited.submitted && !waited.done) layer_->cancel(waited.transfer);
    }
    pool.changed.notify_all();
}

template <size_t N>
void UsbLink::waitUntilInactive(WaitedPool<N>& pool) {
    // Waits for the callers to hand their transfers back, not merely for completions, since a
    // caller still uses the transfer after it is done.
    std::unique_lock<std::mutex> claiming(pool.lock);
    pool.changed.wait(claiming, [&] {
        return std::none_of(pool.transfers.begin(), pool.transfers.end(),
                            [](const WaitedTransfer& w) { return w.active; });
    });
}

void UsbLink::endWaits() {
    // Both pools are aborted before either is waited for, so their transfers wind down side by
    // side.
    abortWaited(writers_);
    abortWaited(readers_);
    waitUntilInactive(writers_);
    waitUntilInactive(readers_);
}

// The pools have different sizes and thus different types; this gathers their transfers for open
// and freeTransfers. Pointers are needed because a transfer holds a mutex and cannot be copied.
std::vector<UsbLink::WaitedTransfer*> UsbLink::waitedTransfers() {
    std::vector<WaitedTransfer*> all{&readers_.transfers[0]};
    for (WaitedTransfer& waited : writers_.transfers) all.push_back(&waited);
    return all;
}

int32_t UsbLink::write(const uint8_t* bytes, uint32_t* length) {
    std::shared_lock<std::shared_mutex> life(lifetime_);
    if (!length || (!bytes && *length > 0) || !usable()) return 0;
    TransferStatus status{};
    uint32_t sent = 0;
    // libusb's transfer buffer is not const; an OUT transfer only reads it.
    const bool submitted = waitedTransfer(writers_, endpoints_.bulkOut, const_cast<uint8_t*>(bytes), *length,
                                          kWriteTimeoutMs, status, sent);
    if (!submitted) return 0;
    // A partial write fails but reports its progress: 64 of 100 bytes sent before a time-out
    // returns 0 with the length set to 64. If nothing was submitted, the length is left as it was.
    const bool whole = status == TransferStatus::Completed && sent == *length;
    *length = sent;
    return whole ? 1 : 0;
}

int32_t UsbLink::read(uint8_t* buffer, uint32_t* length) {
    std::shared_lock<std::shared_mutex> life(lifetime_);
    if (!length || !open_.load(std::memory_order_acquire)) return 0;
    if (bufferedUpload_.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> reading(readerLock_);
        if (uploadRestart_.load(std::memory_order_acquire) && usable()) {
            // After an abort of buffered reads, on this rare path only; a
            // device that vanished meanwhile is seen gone here.
            std::unique_lock<std::mutex> lock(submitLock_);
            uploadRestart_.store(false, std::memory_order_release);
            uploadRunning_ = true;
            // The ring is not cleared here, unlike in a fresh start from idle, so bytes received
            // before the abort remain readable.
            const bool present = submitIdleSlots();
            lock.unlock();
            if (!present) markGone();
        }
        // An empty ring with transfers in flight is a success with length 0, so a buffered read
        // does not wait for data. It fails when nothing was taken and the link is unusable or no
        // transfer is left to bring more.
        const uint32_t taken = buffer ? ring_.pop(buffer, *length) : 0;
        // What arrived before a failure is handed out first.
        if (taken == 0 && (!usable() || inFlight_.load(std::memory_order_acquire) == 0)) {
            *length = 0;
            return 0;
        }
        *length = taken;
        return 1;
    }
    if (!buffer && *length > 0) return 0;
    TransferStatus status{};
    uint32_t received = 0;
    if (!waitedTransfer(readers_, endpoints_.bulkIn, buffer, *length, kReadTimeoutMs, status, received)) return 0;
    // A time-out with bytes received hands them out; one with none fails.
    const bool ok = status == TransferStatus::Completed || (status == TransferStatus::TimedOut && received > 0);
    *length = ok ? received : 0;
    return ok ? 1 : 0;
}

int32_t UsbLink::abortWrite() {
    std::shared_lock<std::shared_mutex> life(lifetime_);
    if (!device_) return 0;
    abortWaited(writers_);
    return isGone() ? 0 : 1;
}

int32_t UsbLink::abortRead() {
    std::shared_lock<std::shared_mutex> life(lifetime_);
    if (!device_) return 0;
    abortWaited(readers_);
    if (bufferedUpload_.load(std::memory_order_acquire)) {
        // The restart flag is set after the stop. The other way round, a read in between could use
        // up the flag and have its new transfers cancelled, leaving the upload stopped.
        stopUpload(false);
        uploadRestart_.store(true, std::memory_order_release);
    }
    return isGone() ? 0 : 1;
}

int32_t UsbLink::abortInterrupt() {
    std::shared_lock<std::shared_mutex> life(lifetime_);
    // The link keeps no interrupt transfer in flight: nothing to end.
    if (!device_) return 0;
    return isGone() ? 0 : 1;
}

void UsbLink::markGone() {
    // The exchange lets one caller through, so the loss is logged once however many transfers
    // report it.
    if (gone_.exchange(true, std::memory_order_acq_rel)) return;
    logLine("link %u (%s): the device is gone", index_, place_.c_str());
    // Wake whoever waits for a transfer: they fail now.
    for (std::mutex* lock : {&writers_.lock, &readers_.lock}) std::lock_guard<std::mutex> guard(*lock);
    // gone_ was set before each pool's lock was passed through, so a waiter has either seen it in
    // its check or is already asleep and is woken here. The caller must therefore hold neither
    // lock.
    writers_.changed.notify_all();
    readers_.changed.notify_all();
}

}  // namespace velmora::usb
