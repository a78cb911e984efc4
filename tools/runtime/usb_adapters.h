// SPDX-License-Identifier: MIT
// The adapters' USB side, seen apart from the library: every USB device of
// the driver's ID table in device-index order, and for one that cannot be
// opened, why (no permission on its device node, its interface claimed by
// another program, endpoints missing) with what to do about permission.
// On Linux from sysfs through the driver's survey; on Windows the vendor's
// driver owns the USB side and there is none.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::tool {

struct UsbAdapter {
    uint32_t bus;
    std::string port;    // "2.3"
    std::string ids;     // "4348:5537"
    std::string serial;  // "-" when the device has none
    // Why it cannot be opened ("no permission on /dev/bus/usb/001/004"), or
    // empty when nothing stands in the way.
    std::string obstacle;
    bool noPermission;
};

// Throws a failure on a system without the survey.
std::vector<UsbAdapter> usbAdapters();
// "4348:5537, 1a86:5537": the ID table in force.
std::string usbIdTable();
// How to get read and write access to the adapters: the udev rule and the
// command that installs it (or applies it, when it is installed).
std::string permissionAdvice();
// Why adapter `device` does not open, as the rest of a one-line message
// (with the advice when it is permission), or empty when its USB side shows
// nothing in the way.
std::string usbOpenFailureCause(uint32_t device);

}  // namespace velmora::tool
