// SPDX-License-Identifier: MIT
// The adapters' USB side on Linux, from the USB driver library's survey of
// sysfs, and the udev rule that gives access to them.
#include <cstdio>
#include <filesystem>

#include "device_ids.h"
#include "runtime/os_services.h"
#include "runtime/usb_adapters.h"
#include "usb_survey.h"

namespace velmora::tool {

namespace {

// Turns the driver library's survey of USB adapters into text for the tool, and picks the advice
// that fits a permission problem. usbAdapters() asks for the survey at each call and keeps its
// order, which usbOpenFailureCause() relies on to index by device number. When the obstacle is
// permission, that function adds permissionAdvice(), whose wording depends on whether the udev
// rule is already in one of kRuleFolders or still has to be copied there.
constexpr const char* kRuleName = "70-velmora.rules";
// The folders udev reads its rules from.
constexpr const char* kRuleFolders[] = {"/etc/udev/rules.d", "/run/udev/rules.d", "/usr/lib/udev/rules.d",
                                        "/lib/udev/rules.d"};

std::string obstacleText(const usb::SurveyedAdapter& adapter) {
    switch (adapter.obstacle) {
    case usb::OpenObstacle::Permission:
        return "no permission on " + adapter.node;
    case usb::OpenObstacle::MissingEndpoints:
        return "its descriptors lack what an adapter has: " + adapter.missing;
    case usb::OpenObstacle::Claimed:
        return "its interface is claimed by another program";
    case usb::OpenObstacle::None:
        break;
    }
    return "";
}

std::string installedRule() {
    for (const char* folder : kRuleFolders) {
        const std::filesystem::path rule = std::filesystem::path(folder) / kRuleName;
        std::error_code error;
        // With an error_code, a folder that cannot be examined counts as having no rule instead of
        // throwing, and the search goes on; the first match wins.
        if (std::filesystem::exists(rule, error)) return rule.string();
    }
    return "";
}

// The copy an install ships beside the library (lib/udev/rules.d).
std::string shippedRule() {
    // Normalizing drops "bin/.." from the text: /opt/velmora/bin gives
    // /opt/velmora/lib/udev/rules.d/70-velmora.rules, fit for the command in the advice.
    const std::filesystem::path rule =
        (std::filesystem::path(os::executableDirectory()) / ".." / "lib" / "udev" / "rules.d" / kRuleName)
            .lexically_normal();
    std::error_code error;
    return std::filesystem::exists(rule, error) ? rule.string() : "";
}

}  // namespace

std::vector<UsbAdapter> usbAdapters() {
    std::vector<UsbAdapter> adapters;
    for (const usb::SurveyedAdapter& surveyed : usb::surveyAdapters()) {
        const usb::DeviceEntry& entry = surveyed.entry;
        std::string port;
        // Ports {2, 3} with depth 2 give "2.3"; depth 0 leaves the text empty, which is shown as
        // "-".
        for (uint8_t level = 0; level < entry.portDepth; ++level)
            port += (level ? "." : "") + std::to_string(entry.ports[level]);
        char ids[16];
        std::snprintf(ids, sizeof ids, "%04x:%04x", entry.vendor, entry.product);
        adapters.push_back({entry.bus, port.empty() ? "-" : port, ids, surveyed.serial.empty() ? "-" : surveyed.serial,
                            obstacleText(surveyed), surveyed.obstacle == usb::OpenObstacle::Permission});
    }
    return adapters;
}

std::string usbIdTable() {
    std::string text;
    for (const usb::UsbId& id : usb::idTableInForce()) {
        char item[16];
        std::snprintf(item, sizeof item, "%04x:%04x", id.vendor, id.product);
        text += (text.empty() ? "" : ", ") + std::string(item);
    }
    return text.empty() ? "none" : text;
}

std::string permissionAdvice() {
    const std::string reload = "sudo udevadm control --reload-rules && sudo udevadm trigger";
    const std::string installed = installedRule();
    // A rule already in place needs only to be applied, or the user to join its group, so the copy
    // command is left out.
    if (!installed.empty())
        return "the udev rule " + installed + " gives it to group plugdev and to the user at the seat: " + reload +
               ", or join plugdev (sudo usermod -aG plugdev $USER, then log in again)";
    const std::string shipped = shippedRule();
    return "install the udev rule that gives it: sudo cp " +
           (shipped.empty() ? std::string("packaging/linux/") + kRuleName + " (of the source tree)" : shipped) +
           " /etc/udev/rules.d/ && " + reload;
}

std::string usbOpenFailureCause(uint32_t device) {
    const std::vector<UsbAdapter> adapters = usbAdapters();
    // An index past the end, as after an adapter was unplugged, gets the same empty answer as a
    // device without an obstacle, so empty does not prove that the device is there.
    if (device >= adapters.size() || adapters[device].obstacle.empty()) return "";
    const UsbAdapter& adapter = adapters[device];
    return adapter.obstacle + (adapter.noPermission ? "; " + permissionAdvice() : "");
}

}  // namespace velmora::tool
