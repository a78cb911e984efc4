// SPDX-License-Identifier: MIT
// The adapters' vendor:product table and the order of link indices.
#include "device_ids.h"

#include <algorithm>
#include <cstdlib>

#include "driver_log.h"

namespace velmora::usb {

namespace {

// Turns a text list of vendor:product pairs into a table, keeps the listed devices that match it
// and sorts them by bus and port path, so that a position in the result is a link index.
// idTableInForce() supplies the table that adaptersInIndexOrder() filters with. The environment is
// read again on each call, so a changed setting applies from the next call on.
bool parseHex16(const std::string& text, uint16_t& value) {
    if (text.empty() || text.size() > 4) return false;
    uint32_t result = 0;
    for (char c : text) {
        const int digit = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        if (digit < 0) return false;
        // Four digits at most keep this within 16 bits: "1a86" builds up as 0x1, 0x1a, 0x1a8,
        // 0x1a86.
        result = result * 16 + uint32_t(digit);
    }
    value = uint16_t(result);
    return true;
}

std::string trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool portPathBefore(const DeviceEntry& a, const DeviceEntry& b) {
    if (a.bus != b.bus) return a.bus < b.bus;
    // Ports compare as numbers and a shorter path comes before its extensions: 2, then 2.3, then
    // 10.
    return std::lexicographical_compare(a.ports.begin(), a.ports.begin() + a.portDepth, b.ports.begin(),
                                        b.ports.begin() + b.portDepth);
}

}  // namespace

std::vector<UsbId> parseIdTable(const std::string& text, std::vector<std::string>& rejected) {
    std::vector<UsbId> table;
    size_t start = 0;
    // With no comma left, start becomes size + 1 and ends the loop; a trailing comma gives one
    // more, empty item, which is skipped.
    while (start <= text.size()) {
        const size_t comma = std::min(text.find(',', start), text.size());
        const std::string item = trimmed(text.substr(start, comma - start));
        start = comma + 1;
        if (item.empty()) continue;
        const size_t colon = item.find(':');
        UsbId id{};
        // Only the ends of the item were trimmed, so a space beside the colon, a missing half or a
        // second colon rejects it.
        if (colon == std::string::npos || !parseHex16(item.substr(0, colon), id.vendor) ||
            !parseHex16(item.substr(colon + 1), id.product)) {
            rejected.push_back(item);
            continue;
        }
        if (std::find(table.begin(), table.end(), id) == table.end()) table.push_back(id);
    }
    return table;
}

std::vector<UsbId> idTableInForce() {
    const char* text = std::getenv("VELMORA_USB_IDS");
    // A variable that is set replaces the default table even when none of its items parse; the
    // table is then empty and no device matches.
    if (!text) return defaultIdTable();
    std::vector<std::string> rejected;
    std::vector<UsbId> table = parseIdTable(text, rejected);
    for (const std::string& item : rejected)
        logLine("VELMORA_USB_IDS: '%s' is not vvvv:pppp in hexadecimal; left out", item.c_str());
    return table;
}

std::vector<DeviceEntry> adaptersInIndexOrder(const std::vector<DeviceEntry>& devices,
                                              const std::vector<UsbId>& table) {
    std::vector<DeviceEntry> adapters;
    for (const DeviceEntry& device : devices) {
        if (std::find(table.begin(), table.end(), UsbId{device.vendor, device.product}) != table.end())
            adapters.push_back(device);
    }
    std::stable_sort(adapters.begin(), adapters.end(), portPathBefore);
    return adapters;
}

std::string describePlace(const DeviceEntry& device) {
    std::string text = "bus " + std::to_string(device.bus) + " port ";
    for (uint8_t level = 0; level < device.portDepth; ++level) {
        if (level) text += '.';
        text += std::to_string(device.ports[level]);
    }
    if (device.portDepth == 0) text += '-';
    return text;
}

}  // namespace velmora::usb
