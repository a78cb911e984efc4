// SPDX-License-Identifier: MIT
// velmora list: every adapter that answers, with its identity.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "frame_format.h"
#include "status_text.h"
#include "subcommand.h"
#include "tool_error.h"

namespace velmora::tool {

namespace {

// Probes the device indices below VELMORA_MAX_DEVICES one after another and prints a table row for
// each adapter that opens. runList reads the identity and channels through a short-lived
// OpenAdapter, and channelList joins the channel numbers with commas, as in 0,1. kList ties
// runList to its name and help, and listCommand hands it out.
std::string channelList(const std::vector<uint32_t>& channels) {
    std::string text;
    for (const uint32_t channel : channels) text += (text.empty() ? "" : ",") + std::to_string(channel);
    return text;
}

int runList(const ParsedArguments& arguments, bool useEmulator) {
    if (!arguments.positional().empty())
        throw usageError("unexpected argument '" + arguments.positional().front() + "'");
    const DriverLibrary driver(useEmulator);
    const VelmoraExports& vci = driver.vci();
    int found = 0;
    for (uint32_t device = 0; device < VELMORA_MAX_DEVICES; ++device) {
        std::optional<OpenAdapter> adapter;
        try {
            // Only the opening is inside the try: an index that fails to open is skipped, but an
            // error from the reads below ends the listing.
            adapter.emplace(vci, device);
        } catch (const ToolError&) {
            continue;
        }
        const BoardInfo board = adapter->boardInfo();
        const std::string channels = channelList(adapter->presentChannels());
        adapter.reset();
        // The header waits for the first adapter, so a run that finds none prints no empty table.
        if (found++ == 0) printLine(stdout, "DEV  SERIAL          HARDWARE  CHANNELS");
        char line[96];
        // A row longer than 95 characters is cut, not overrun.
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
