// SPDX-License-Identifier: MIT
// Which USB devices are adapters (the vendor:product table, replaced by
// VELMORA_USB_IDS) and the stable order that numbers them as link indices.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "transfer_layer.h"

namespace velmora::usb {

struct UsbId {
    uint16_t vendor;
    uint16_t product;
    bool operator==(const UsbId&) const = default;
};

// The chip's default vendor:product pairs.
inline const std::vector<UsbId>& defaultIdTable() {
    static const std::vector<UsbId> table{{0x4348, 0x5537}, {0x1a86, 0x5537}};
    return table;
}

// Parses "vvvv:pppp[,vvvv:pppp...]" (hexadecimal). Items that do not parse
// are left out and named in `rejected`, one per entry.
std::vector<UsbId> parseIdTable(const std::string& text, std::vector<std::string>& rejected);

// The table in force: VELMORA_USB_IDS when set (rejected items logged), else
// the default one.
std::vector<UsbId> idTableInForce();

// The devices of the table, in link-index order: by bus number, then by port
// path, so that an adapter keeps its index when replugged into the same port.
std::vector<DeviceEntry> adaptersInIndexOrder(const std::vector<DeviceEntry>& devices, const std::vector<UsbId>& table);

// "bus 1 port 2.3", for log lines.
std::string describePlace(const DeviceEntry& device);

}  // namespace velmora::usb
