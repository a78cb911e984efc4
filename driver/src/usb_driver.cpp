// SPDX-License-Identifier: MIT
// Opening a link on the adapter its index names, and the event handling
// kept running exactly while a link is open.
#include "usb_driver.h"

#include <vector>

#include "device_ids.h"

namespace velmora::usb {

// Routes each call by index to one of a fixed set of links; an index out of range yields false or
// 0. Opening, closing and the settings calls run under control_, which also guards openLinks_.
// That count starts the layer's events for the first link and stops them after the last. Reads,
// writes and aborts take no driver lock, so they can proceed while a control call is waiting.
UsbDriver::UsbDriver(TransferLayer& layer) : layer_(layer) {
    for (uint32_t index = 0; index < kMaxLinks; ++index) links_[index].bind(layer, index);
}

UsbDriver::~UsbDriver() {
    std::lock_guard<std::mutex> lock(control_);
    for (UsbLink& link : links_) closeLocked(link);
}

bool UsbDriver::open(uint32_t index) {
    UsbLink* link = linkAt(index);
    if (!link) return false;
    std::lock_guard<std::mutex> lock(control_);
    if (link->isOpen()) {
        // Opening an open link again succeeds without raising the count, so a single close() ends
        // it however often it was opened.
        if (!link->isGone()) return true;
        // The adapter vanished: whatever is in its place now is opened anew.
        closeLocked(*link);
    }
    // Also reached after a vanished adapter's link was closed above; if it was the only one, the
    // events were stopped and start again here.
    if (openLinks_ == 0 && !layer_.startEvents()) return false;
    std::vector<DeviceEntry> devices;
    layer_.listDevices(devices);
    const std::vector<DeviceEntry> adapters = adaptersInIndexOrder(devices, idTableInForce());
    // Devices are listed anew on each open: with two adapters present, indices 0 and 1 can open
    // and 2 fails.
    const bool opened = index < adapters.size() && link->open(adapters[index]) == UsbResult::Ok;
    if (opened) ++openLinks_;
    // Still zero only when this first open failed, so the events started above are stopped again.
    if (openLinks_ == 0) layer_.stopEvents();
    return opened;
}

void UsbDriver::closeLocked(UsbLink& link) {
    // Closing a closed link does nothing, which keeps the unsigned count from wrapping below zero.
    if (!link.isOpen()) return;
    link.close();
    // The link is closed first, while events are still handled, because its transfers need them to
    // complete.
    if (--openLinks_ == 0) layer_.stopEvents();
}

void UsbDriver::close(uint32_t index) {
    UsbLink* link = linkAt(index);
    if (!link) return;
    std::lock_guard<std::mutex> lock(control_);
    closeLocked(*link);
}

int32_t UsbDriver::setExclusive(uint32_t index, uint32_t exclusive) {
    UsbLink* link = linkAt(index);
    if (!link) return 0;
    std::lock_guard<std::mutex> lock(control_);
    return link->setExclusive(exclusive != 0);
}

int32_t UsbDriver::setBufferedUpload(uint32_t index, uint32_t enable) {
    UsbLink* link = linkAt(index);
    if (!link) return 0;
    std::lock_guard<std::mutex> lock(control_);
    return link->setBufferedUpload(enable != 0);
}

int32_t UsbDriver::setBufferedDownload(uint32_t index, uint32_t enable) {
    UsbLink* link = linkAt(index);
    if (!link) return 0;
    std::lock_guard<std::mutex> lock(control_);
    return link->setBufferedDownload(enable != 0);
}

int32_t UsbDriver::write(uint32_t index, const uint8_t* bytes, uint32_t* length) {
    UsbLink* link = linkAt(index);
    return link ? link->write(bytes, length) : 0;
}

int32_t UsbDriver::read(uint32_t index, uint8_t* buffer, uint32_t* length) {
    UsbLink* link = linkAt(index);
    return link ? link->read(buffer, length) : 0;
}

int32_t UsbDriver::abortWrite(uint32_t index) {
    UsbLink* link = linkAt(index);
    return link ? link->abortWrite() : 0;
}

int32_t UsbDriver::abortRead(uint32_t index) {
    UsbLink* link = linkAt(index);
    return link ? link->abortRead() : 0;
}

int32_t UsbDriver::abortInterrupt(uint32_t index) {
    UsbLink* link = linkAt(index);
    return link ? link->abortInterrupt() : 0;
}

uint32_t UsbDriver::openLinks() const {
    std::lock_guard<std::mutex> lock(control_);
    return openLinks_;
}

}  // namespace velmora::usb
