// SPDX-License-Identifier: MIT
// The scripted transfer layer: its devices, its records of submissions and
// its event thread delivering the completions the tests queue.
#include "fake_transfer_layer.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace velmora::usb {

// Simulates USB devices in memory and plays back scripted completions on a separate thread. A
// submission joins the in-flight list; a test, an unplug or a cancel then queues one completion
// for it, and the event thread removes it from the list, fills its buffer and calls its owner. One
// mutex guards the lists and flags, and one condition variable announces changes to them to both
// the event thread and waiting tests. Events must be started before a queued completion can
// arrive, and a transfer may be freed or resubmitted only after it has left the in-flight list.
class Device {
public:
    size_t number;
};

// Device, completion and owner are fixed at allocation; endpoint, buffer and length are set by
// each accepted submission. The buffer belongs to the caller and must stay valid until the
// completion, because the event thread writes into it.
class Transfer {
public:
    size_t device;
    CompletionFunction completion;
    void* owner;
    uint8_t endpoint = 0;
    uint8_t* buffer = nullptr;
    uint32_t length = 0;
    bool queued = false;  // a completion for it waits in the queue
};

namespace testing {

DeviceDescription adapterDescription(uint16_t packet) {
    return {{{0,
              0,
              {{kBulkIn, EndpointKind::Bulk, packet},
               {kBulkOut, EndpointKind::Bulk, packet},
               {kInterruptIn, EndpointKind::Interrupt, 8}}}}};
}

FakeTransferLayer::~FakeTransferLayer() {
    // Destroying a thread object that is still joinable would terminate the process.
    if (running_) stopEvents();
}

size_t FakeTransferLayer::addDevice(uint8_t bus, std::vector<uint8_t> ports, uint16_t vendor, uint16_t product) {
    FakeDevice device;
    device.entry.vendor = vendor;
    device.entry.product = product;
    device.entry.bus = bus;
    device.entry.address = uint8_t(devices_.size() + 2);
    device.entry.portDepth = uint8_t(ports.size());
    std::copy(ports.begin(), ports.end(), device.entry.ports.begin());
    devices_.push_back(device);
    // Ids are the device number plus one, so device 0 has id 1 and open() subtracts one again.
    devices_.back().entry.id = devices_.size();
    return devices_.size() - 1;
}

void FakeTransferLayer::unplug(size_t number) {
    std::lock_guard<std::mutex> lock(mutex_);
    devices_[number].present = false;
    for (Transfer* transfer : inFlight_) {
        // A transfer with a completion already queued keeps that status, so each flight ends
        // exactly once.
        if (transfer->device == number && !transfer->queued) queueLocked(transfer, TransferStatus::NoDevice, {}, 0);
    }
}

void FakeTransferLayer::replug(size_t number) {
    std::lock_guard<std::mutex> lock(mutex_);
    devices_[number].present = true;
    devices_[number].claimed = false;
}

// The caller holds the mutex. The transfer stays in the in-flight list until deliver() takes the
// entry off the queue.
void FakeTransferLayer::queueLocked(Transfer* transfer, TransferStatus status, const std::vector<uint8_t>& bytes,
                                    uint32_t reported) {
    transfer->queued = true;
    queue_.push_back({transfer, status, bytes, reported});
    changed_.notify_all();
}

bool FakeTransferLayer::complete(uint8_t endpoint, TransferStatus status, const std::vector<uint8_t>& bytes,
                                 std::optional<uint32_t> reportedLength, size_t later) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Transfer*> waiting;
    for (Transfer* transfer : inFlight_) {
        // Skipping queued transfers lets two calls in a row finish two different ones, even before
        // the event thread has run.
        if (transfer->endpoint == endpoint && !transfer->queued) waiting.push_back(transfer);
    }
    if (waiting.empty()) return false;
    // With three transfers waiting, a later of 4 picks index 1. The reported length may differ
    // from the bytes supplied, which lets a test script a wrong count.
    queueLocked(waiting[later % waiting.size()], status, bytes, reportedLength.value_or(uint32_t(bytes.size())));
    return true;
}

void FakeTransferLayer::holdNextCompletion() {
    std::lock_guard<std::mutex> lock(mutex_);
    holdNext_ = true;
}

bool FakeTransferLayer::waitHeld(int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return held_; });
}

void FakeTransferLayer::releaseHeld() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Clearing the request as well as the hold keeps deliver() from stopping again at the
    // following completion.
    holdNext_ = false;
    held_ = false;
    changed_.notify_all();
}

bool FakeTransferLayer::waitInFlight(uint8_t endpoint, size_t count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        // Transfers with a queued completion are left out here, whereas inFlight() still counts
        // them until they are delivered.
        return size_t(std::count_if(inFlight_.begin(), inFlight_.end(),
                                    [&](Transfer* t) { return t->endpoint == endpoint && !t->queued; })) >= count;
    });
}

size_t FakeTransferLayer::inFlight(uint8_t endpoint) {
    std::lock_guard<std::mutex> lock(mutex_);
    return size_t(
        std::count_if(inFlight_.begin(), inFlight_.end(), [&](Transfer* t) { return t->endpoint == endpoint; }));
}

void FakeTransferLayer::settle() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The delivering flag covers the time when the queue is already empty but the callback still
    // runs. Calling this from a completion would wait forever, since the flag drops only after
    // that callback returns.
    changed_.wait(lock, [this] { return queue_.empty() && !delivering_; });
}

std::vector<FakeTransferLayer::Submission> FakeTransferLayer::submissions(uint8_t endpoint) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Submission> result;
    for (const Submission& submission : submissions_) {
        if (submission.endpoint == endpoint) result.push_back(submission);
    }
    return result;
}

bool FakeTransferLayer::startEvents() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++eventStarts_;
    running_ = true;
    events_ = std::thread([this] { deliver(); });
    return true;
}

void FakeTransferLayer::stopEvents() {
    {
        // The lock must be dropped before the join, because the event thread needs the mutex to
        // see the flag and finish. A held completion has to be released first, or the join does
        // not return.
        std::lock_guard<std::mutex> lock(mutex_);
        ++eventStops_;
        running_ = false;
        changed_.notify_all();
    }
    events_.join();
}

void FakeTransferLayer::deliver() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return !running_ || (!queue_.empty() && !held_); });
        // Stopping alone does not end the loop: completions still queued are delivered first.
        if (queue_.empty()) return;
        if (holdNext_) {
            held_ = true;
            changed_.notify_all();
            changed_.wait(lock, [this] { return !held_; });
        }
        Completion completion = std::move(queue_.front());
        queue_.pop_front();
        Transfer* transfer = completion.transfer;
        // Leaving the list before the callback lets the owner resubmit or free the transfer from
        // inside it; both abort for one in flight.
        inFlight_.erase(std::find(inFlight_.begin(), inFlight_.end(), transfer));
        transfer->queued = false;
        // For 100 scripted bytes and a 64-byte buffer, 64 are copied while the reported length
        // stays as scripted.
        const size_t copied = std::min<size_t>(completion.bytes.size(), transfer->length);
        if (copied) std::memcpy(transfer->buffer, completion.bytes.data(), copied);
        delivering_ = true;
        // The callback may call back into this layer, whose methods take the same non-recursive
        // mutex. It may also free the transfer, so nothing touches that afterwards.
        lock.unlock();
        transfer->completion(transfer->owner, completion.status, completion.reported);
        lock.lock();
        delivering_ = false;
        changed_.notify_all();
    }
}

// The pointer goes into a vector, so adding a device can invalidate it; do not keep it.
FakeDevice* FakeTransferLayer::deviceOf(Device* device) { return &devices_[device->number]; }

void FakeTransferLayer::listDevices(std::vector<DeviceEntry>& devices) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const FakeDevice& device : devices_) {
        if (device.present) devices.push_back(device.entry);
    }
}

UsbResult FakeTransferLayer::open(uintptr_t id, Device*& device) {
    std::lock_guard<std::mutex> lock(mutex_);
    // An id that was not handed out throws, including 0, which wraps to a huge index.
    FakeDevice& fake = devices_.at(id - 1);
    ++fake.opens;
    const UsbResult result = fake.present ? fake.openResult : UsbResult::NoDevice;
    device = result == UsbResult::Ok ? new Device{id - 1} : nullptr;
    return result;
}

void FakeTransferLayer::close(Device* device) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++deviceOf(device)->closes;
    delete device;
}

UsbResult FakeTransferLayer::describe(Device* device, DeviceDescription& description) {
    description = deviceOf(device)->description;
    return UsbResult::Ok;
}

bool FakeTransferLayer::kernelDriverActive(Device* device, uint8_t) { return deviceOf(device)->kernelDriverBound; }

UsbResult FakeTransferLayer::detachKernelDriver(Device* device, uint8_t) {
    FakeDevice& fake = *deviceOf(device);
    ++fake.detaches;
    fake.kernelDriverBound = false;
    return UsbResult::Ok;
}

UsbResult FakeTransferLayer::attachKernelDriver(Device* device, uint8_t) {
    FakeDevice& fake = *deviceOf(device);
    ++fake.attaches;
    fake.kernelDriverBound = true;
    return UsbResult::Ok;
}

UsbResult FakeTransferLayer::claim(Device* device, uint8_t) {
    std::lock_guard<std::mutex> lock(mutex_);
    FakeDevice& fake = *deviceOf(device);
    ++fake.claims;
    // An absent device overrides the scripted claim result, though the attempt has already been
    // counted.
    if (!fake.present) return UsbResult::NoDevice;
    if (fake.claimResult == UsbResult::Ok) fake.claimed = true;
    return fake.claimResult;
}

UsbResult FakeTransferLayer::release(Device* device, uint8_t) {
    std::lock_guard<std::mutex> lock(mutex_);
    FakeDevice& fake = *deviceOf(device);
    ++fake.releases;
    fake.claimed = false;
    return fake.present ? UsbResult::Ok : UsbResult::NoDevice;
}

UsbResult FakeTransferLayer::clearHalt(Device* device, uint8_t endpoint) {
    std::lock_guard<std::mutex> lock(mutex_);
    FakeDevice& fake = *deviceOf(device);
    fake.clearedHalts.push_back(endpoint);
    return fake.present ? UsbResult::Ok : UsbResult::NoDevice;
}

Transfer* FakeTransferLayer::allocateTransfer(Device* device, CompletionFunction completion, void* owner) {
    std::lock_guard<std::mutex> lock(mutex_);
    // This is a balance and not a total: it returns to zero once every transfer has been freed.
    ++allocated_;
    return new Transfer{device->number, completion, owner};
}

void FakeTransferLayer::freeTransfer(Transfer* transfer) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Freeing a transfer in flight is the fault this layer exists to catch.
    if (std::find(inFlight_.begin(), inFlight_.end(), transfer) != inFlight_.end()) std::abort();
    --allocated_;
    delete transfer;
}

UsbResult FakeTransferLayer::submitBulk(Transfer* transfer, uint8_t endpoint, uint8_t* buffer, uint32_t length,
                                        uint32_t timeoutMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (std::find(inFlight_.begin(), inFlight_.end(), transfer) != inFlight_.end()) std::abort();
    // Absence is checked before the scripted failures, so a submission to an unplugged device does
    // not use one up. Refused submissions are neither recorded nor put in flight.
    if (!devices_[transfer->device].present) return UsbResult::NoDevice;
    if (submitFailures_ > 0) {
        --submitFailures_;
        return submitFailure_;
    }
    transfer->endpoint = endpoint;
    transfer->buffer = buffer;
    transfer->length = length;
    inFlight_.push_back(transfer);
    Submission submission{endpoint, length, timeoutMs, {}};
    // OUT data is copied now because the caller may reuse its buffer later; an IN buffer holds
    // nothing to record yet.
    if (!(endpoint & kEndpointIn)) submission.bytes.assign(buffer, buffer + length);
    submissions_.push_back(std::move(submission));
    changed_.notify_all();
    return UsbResult::Ok;
}

void FakeTransferLayer::cancel(Transfer* transfer) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Calls are counted even when they find nothing to cancel.
    ++cancels_;
    // A transfer whose completion is already queued ends with that one.
    if (std::find(inFlight_.begin(), inFlight_.end(), transfer) == inFlight_.end() || transfer->queued) return;
    // The cancellation joins the end of the queue, so this returns without waiting for the
    // callback, and the transfer cannot be freed until that completion is delivered.
    queueLocked(transfer, TransferStatus::Cancelled, {}, 0);
}

}  // namespace testing
}  // namespace velmora::usb
