// SPDX-License-Identifier: MIT
// velmora sniff: a live view of channels, one line per identifier with its
// count, rate and last data, the changed bytes marked, like cansniffer.
#include <algorithm>
#include <chrono>
#include <string>

#include "commands/capture.h"
#include "commands/channel_receive.h"
#include "commands/shared_options.h"
#include "commands/subcommands.h"
#include "runtime/adapter_session.h"
#include "runtime/driver_library.h"
#include "runtime/line_output.h"
#include "runtime/os_services.h"
#include "runtime/stop_waits.h"
#include "text/frame_format.h"
#include "text/host_time.h"
#include "text/sniff_table.h"
#include "text/tool_error.h"

namespace velmora::tool {

namespace {

using Clock = std::chrono::steady_clock;

// Polls the listed channels in a loop, gathers their frames in a SniffTable and prints that table
// once per refresh interval. runSniff reads its arguments before it loads the driver, so a bad
// option ends the command before a channel is started. Two deadlines pace the loop: periodStart
// plus the interval for the view, and watchDue for the check on lost adapters. The loop ends on a
// stop signal, after the requested number of refreshes, or when flushing the output reports false.
// kSniff ties runSniff to its name, options and help text.
constexpr uint32_t kReceiveBatch = 64;
// Home, clear: a terminal view redrawn in place.
constexpr const char* kRedraw = "\x1b[H\x1b[2J";

int runSniff(const ParsedArguments& arguments, bool useEmulator) {
    const std::vector<ChannelAddress> addresses = channelAddressesFrom(arguments.positional());
    ChannelSettings settings = channelSettingsFrom(arguments);
    std::optional<FilterList> filters;
    if (const auto text = arguments.value("filter")) filters = parseFilterList(*text);
    // One raw pair, derived from the filters, goes to all channels unless --acceptance was given,
    // which wins. The loop still tests each frame against the filters, so the view does not depend
    // on the adapter's filtering alone.
    if (filters && !settings.filter) settings.filter = acceptancePairFor(*filters);
    const auto interval = std::chrono::milliseconds(numberOption(arguments, "refresh", 50, 250));
    const uint32_t refreshes = numberOption(arguments, "count", 1, 0);
    const bool terminal = os::isTerminal(stdout);

    // The order of these objects matters: adapters uses the driver's functions and watch uses
    // adapters, and destruction runs in reverse.
    const DriverLibrary driver(useEmulator);
    const VelmoraExports& vci = driver.vci();
    // Caught before the first channel starts, so that Ctrl-C becomes a request the loop polls and
    // the objects above are destroyed normally.
    os::catchStopSignals();
    OpenAdapters adapters(vci);
    for (const ChannelAddress& address : addresses) adapters.startChannel(address, settings);
    AdapterWatch watch(adapters, arguments.has("reopen"));

    SniffTable table;
    LineOutput output(stdout, "stdout");
    CanFrame frames[kReceiveBatch];
    auto periodStart = Clock::now();
    auto watchDue = Clock::now() + kLongestReceiveWait;
    uint32_t shown = 0;
    bool framesCame = false;
    while (!os::stopRequested() && (refreshes == 0 || shown < refreshes)) {
        // The wait is bounded by whichever deadline comes first: 100 ms into a 250 ms period, at
        // most 150 ms are left. framesCame still describes the previous round here, so it may be
        // reset only after this call.
        const uint32_t waitMs =
            receiveWaitMs(addresses.size(), framesCame, std::min(periodStart + interval, watchDue) - Clock::now());
        framesCame = false;
        bool anyListened = false;
        for (const ChannelAddress& address : addresses) {
            if (watch.isAway(address.device)) continue;
            anyListened = true;
            const uint32_t received = receiveFrames(vci, address, frames, waitMs);
            framesCame = framesCame || received > 0;
            // The buffer is shared by all channels, so its frames go into the table before the
            // next receive overwrites them.
            for (uint32_t i = 0; i < received; ++i)
                if (!filters || filters->passes(frames[i])) table.add(address, frames[i]);
        }
        // With every adapter away no receive call blocks, and without this wait the loop would
        // spin.
        if (!anyListened) waitUnlessStoppedUntil(watchDue);
        auto now = Clock::now();
        if (now >= watchDue) {
            watchDue = now + kLongestReceiveWait;
            watch.check();
        }
        if (now - periodStart < interval) continue;
        // The measured time is passed, not the nominal interval: 30 frames in 0.3 s are 100 per
        // second, where 250 ms would give 120.
        table.refresh(std::chrono::duration<double>(now - periodStart).count());
        periodStart = now;
        ++shown;
        // On a terminal the view is redrawn; elsewhere each refresh is a
        // block of plain lines under a line with the host time.
        std::string header = timestampTextOf(hostNowUs()) + "  " + std::to_string(table.size()) + " identifiers";
        if (terminal) header = kRedraw + header;
        output.write(terminal ? header : "-- " + header);
        for (const std::string& line : table.lines(terminal)) output.write(line);
        if (!output.flush()) break;
    }
    return 0;
}

// The long names must match the strings that runSniff and channelSettingsFrom look up, and the
// default in the refresh text must match the fallback of 250.
constexpr OptionSpec kSniffOptions[] = {
    kBitrateOption,
    {"filter", 'f', "FILTERS", "candump filters, as dump takes them"},
    {"acceptance", '\0', "CODE:MASK", "the adapter's raw acceptance code and mask in hex"},
    kListenOnlyOption,
    {"refresh", 'r', "MS", "milliseconds between refreshes (default 250, at least 50)"},
    {"count", 'n', "COUNT", "stop after COUNT refreshes (default: run until Ctrl-C)"},
    kReopenOption,
};

constexpr Subcommand kSniff{"sniff",
                            "DEV:CH [DEV:CH ...]",
                            "a live view of identifiers and their data, like cansniffer",
                            "Opens the adapters, configures and starts the channels and shows, a few times a\n"
                            "second, one line per channel and identifier: its last length and data, the bytes\n"
                            "that changed since the last refresh in reverse video, how many frames came and\n"
                            "their rate. When stdout is no terminal each refresh is a block of plain lines\n"
                            "under a '-- (time)' line, a changed byte followed by '*'. An adapter that goes\n"
                            "away ends the view with status 1, or with -D is waited for and reopened.",
                            kSniffOptions,
                            runSniff};

}  // namespace

const Subcommand& sniffCommand() { return kSniff; }

}  // namespace velmora::tool
