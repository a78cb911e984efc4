// SPDX-License-Identifier: MIT
// The driver: sixteen links numbered by the stable order of the adapters
// on the bus, the event handling that runs while any of them is open, and
// the calls of the driver's ABI on them.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>

#include "transfer_layer.h"
#include "usb_link.h"

namespace velmora::usb {

constexpr uint32_t kMaxLinks = 16;

class UsbDriver {
public:
    explicit UsbDriver(TransferLayer& layer);
    // Closes what is still open (the process's own driver is never destroyed).
    ~UsbDriver();

    // Opens link `index` on the index-th adapter present; false when there
    // is none, or it is in use, refused or not permitted.
    bool open(uint32_t index);
    void close(uint32_t index);
    int32_t setExclusive(uint32_t index, uint32_t exclusive);
    int32_t setBufferedUpload(uint32_t index, uint32_t enable);
    int32_t setBufferedDownload(uint32_t index, uint32_t enable);

    int32_t write(uint32_t index, const uint8_t* bytes, uint32_t* length);
    int32_t read(uint32_t index, uint8_t* buffer, uint32_t* length);
    int32_t abortWrite(uint32_t index);
    int32_t abortRead(uint32_t index);
    int32_t abortInterrupt(uint32_t index);

    uint32_t openLinks() const;
    const UsbLink& link(uint32_t index) const { return links_[index]; }
    UsbLink& link(uint32_t index) { return links_[index]; }

private:
    UsbLink* linkAt(uint32_t index) { return index < kMaxLinks ? &links_[index] : nullptr; }
    void closeLocked(UsbLink& link);

    TransferLayer& layer_;
    // Held by open, close and the settings calls, which may wait for the
    // link's transfers to end; never by a transfer.
    mutable std::mutex control_;
    uint32_t openLinks_ = 0;
    std::array<UsbLink, kMaxLinks> links_;
};

}  // namespace velmora::usb
