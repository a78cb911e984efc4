// SPDX-License-Identifier: MIT
// The adapters as Linux shows them without opening any (sysfs and the
// device nodes): each USB device of the ID table in link-index order, where
// it is, its serial number, and what would keep this process from opening
// it. The tool reads it to say why an adapter did not open.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "transfer_layer.h"

namespace velmora::usb {

// What stops an open, in the order the driver's open would meet it.
enum class OpenObstacle : uint8_t {
    None,
    Permission,        // the device node is not readable and writable for this process
    MissingEndpoints,  // its descriptors lack what an adapter needs
    Claimed,           // another program has claimed its interface
};

struct SurveyedAdapter {
    DeviceEntry entry;   // bus, port path and IDs; entry.id is unused
    std::string serial;  // empty when the device reports none
    std::string node;    // "/dev/bus/usb/001/004"
    OpenObstacle obstacle = OpenObstacle::None;
    std::string missing;  // for MissingEndpoints: "bulk-out, interrupt-in"
};

// The ID table's devices (VELMORA_USB_IDS as the driver reads it), in the
// driver's link-index order.
std::vector<SurveyedAdapter> surveyAdapters();

// A configuration's interfaces from a device's raw descriptors (the device
// descriptor, then each configuration's): the configuration numbered
// `configuration`, or the first when none has that number. Descriptors
// that are cut short end the walk; nothing past the bytes is read.
DeviceDescription describeRawDescriptors(const std::vector<uint8_t>& bytes, uint8_t configuration);

}  // namespace velmora::usb
