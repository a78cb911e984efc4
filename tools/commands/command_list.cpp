// SPDX-License-Identifier: MIT
// velmora list: every adapter that answers, with its identity.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "commands/subcommands.h"
#include "runtime/adapter_session.h"
#include "runtime/driver_library.h"
#include "runtime/line_output.h"
#include "runtime/usb_adapters.h"
#include "text/frame_format.h"
#include "text/status_text.h"
#include "text/tool_error.h"

namespace velmora::tool {

namespace {

// Joins with commas and puts none before the first: channels 0 and 1 give "0,1", an empty list
// gives an empty text.
std::string channelList(const std::vector<uint32_t>& channels) {
    std::string text;
    for (const uint32_t channel : channels) text += (text.empty() ? "" : ",") + std::to_string(channel);
    return text;
}

// list --verbose: every USB device of the ID table, whether it opens and,
// when not, why. The survey comes first, so that it sees the devices as
// other programs hold them, not as this one's opens leave them.
int listUsbAdapters(const VelmoraExports& vci) {
    const std::vector<UsbAdapter> adapters = usbAdapters();
    // No matching device is an error rather than an empty table, and the message names the table's
    // IDs so the user can compare them with what is plugged in.
    if (adapters.empty()) throw failure("no USB device of the adapter table (" + usbIdTable() + ") is plugged in");
    printLine(stdout, "DEV  BUS  PORT     ID         USB SERIAL        OPENS");
    int opened = 0;
    bool noPermission = false;
    // The position in the survey doubles as the device index passed to OpenAdapter, so the list
    // must not be sorted or filtered here. Entries beyond VELMORA_MAX_DEVICES are not shown.
    for (uint32_t device = 0; device < adapters.size() && device < VELMORA_MAX_DEVICES; ++device) {
        const UsbAdapter& adapter = adapters[device];
        std::string opens;
        // Each device has its own try block, so one that fails becomes a "no" row and the rest are
        // still examined.
        try {
            // Lives only to the end of the try block, so no adapter object is carried over to the
            // next device.
            const OpenAdapter open(vci, device);
            const BoardInfo board = open.boardInfo();
            opens = "yes: " + serialNumberText(board) + " " + hardwareTypeText(board) + ", channels " +
                    channelList(open.presentChannels());
            // Reached only after the board information and the channels were read as well; an
            // adapter that opens but fails either query is reported as "no".
            ++opened;
        } catch (const ToolError& error) {
            // The survey's reason, or the library's account ("status ...").
            const std::string text = error.what();
            const std::string said = "did not open: ";
            // The reason is the survey's obstacle if it found one. Otherwise the text after "did
            // not open: " is used, so a message ending in "did not open: status 5" is shown as
            // "no: status 5"; a message without that phrase is shown whole.
            const size_t at = text.find(said);
            opens = "no: " + (!adapter.obstacle.empty() ? adapter.obstacle
                              : at == std::string::npos ? text
                                                        : text.substr(at + said.size()));
            // Stays true once set, so that the advice is printed a single time below the table
            // however many devices lack permission.
            noPermission = noPermission || adapter.noPermission;
        }
        char line[160];
        // The widths match the header's columns. The last column is appended outside the fixed
        // buffer, so a long reason is not cut off by it.
        std::snprintf(line, sizeof line, "%-4u %-4u %-8s %-10s %-17s ", device, adapter.bus, adapter.port.c_str(),
                      adapter.ids.c_str(), adapter.serial.c_str());
        printLine(stdout, line + opens);
    }
    if (noPermission) printLine(stdout, "For permission, " + permissionAdvice());
    // Thrown after the table, so the reasons are already on screen when the command fails.
    if (opened == 0) throw failure("none of the adapters opened");
    return 0;
}

// Without --verbose the list comes from answeringAdapters, so devices that do not open are simply
// absent; the verbose path starts from the USB devices and shows those too.
int runList(const ParsedArguments& arguments, bool useEmulator) {
    if (!arguments.positional().empty())
        throw usageError("unexpected argument '" + arguments.positional().front() + "'");
    // Refused before the driver is loaded, as the survey looks at real USB devices and would say
    // nothing about emulated ones.
    if (useEmulator && arguments.has("verbose"))
        throw usageError("--verbose shows the adapters' USB devices, which the emulator has none of");
    const DriverLibrary driver(useEmulator);
    const VelmoraExports& vci = driver.vci();
    if (arguments.has("verbose")) return listUsbAdapters(vci);
    const std::vector<AnsweringAdapter> adapters = answeringAdapters(vci);
    // Checked before the header is printed, so a failure leaves no empty table on stdout.
    if (adapters.empty()) throw failure("no adapter answered");
    printLine(stdout, "DEV  SERIAL          HARDWARE  CHANNELS");
    for (const AnsweringAdapter& adapter : adapters) {
        char line[96];
        // Widths 4, 15 and 9, each followed by a space, line up with the header; changing one
        // means changing the other.
        std::snprintf(line, sizeof line, "%-4u %-15s %-9s %s", adapter.device, serialNumberText(adapter.board).c_str(),
                      hardwareTypeText(adapter.board).c_str(), channelList(adapter.channels).c_str());
        printLine(stdout, line);
    }
    return 0;
}

constexpr OptionSpec kListOptions[] = {
    {"verbose", 'v', "",
     "show every USB device of the driver's ID table instead: bus, port path,\n"
     "USB serial number, and whether it opens or why not (Linux)"},
};

constexpr Subcommand kList{"list",
                           "",
                           "list the adapters that answer",
                           "Opens device indices 0..15 in turn and shows each adapter that answers: its index,\n"
                           "serial number, hardware type and the channels it reports present. With --verbose,\n"
                           "every USB device the driver would number, in device-index order, whether or not\n"
                           "it opens: no permission on its device node, its interface claimed by another\n"
                           "program, or endpoints missing from its descriptors.",
                           kListOptions,
                           runList};

}  // namespace

const Subcommand& listCommand() { return kList; }

}  // namespace velmora::tool
