// SPDX-License-Identifier: MIT
// velmora list: every adapter that answers, with its identity.
#include <cstdio>
#include <string>
#include <vector>

#include "frame_format.h"
#include "status_text.h"
#include "subcommand.h"
#include "tool_error.h"

namespace velmora::tool {

namespace {

int runList(const ParsedArguments& arguments, bool useEmulator) {
    if (!arguments.positional().empty())
        throw usageError("unexpected argument '" + arguments.positional().front() + "'");
    const DriverLibrary driver(useEmulator);
    const std::vector<AnsweringAdapter> adapters = answeringAdapters(driver.vci());
    if (adapters.empty()) throw failure("no adapter answered");
    printLine(stdout, "DEV  SERIAL          HARDWARE  CHANNELS");
    for (const AnsweringAdapter& adapter : adapters) {
        char line[96];
        std::snprintf(line, sizeof line, "%-4u %-15s %-9s %s", adapter.device, serialNumberText(adapter.board).c_str(),
                      hardwareTypeText(adapter.board).c_str(), adapter.secondChannel ? "0,1" : "0");
        printLine(stdout, line);
    }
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

std::vector<AnsweringAdapter> answeringAdapters(const VelmoraExports& vci) {
    std::vector<AnsweringAdapter> adapters;
    for (uint32_t device = 0; device < VELMORA_MAX_DEVICES; ++device) {
        if (vci.openDevice(kDeviceType, device, 0) != 1) {
            vci.closeDevice(kDeviceType, device);
            continue;
        }
        AnsweringAdapter adapter{device, {}, false};
        vci.readBoardInfo(kDeviceType, device, &adapter.board);
        // The exports show only the second channel's flag (the bus report is
        // given only when it is set); an adapter that lacks it must have
        // reported the first.
        uint16_t report = 0xFFFF;
        const uint32_t result = vci.getReference(kDeviceType, device, 1, REF_BUS_REPORT, &report);
        adapter.secondChannel = result != 1 || report != 0xFFFF;
        vci.closeDevice(kDeviceType, device);
        adapters.push_back(adapter);
    }
    return adapters;
}

const Subcommand& listCommand() { return kList; }

}  // namespace velmora::tool
