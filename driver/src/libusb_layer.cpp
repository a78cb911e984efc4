// SPDX-License-Identifier: MIT
// The transfer layer on libusb-1.0: device list and descriptors, claims,
// asynchronous bulk transfers, and the thread that handles their events.
#include "libusb_layer.h"

#include <libusb.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "driver_log.h"

namespace velmora::usb {

// Carries out the TransferLayer operations with libusb and translates its codes into the layer's
// own. startEvents() creates the context and the thread that handles events; listing, opening and
// submitting then depend on both. A submitted transfer returns through transferDone(), which
// passes status and byte count to the owner's completion function. Device and Transfer wrap libusb
// objects and live until close() and freeTransfer(). Transfers must have ended and devices be
// closed before stopEvents(), which destroys the context.
class Device {
public:
    libusb_device_handle* handle;
};

// The libusb transfer's user_data points back to this object, so it must stay in place until the
// last submission has completed.
class Transfer {
public:
    libusb_transfer* transfer;
    CompletionFunction completion;
    void* owner;
};

namespace {

UsbResult resultOf(int code) {
    switch (code) {
    case LIBUSB_SUCCESS:
        return UsbResult::Ok;
    case LIBUSB_ERROR_NO_DEVICE:
        return UsbResult::NoDevice;
    case LIBUSB_ERROR_ACCESS:
        return UsbResult::Access;
    case LIBUSB_ERROR_BUSY:
        return UsbResult::Busy;
    case LIBUSB_ERROR_NOT_FOUND:
        return UsbResult::NotFound;
    // Other failures, such as an I/O error or a bad parameter, all become Other; the exact code is
    // lost here.
    default:
        return UsbResult::Other;
    }
}

TransferStatus statusOf(libusb_transfer_status status) {
    switch (status) {
    case LIBUSB_TRANSFER_COMPLETED:
        return TransferStatus::Completed;
    case LIBUSB_TRANSFER_TIMED_OUT:
        return TransferStatus::TimedOut;
    case LIBUSB_TRANSFER_CANCELLED:
        return TransferStatus::Cancelled;
    case LIBUSB_TRANSFER_STALL:
        return TransferStatus::Stall;
    case LIBUSB_TRANSFER_NO_DEVICE:
        return TransferStatus::NoDevice;
    case LIBUSB_TRANSFER_OVERFLOW:
        return TransferStatus::Overflow;
    default:
        return TransferStatus::Error;
    }
}

// The transfer type is the low two bits of bmAttributes; the higher bits can be set for
// isochronous endpoints. For example, 0x05 masks to 1, isochronous.
EndpointKind kindOf(uint8_t attributes) {
    switch (attributes & LIBUSB_TRANSFER_TYPE_MASK) {
    case LIBUSB_TRANSFER_TYPE_ISOCHRONOUS:
        return EndpointKind::Isochronous;
    case LIBUSB_TRANSFER_TYPE_BULK:
        return EndpointKind::Bulk;
    case LIBUSB_TRANSFER_TYPE_INTERRUPT:
        return EndpointKind::Interrupt;
    default:
        return EndpointKind::Control;
    }
}

// Called by libusb from event handling, so a completion function that blocks holds up the
// completions of the other transfers too. The byte count is passed on whatever the status, since a
// timed-out or cancelled transfer may have moved part of its data.
void LIBUSB_CALL transferDone(libusb_transfer* transfer) {
    const Transfer& ours = *static_cast<const Transfer*>(transfer->user_data);
    ours.completion(ours.owner, statusOf(transfer->status), uint32_t(transfer->actual_length));
}

class LibusbLayer final : public TransferLayer {
public:
    bool startEvents() override {
        if (libusb_init(&context_) != LIBUSB_SUCCESS) {
            logLine("libusb cannot be initialised");
            context_ = nullptr;
            return false;
        }
        // An earlier stopEvents() leaves the flag true; it has to be cleared before the thread
        // starts, or its loop would end at once.
        stopping_.store(false);
        // The thread takes no signal: they stay the application's.
        sigset_t all, previous;
        sigfillset(&all);
        // A new thread inherits the signal mask of its creator, so signals are blocked around the
        // creation and the caller's mask is put back afterwards.
        pthread_sigmask(SIG_SETMASK, &all, &previous);
        events_ = std::thread([this] { handleEvents(); });
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return true;
    }

    void stopEvents() override {
        // The listed devices belong to the context, so they are released before libusb_exit().
        freeList();
        stopping_.store(true);
        // Wakes the thread from its wait so that the join need not sit out the rest of the 100 ms
        // period. The flag is set first, so the woken loop sees it and ends.
        libusb_interrupt_event_handler(context_);
        events_.join();
        libusb_exit(context_);
        context_ = nullptr;
    }

    // Freeing the previous list invalidates the ids it gave out. The new list is kept, because its
    // references keep the device pointers used as ids valid for open().
    void listDevices(std::vector<DeviceEntry>& devices) override {
        freeList();
        const ssize_t count = libusb_get_device_list(context_, &list_);
        // A negative count is an error; the loop then does not run and nothing is appended.
        for (ssize_t i = 0; i < count; ++i) {
            libusb_device* device = list_[i];
            libusb_device_descriptor descriptor{};
            if (libusb_get_device_descriptor(device, &descriptor) != LIBUSB_SUCCESS) continue;
            DeviceEntry entry{};
            entry.id = uintptr_t(device);
            entry.vendor = descriptor.idVendor;
            entry.product = descriptor.idProduct;
            entry.bus = libusb_get_bus_number(device);
            entry.address = libusb_get_device_address(device);
            const int depth = libusb_get_port_numbers(device, entry.ports.data(), int(entry.ports.size()));
            // A root hub has no port path and an error gives a negative number; both are stored as
            // depth 0.
            entry.portDepth = uint8_t(depth > 0 ? depth : 0);
            devices.push_back(entry);
        }
    }

    UsbResult open(uintptr_t id, Device*& device) override {
        libusb_device_handle* handle = nullptr;
        // NOLINTNEXTLINE(performance-no-int-to-ptr): the id is the device pointer the listing gave out
        const UsbResult result = resultOf(libusb_open(reinterpret_cast<libusb_device*>(id), &handle));
        // The open handle holds its own reference to the device, so it outlasts the list. The
        // caller owns the wrapper until close(), and gets null on failure.
        device = result == UsbResult::Ok ? new Device{handle} : nullptr;
        return result;
    }

    void close(Device* device) override {
        libusb_close(device->handle);
        delete device;
    }

    UsbResult describe(Device* device, DeviceDescription& description) override {
        libusb_config_descriptor* config = nullptr;
        libusb_device* usbDevice = libusb_get_device(device->handle);
        int code = libusb_get_active_config_descriptor(usbDevice, &config);
        // An unconfigured device has no active configuration; its first one is described instead.
        if (code == LIBUSB_ERROR_NOT_FOUND) code = libusb_get_config_descriptor(usbDevice, 0, &config);
        if (code != LIBUSB_SUCCESS) return resultOf(code);
        for (int i = 0; i < config->bNumInterfaces; ++i) {
            const libusb_interface& interface = config->interface[i];
            for (int alternate = 0; alternate < interface.num_altsetting; ++alternate) {
                const libusb_interface_descriptor& setting = interface.altsetting[alternate];
                // Each alternate setting becomes an entry of its own: an interface with two
                // settings yields two entries with the same number.
                InterfaceDescription ours{setting.bInterfaceNumber, setting.bAlternateSetting, {}};
                for (int e = 0; e < setting.bNumEndpoints; ++e) {
                    const libusb_endpoint_descriptor& endpoint = setting.endpoint[e];
                    ours.endpoints.push_back(
                        {endpoint.bEndpointAddress, kindOf(endpoint.bmAttributes), endpoint.wMaxPacketSize});
                }
                description.interfaces.push_back(std::move(ours));
            }
        }
        libusb_free_config_descriptor(config);
        return UsbResult::Ok;
    }

    bool kernelDriverActive(Device* device, uint8_t interfaceNumber) override {
        // Negative error codes, including the one for platforms without this query, count as no
        // driver bound.
        return libusb_kernel_driver_active(device->handle, interfaceNumber) == 1;
    }
    UsbResult detachKernelDriver(Device* device, uint8_t interfaceNumber) override {
        return resultOf(libusb_detach_kernel_driver(device->handle, interfaceNumber));
    }
    UsbResult attachKernelDriver(Device* device, uint8_t interfaceNumber) override {
        return resultOf(libusb_attach_kernel_driver(device->handle, interfaceNumber));
    }
    UsbResult claim(Device* device, uint8_t interfaceNumber) override {
        return resultOf(libusb_claim_interface(device->handle, interfaceNumber));
    }
    UsbResult release(Device* device, uint8_t interfaceNumber) override {
        return resultOf(libusb_release_interface(device->handle, interfaceNumber));
    }
    UsbResult clearHalt(Device* device, uint8_t endpoint) override {
        return resultOf(libusb_clear_halt(device->handle, endpoint));
    }

    Transfer* allocateTransfer(Device* device, CompletionFunction completion, void* owner) override {
        // Zero isochronous packets, as only bulk transfers are submitted.
        libusb_transfer* transfer = libusb_alloc_transfer(0);
        if (!transfer) return nullptr;
        Transfer* ours = new Transfer{transfer, completion, owner};
        transfer->dev_handle = device->handle;
        transfer->user_data = ours;
        transfer->callback = transferDone;
        return ours;
    }

    // The transfer must not be in flight: libusb would still use the freed memory and the callback
    // would follow a dangling user_data.
    void freeTransfer(Transfer* transfer) override {
        libusb_free_transfer(transfer->transfer);
        delete transfer;
    }

    UsbResult submitBulk(Transfer* transfer, uint8_t endpoint, uint8_t* buffer, uint32_t length,
                         uint32_t timeoutMs) override {
        libusb_transfer* usb = transfer->transfer;
        // Filling again on each submission lets one Transfer serve different endpoints, buffers
        // and timeouts; the device handle stays the one set at allocation. The buffer is not
        // copied, so it must stay valid until the completion.
        libusb_fill_bulk_transfer(usb, usb->dev_handle, endpoint, buffer, int(length), transferDone, transfer,
                                  timeoutMs);
        return resultOf(libusb_submit_transfer(usb));
    }

    // The result is dropped: libusb reports an error when the transfer is no longer in flight, and
    // then there is nothing to cancel.
    void cancel(Transfer* transfer) override { libusb_cancel_transfer(transfer->transfer); }

private:
    void handleEvents() {
        while (!stopping_.load()) {
            // The wait is bounded to 100 ms, so the stop flag is looked at regularly even when no
            // transfer completes.
            timeval period{0, 100000};
            libusb_handle_events_timeout_completed(context_, &period, nullptr);
        }
    }

    void freeList() {
        // The 1 also drops the list's reference on each device. Clearing the pointer makes a
        // second call do nothing, as when stopEvents() follows an earlier release.
        if (list_) libusb_free_device_list(list_, 1);
        list_ = nullptr;
    }

    libusb_context* context_ = nullptr;
    libusb_device** list_ = nullptr;
    std::atomic<bool> stopping_{false};
    // Joinable from startEvents() to stopEvents(). The two must be paired, since destroying or
    // overwriting a joinable std::thread terminates the process.
    std::thread events_;
};

}  // namespace

std::unique_ptr<TransferLayer> makeLibusbLayer() { return std::make_unique<LibusbLayer>(); }

}  // namespace velmora::usb
