// SPDX-License-Identifier: MIT
// velmora list: every adapter that answers, with its identity.
#include <cstdio>
#include <string>

#include "frame_format.h"
#include "status_text.h"
#include "subcommand.h"
#include "tool_error.h"

namespace velmora::tool {

namespace {

// Which channels the adapter reported present. The exports show only the
// second channel's flag (the bus report is given only when it is set); an
// adapter that lacks it must have reported the first.
std::string presentChannels(const VelmoraExports& vci, uint32_t device) {
    uint16_t report = 0xFFFF;
    const uint32_t result = vci.getReference(kDeviceType, device, 1, REF_BUS_REPORT, &report);
    const bool secondChannel = result != 1 || report != 0xFFFF;
    return secondChannel ? "0,1" : "0";
}

int runList(const ParsedArguments& arguments, bool useEmulator) {
    if (!arguments.positional().empty())
        throw usageError("unexpected argument '" + arguments.positional().front() + "'");
    const DriverLibrary driver(useEmulator);
    const VelmoraExports& vci = driver.vci();
    int found = 0;
    for (uint32_t device = 0; device < VELMORA_MAX_DEVICES; ++device) {
        if (vci.openDevice(kDeviceType, device, 0) != 1) {
            vci.closeDevice(kDeviceType, device);
            continue;
        }
        BoardInfo board{};
        vci.readBoardInfo(kDeviceType, device, &board);
        const std::string channels = presentChannels(vci, device);
        vci.closeDevice(kDeviceType, device);
        if (found++ == 0) printLine(stdout, "DEV  SERIAL          HARDWARE  CHANNELS");
        char line[96];
        std::snprintf(line, sizeof line, "%-4u %-15s %-9s %s", device, serialNumberText(board).c_str(),
                      hardwareTypeText(board).c_str(), channels.c_str());
        printLine(stdout, line);
    }
    if (found == 0) throw failure("no adapter answered");
    return 0;
}

constexpr Subcommand kList{"list",
                           "",
                           "list the adapters that answer",
                           "Opens device indices 0..15 in turn and shows each adapter that answers: its index,\n"
                           "serial number, hardware type and the channels it reports present.",
                           {},
                           runList};

}  // namespace

const Subcommand& listCommand() { return kList; }

}  // namespace velmora::tool
