// SPDX-License-Identifier: MIT
// A transfer layer the tests script: devices with chosen descriptors and
// faults, submissions recorded per endpoint, completions (data, statuses,
// lengths, in any order) delivered by an event thread of its own as libusb
// would, and a hook that holds that thread just before a completion.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "transfer_layer.h"

namespace velmora::usb::testing {

constexpr uint8_t kBulkIn = 0x82;
constexpr uint8_t kBulkOut = 0x02;
constexpr uint8_t kInterruptIn = 0x81;
constexpr uint16_t kPacket = 64;

// An adapter's interface as the emulated devices describe it.
DeviceDescription adapterDescription(uint16_t packet = kPacket);

struct FakeDevice {
    DeviceEntry entry{};
    DeviceDescription description = adapterDescription();
    UsbResult openResult = UsbResult::Ok;
    UsbResult claimResult = UsbResult::Ok;
    bool kernelDriverBound = false;
    bool present = true;
    // What happened to it.
    int opens = 0, closes = 0, claims = 0, releases = 0, detaches = 0, attaches = 0;
    std::vector<uint8_t> clearedHalts;
    bool claimed = false;
};

class FakeTransferLayer final : public TransferLayer {
public:
    struct Submission {
        uint8_t endpoint;
        uint32_t length;
        uint32_t timeoutMs;
        std::vector<uint8_t> bytes;  // what an OUT transfer carried
    };

    ~FakeTransferLayer() override;

    // Adds a device on `bus` at the port path; returns its number.
    size_t addDevice(uint8_t bus, std::vector<uint8_t> ports, uint16_t vendor = 0x4348, uint16_t product = 0x5537);
    FakeDevice& device(size_t number) { return devices_[number]; }

    // The device vanishes: every transfer in flight completes with NoDevice
    // and every later call on it fails so.
    void unplug(size_t number);
    void replug(size_t number);

    // Completes the oldest transfer in flight on the endpoint, or the one
    // `later` places after it (counted round), false when there is none:
    // bytes go into its buffer (as many as fit) and reportedLength, when
    // given, is reported instead of their count.
    bool complete(uint8_t endpoint, TransferStatus status, const std::vector<uint8_t>& bytes = {},
                  std::optional<uint32_t> reportedLength = {}, size_t later = 0);
    // Fails the next submissions with this result.
    void failSubmissions(UsbResult result, int count) {
        std::lock_guard<std::mutex> lock(mutex_);
        submitFailure_ = result;
        submitFailures_ = count;
    }
    // Holds the event thread just before it calls the next completion, until
    // releaseHeld(); waitHeld() returns once it is held.
    void holdNextCompletion();
    bool waitHeld(int timeoutMs = 2000);
    void releaseHeld();

    // Waits until `count` transfers are in flight on the endpoint.
    bool waitInFlight(uint8_t endpoint, size_t count, int timeoutMs = 2000);
    size_t inFlight(uint8_t endpoint);
    // Waits until every completion queued so far has been delivered.
    void settle();
    std::vector<Submission> submissions(uint8_t endpoint);

    int eventStarts() const { return eventStarts_; }
    int eventStops() const { return eventStops_; }
    bool eventsRunning() const { return running_; }
    int transfersAllocated() const { return allocated_; }
    int cancels() const { return cancels_; }

    // TransferLayer
    bool startEvents() override;
    void stopEvents() override;
    void listDevices(std::vector<DeviceEntry>& devices) override;
    UsbResult open(uintptr_t id, Device*& device) override;
    void close(Device* device) override;
    UsbResult describe(Device* device, DeviceDescription& description) override;
    bool kernelDriverActive(Device* device, uint8_t interfaceNumber) override;
    UsbResult detachKernelDriver(Device* device, uint8_t interfaceNumber) override;
    UsbResult attachKernelDriver(Device* device, uint8_t interfaceNumber) override;
    UsbResult claim(Device* device, uint8_t interfaceNumber) override;
    UsbResult release(Device* device, uint8_t interfaceNumber) override;
    UsbResult clearHalt(Device* device, uint8_t endpoint) override;
    Transfer* allocateTransfer(Device* device, CompletionFunction completion, void* owner) override;
    void freeTransfer(Transfer* transfer) override;
    UsbResult submitBulk(Transfer* transfer, uint8_t endpoint, uint8_t* buffer, uint32_t length,
                         uint32_t timeoutMs) override;
    void cancel(Transfer* transfer) override;

private:
    struct Completion {
        Transfer* transfer;
        TransferStatus status;
        std::vector<uint8_t> bytes;
        uint32_t reported;
    };
    void deliver();
    FakeDevice* deviceOf(Device* device);
    void queueLocked(Transfer* transfer, TransferStatus status, const std::vector<uint8_t>& bytes, uint32_t reported);

    std::vector<FakeDevice> devices_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Completion> queue_;
    std::vector<Transfer*> inFlight_;  // submission order
    std::vector<Submission> submissions_;
    UsbResult submitFailure_ = UsbResult::Ok;
    int submitFailures_ = 0;
    bool holdNext_ = false, held_ = false;
    bool delivering_ = false;
    bool running_ = false;
    int eventStarts_ = 0, eventStops_ = 0, allocated_ = 0, cancels_ = 0;
    std::thread events_;
};

}  // namespace velmora::usb::testing
