// SPDX-License-Identifier: MIT
// The survey of the adapters from sysfs: their attributes and raw
// descriptors, the access this process has to their device nodes, and the
// drivers bound to their interfaces (usbfs for a program's claim).
#include "usb_survey.h"

#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "device_ids.h"
#include "usb_link.h"

namespace velmora::usb {

namespace {

// Lists the adapters found in sysfs and what would stop this process from opening each one.
// surveyAdapters reads the attributes of every device directory, lets the id table select and
// order the entries, then has findObstacle fill in the rest. That check parses the raw descriptors
// into the same description an open link uses and passes it to selectEndpoints, so survey and open
// judge endpoints alike. Nothing is opened or claimed on the device itself, and unreadable
// attributes show up as empty text.
constexpr const char* kDevices = "/sys/bus/usb/devices/";
// The kernel's name of the driver a program's claim through usbfs binds.
constexpr const char* kProgramsDriver = "usbfs";

// The standard descriptors' fields this reads, by byte offset.
namespace descriptor {
constexpr size_t kLength = 0, kType = 1;
constexpr uint8_t kConfiguration = 2, kInterface = 4, kEndpoint = 5;
constexpr size_t kConfigurationTotalLength = 2, kConfigurationValue = 5, kConfigurationSize = 9;
constexpr size_t kInterfaceNumber = 2, kInterfaceAlternate = 3, kInterfaceSize = 9;
constexpr size_t kEndpointAddress = 2, kEndpointAttributes = 3, kEndpointMaxPacket = 4, kEndpointSize = 7;
constexpr uint8_t kTransferTypeMask = 0x03;
// Indexed by the low two bits of an endpoint's attributes: 0x02 gives Bulk and 0x03 gives
// Interrupt. The order must therefore stay that of the USB transfer type codes.
constexpr EndpointKind kKinds[] = {EndpointKind::Control, EndpointKind::Isochronous, EndpointKind::Bulk,
                                   EndpointKind::Interrupt};
static_assert(std::size(kKinds) == kTransferTypeMask + 1);
}  // namespace descriptor

// Low byte first: 0x00, 0x02 gives 0x0200, or 512. The caller must make sure that at + 1 is inside
// the vector.
uint16_t le16(const std::vector<uint8_t>& bytes, size_t at) { return uint16_t(bytes[at] | bytes[at + 1] << 8); }

// A missing or unreadable file gives an empty string, which parseNumber rejects. getline drops the
// newline that would otherwise fail its check for trailing text.
std::string readAttribute(const std::string& device, const char* name) {
    std::ifstream file(kDevices + device + "/" + name);
    std::string text;
    std::getline(file, text);
    return text;
}

std::vector<uint8_t> readBytes(const std::string& device, const char* name) {
    std::ifstream file(kDevices + device + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Accepts the text only if all of it is a number no greater than the limit; value is untouched
// otherwise. An overflowing number comes back from strtoul as its maximum and fails the limit.
bool parseNumber(const std::string& text, int base, uint32_t limit, uint32_t& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    const unsigned long parsed = std::strtoul(text.c_str(), &end, base);
    if (*end != '\0' || parsed > limit) return false;
    value = uint32_t(parsed);
    return true;
}

// "1-4.2" is port 4 of bus 1, then port 2 of the hub there.
bool parsePortPath(const std::string& name, DeviceEntry& entry) {
    // Root hubs, named like "usb1", have no dash and are turned down here.
    const size_t dash = name.find('-');
    if (dash == std::string::npos) return false;
    size_t at = dash + 1;
    // For "1-4.2" the passes start at 2 and 4 and store ports 4 and 2. Running while at equals the
    // size makes a trailing dot, as in "1-4.", yield an empty port that fails to parse.
    while (at <= name.size()) {
        const size_t dot = std::min(name.find('.', at), name.size());
        uint32_t port = 0;
        if (entry.portDepth == kMaxPortDepth || !parseNumber(name.substr(at, dot - at), 10, 255, port)) return false;
        entry.ports[entry.portDepth++] = uint8_t(port);
        at = dot + 1;
    }
    return true;
}

// Whether a program holds one of the device's interfaces ("1-4:1.0").
bool claimedByAProgram(const std::string& device) {
    // A directory that cannot be opened counts as not claimed.
    DIR* directory = opendir((kDevices + device).c_str());
    if (!directory) return false;
    bool claimed = false;
    while (dirent* item = readdir(directory)) {
        const std::string name = item->d_name;
        if (name.compare(0, device.size() + 1, device + ":") != 0) continue;
        char target[PATH_MAX];
        // readlink adds no terminator, so the string below is built from the returned length. An
        // interface without a driver has no such link and is skipped.
        const ssize_t length =
            readlink((kDevices + device + "/" + name + "/driver").c_str(), target, sizeof target - 1);
        if (length <= 0) continue;
        const std::string driver(target, size_t(length));
        // Compares the last part of the link's target, so a path ending in "/drivers/usbfs"
        // matches.
        claimed = claimed || driver.substr(driver.rfind('/') + 1) == kProgramsDriver;
    }
    closedir(directory);
    return claimed;
}

void findObstacle(const std::string& device, SurveyedAdapter& adapter) {
    // The first obstacle found is the one reported, permission before endpoints before a claim.
    // Other errors from access, such as an absent node, do not count as lack of permission.
    if (access(adapter.node.c_str(), R_OK | W_OK) != 0 && (errno == EACCES || errno == EPERM)) {
        adapter.obstacle = OpenObstacle::Permission;
        return;
    }
    // Stays 0 if the attribute is empty or unreadable; unless a configuration has that value, the
    // parser then falls back to the first one.
    uint32_t configuration = 0;
    parseNumber(readAttribute(device, "bConfigurationValue"), 10, 255, configuration);
    AdapterEndpoints endpoints{};
    if (!selectEndpoints(describeRawDescriptors(readBytes(device, "descriptors"), uint8_t(configuration)), endpoints,
                         adapter.missing)) {
        adapter.obstacle = OpenObstacle::MissingEndpoints;
        return;
    }
    // selectEndpoints writes to this text even when it succeeds, so the leftover is removed.
    adapter.missing.clear();
    if (claimedByAProgram(device)) adapter.obstacle = OpenObstacle::Claimed;
}

}  // namespace

DeviceDescription describeRawDescriptors(const std::vector<uint8_t>& bytes, uint8_t configuration) {
    using namespace descriptor;
    DeviceDescription description;
    // An empty description makes selectEndpoints report "an interface" as missing.
    if (bytes.size() < 2 || bytes[kLength] < 2) return description;
    // The configurations after the device descriptor; the chosen one's span.
    size_t chosenStart = 0, chosenEnd = 0;
    // Steps from one configuration to the next by total length: after an 18-byte device descriptor
    // and a configuration of 32 bytes, the next starts at 50. The bound guarantees the nine bytes
    // read below, and a total under nine ends the walk.
    for (size_t at = bytes[kLength]; at + kConfigurationSize <= bytes.size();) {
        const size_t total = le16(bytes, at + kConfigurationTotalLength);
        if (bytes[at + kType] != kConfiguration || bytes[at + kLength] < kConfigurationSize ||
            total < kConfigurationSize)
            break;
        const bool exact = bytes[at + kConfigurationValue] == configuration;
        // The first configuration is kept as a fallback until an exact match replaces it.
        if (exact || chosenEnd == 0) {
            chosenStart = at;
            // Cut to the bytes at hand, in case the stated total runs past them.
            chosenEnd = std::min(at + total, bytes.size());
        }
        if (exact) break;
        at += total;
    }
    if (chosenEnd == 0) return description;
    for (size_t at = chosenStart + bytes[chosenStart + kLength]; at + 2 <= chosenEnd;) {
        const size_t length = bytes[at + kLength];
        // A length below 2 could stall the walk, and one past the end would read outside the
        // configuration.
        if (length < 2 || at + length > chosenEnd) break;
        if (bytes[at + kType] == kInterface && length >= kInterfaceSize) {
            description.interfaces.push_back({bytes[at + kInterfaceNumber], bytes[at + kInterfaceAlternate], {}});
        } else if (bytes[at + kType] == kEndpoint && length >= kEndpointSize && !description.interfaces.empty()) {
            // Endpoints follow their interface in the descriptors, so each belongs to the latest
            // one added. Descriptors of other types are passed over by their length.
            description.interfaces.back().endpoints.push_back(
                {bytes[at + kEndpointAddress], kKinds[bytes[at + kEndpointAttributes] & kTransferTypeMask],
                 le16(bytes, at + kEndpointMaxPacket)});
        }
        at += length;
    }
    return description;
}

std::vector<SurveyedAdapter> surveyAdapters() {
    std::vector<SurveyedAdapter> found;
    std::vector<std::string> names;
    std::vector<DeviceEntry> entries;
    if (DIR* directory = opendir(kDevices)) {
        while (dirent* item = readdir(directory)) {
            const std::string name = item->d_name;
            // Interfaces ("1-4:1.0") and the directory's own entries are no devices.
            if (name.empty() || name[0] == '.' || name.find(':') != std::string::npos) continue;
            DeviceEntry entry{};
            uint32_t vendor = 0, product = 0, bus = 0, address = 0;
            if (!parseNumber(readAttribute(name, "idVendor"), 16, 0xFFFF, vendor) ||
                !parseNumber(readAttribute(name, "idProduct"), 16, 0xFFFF, product) ||
                !parseNumber(readAttribute(name, "busnum"), 10, 255, bus) ||
                !parseNumber(readAttribute(name, "devnum"), 10, 255, address) || !parsePortPath(name, entry))
                continue;
            // The id is the position in names, which is how the sysfs name is found again after
            // the entries have been put in index order. Both vectors must grow together.
            entry.id = names.size();
            entry.vendor = uint16_t(vendor);
            entry.product = uint16_t(product);
            entry.bus = uint8_t(bus);
            entry.address = uint8_t(address);
            names.push_back(name);
            entries.push_back(entry);
        }
        closedir(directory);
    }
    for (const DeviceEntry& entry : adaptersInIndexOrder(entries, idTableInForce())) {
        SurveyedAdapter adapter;
        adapter.entry = entry;
        const std::string& name = names[entry.id];
        adapter.serial = readAttribute(name, "serial");
        char node[32];
        // Bus 1, address 7 gives /dev/bus/usb/001/007. The node has to be set before findObstacle,
        // which tests access to it.
        std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", entry.bus, entry.address);
        adapter.node = node;
        findObstacle(name, adapter);
        found.push_back(std::move(adapter));
    }
    return found;
}

}  // namespace velmora::usb
