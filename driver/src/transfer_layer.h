// SPDX-License-Identifier: MIT
// The seam between the link logic and the USB stack: what the driver needs
// of USB (devices, descriptors, claims, asynchronous transfers) in its own
// terms, so that the same link code runs on libusb and on the tests' fake.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace velmora::usb {

// How an operation on a device or a submission ended.
enum class UsbResult : uint8_t { Ok, NoDevice, Access, Busy, NotFound, Other };

// How a transfer ended, as its completion reports it.
enum class TransferStatus : uint8_t { Completed, TimedOut, Cancelled, Stall, NoDevice, Overflow, Error };

enum class EndpointKind : uint8_t { Control, Isochronous, Bulk, Interrupt };

constexpr uint8_t kEndpointIn = 0x80;
constexpr uint32_t kMaxPortDepth = 7;

// A device as the bus shows it, before it is opened. `id` names it to open()
// until the next listDevices().
struct DeviceEntry {
    uintptr_t id;
    uint16_t vendor;
    uint16_t product;
    uint8_t bus;
    uint8_t address;
    uint8_t portDepth;
    std::array<uint8_t, kMaxPortDepth> ports;
};

struct EndpointDescription {
    uint8_t address;  // bit 7 set for IN
    EndpointKind kind;
    uint16_t maxPacket;
};

struct InterfaceDescription {
    uint8_t number;
    uint8_t alternate;
    std::vector<EndpointDescription> endpoints;
};

// The active configuration's interfaces, read from the device's descriptors.
struct DeviceDescription {
    std::vector<InterfaceDescription> interfaces;
};

class Device;    // an open device, the layer's own
class Transfer;  // one reusable asynchronous transfer, the layer's own

// Called once per submission when it ends, on the layer's event thread (the
// fake calls it on whichever thread completes the transfer).
using CompletionFunction = void (*)(void* owner, TransferStatus status, uint32_t actualLength);

class TransferLayer {
public:
    virtual ~TransferLayer() = default;

    // Event handling, started at the first open and stopped at the last
    // close: after stopEvents() no thread, transfer or descriptor is left.
    virtual bool startEvents() = 0;
    virtual void stopEvents() = 0;

    virtual void listDevices(std::vector<DeviceEntry>& devices) = 0;
    virtual UsbResult open(uintptr_t id, Device*& device) = 0;
    virtual void close(Device* device) = 0;
    virtual UsbResult describe(Device* device, DeviceDescription& description) = 0;
    // True when a kernel driver is bound to the interface, which then has to
    // be detached before the claim and attached again after the release.
    virtual bool kernelDriverActive(Device* device, uint8_t interfaceNumber) = 0;
    virtual UsbResult detachKernelDriver(Device* device, uint8_t interfaceNumber) = 0;
    virtual UsbResult attachKernelDriver(Device* device, uint8_t interfaceNumber) = 0;
    virtual UsbResult claim(Device* device, uint8_t interfaceNumber) = 0;
    virtual UsbResult release(Device* device, uint8_t interfaceNumber) = 0;
    virtual UsbResult clearHalt(Device* device, uint8_t endpoint) = 0;

    virtual Transfer* allocateTransfer(Device* device, CompletionFunction completion, void* owner) = 0;
    virtual void freeTransfer(Transfer* transfer) = 0;
    // Starts a bulk transfer of length bytes at buffer; timeoutMs 0 waits for
    // ever. Ok means the completion will come.
    virtual UsbResult submitBulk(Transfer* transfer, uint8_t endpoint, uint8_t* buffer, uint32_t length,
                                 uint32_t timeoutMs) = 0;
    // Asks a submitted transfer to end; its completion follows (Cancelled, or
    // whatever it ended with first).
    virtual void cancel(Transfer* transfer) = 0;
};

}  // namespace velmora::usb
