// SPDX-License-Identifier: MIT
// velmora busload and velmora errors: a line a second about each channel.
#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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
#include "text/status_text.h"
#include "text/tool_error.h"

namespace velmora::tool {

namespace {

using Clock = std::chrono::steady_clock;

// Reports are spaced by this; the bus-load figure comes from the library's own one-second sample,
// so a shorter interval would mostly produce retries.
constexpr auto kReportInterval = std::chrono::seconds(1);
// The most frames taken from a channel in one call; the buffer is only a place to drain them into,
// and its contents are never looked at.
constexpr uint32_t kReceiveBatch = 64;
// A report not yet to be had (the library's second is not over) is asked
// for again this much later.
constexpr auto kReportRetry = std::chrono::milliseconds(1);

using ChannelReport =
    std::function<std::optional<std::string>(const VelmoraExports&, const OpenAdapter&, ChannelAddress)>;

// Starts the channels and, once a second, asks report for a line per
// channel; report gives nothing when it has no line yet and is asked again
// shortly after. A first call before the loop (and after an adapter came
// back), whose line is not shown, starts the bus-load sample. Received
// frames are taken meanwhile so that the rings never fill.
void reportEverySecond(const ParsedArguments& arguments, bool useEmulator, const std::vector<ChannelAddress>& addresses,
                       uint32_t defaultReports, const ChannelReport& report) {
    // Options are read before the driver loads, so a bad one leaves the adapters untouched. A
    // count of 0 means no limit, the default busload passes; errors passes 1.
    const ChannelSettings settings = channelSettingsFrom(arguments);
    const uint32_t reports = numberOption(arguments, "count", 1, defaultReports);

    const DriverLibrary driver(useEmulator);
    const VelmoraExports& vci = driver.vci();
    os::catchStopSignals();
    OpenAdapters adapters(vci);
    for (const ChannelAddress& address : addresses) adapters.startChannel(address, settings);
    AdapterWatch watch(adapters, arguments.has("reopen"));
    // Calls report for one device's channels and ignores the result. It runs per device so that an
    // adapter coming back restarts its own samples without disturbing the others.
    const auto startSamples = [&](uint32_t device) {
        for (const ChannelAddress& address : addresses)
            if (address.device == device) report(vci, adapters.at(device), address);
    };
    // Must follow the startChannel calls above, since report queries channels that are already
    // running.
    for (const uint32_t device : adapters.devices()) startSamples(device);

    CanFrame frames[kReceiveBatch];
    uint32_t printed = 0;
    // One flag per channel, in the order of addresses: true once its line for the current round is
    // printed. It keeps a retry from printing that line twice.
    std::vector<bool> reported(addresses.size(), false);
    auto due = Clock::now() + kReportInterval;
    auto watchDue = Clock::now() + kLongestReceiveWait;
    bool framesCame = false;
    while (!os::stopRequested() && (reports == 0 || printed < reports)) {
        // The wait is bounded by whichever comes first, the next report or the next adapter check,
        // so that sleeping in receive delays neither.
        const uint32_t waitMs = receiveWaitMs(addresses.size(), framesCame, std::min(due, watchDue) - Clock::now());
        framesCame = false;
        bool anyListened = false;
        for (const ChannelAddress& address : addresses) {
            if (watch.isAway(address.device)) continue;
            anyListened = true;
            // receiveFrames stands left of the ||, so it runs for every listening channel. With
            // the operands swapped, one channel's frames would short-circuit the test and leave
            // the later channels undrained.
            framesCame = receiveFrames(vci, address, frames, waitMs) > 0 || framesCame;
        }
        // With every adapter away there is no receive call to sleep in, and the loop would spin;
        // it sleeps until the next check instead.
        if (!anyListened) waitUnlessStoppedUntil(watchDue);
        if (Clock::now() >= watchDue) {
            watchDue = Clock::now() + kLongestReceiveWait;
            // check returns the devices whose samples have to be started anew, and this happens
            // before any report in the same turn asks for their lines.
            for (const uint32_t device : watch.check()) startSamples(device);
        }
        // Before the report is due, the loop only drains frames and watches the adapters.
        if (Clock::now() < due) continue;
        // One line per channel and second; an away adapter's channels have
        // none and hold up no other's.
        bool complete = true;
        for (size_t i = 0; i < addresses.size(); ++i) {
            if (reported[i] || watch.isAway(addresses[i].device)) continue;
            // For two channels where 0.0 has a line and 0.1 has none yet, 0.0 is printed and
            // marked, and complete turns false. About a millisecond later the round resumes and
            // asks only 0.1.
            if (const auto line = report(vci, adapters.at(addresses[i].device), addresses[i])) {
                printLine(stdout, interfaceName(addresses[i]) + "  " + *line);
                reported[i] = true;
            } else {
                complete = false;
            }
        }
        if (complete) {
            ++printed;
            // Added to the due time rather than to the present, so time spent printing does not
            // push later reports back.
            due += kReportInterval;
            std::fill(reported.begin(), reported.end(), false);
        } else {
            // The round stays open: printed and the flags are left alone, and only the time of the
            // next attempt moves. Without the small delay the loop would ask again at once.
            due = std::max(due, Clock::now() + kReportRetry);
        }
    }
}

// Any number of channels may share one run, each with its own line. The 0 makes it run until
// stopped unless --count is given.
int runBusload(const ParsedArguments& arguments, bool useEmulator) {
    const std::vector<ChannelAddress> addresses = channelAddressesFrom(arguments.positional());
    reportEverySecond(
        arguments, useEmulator, addresses, 0,
        [](const VelmoraExports& vci, const OpenAdapter&, ChannelAddress address) -> std::optional<std::string> {
            const auto report = readBusReport(vci, address);
            // An empty result means "not ready yet" to reportEverySecond, which asks again. An
            // error from readBusReport is not caught here and ends the command, unlike in
            // runErrors.
            if (!report) return std::nullopt;
            return describeBusReport(*report);
        });
    return 0;
}

// The record comes from errorInfo, and the bus report only adds the bus-off state. The lambda
// always returns a line or throws, so a round here never waits for a retry.
int runErrors(const ParsedArguments& arguments, bool useEmulator) {
    const ChannelAddress address = singleChannelFrom(arguments);
    // Bus-off shows only in the bus report, which adapters without a second
    // channel do not give.
    bool busReports = true;
    // Kept outside the lambda so that it outlasts a call: when a bus report is not ready, the last
    // known state is shown. It starts as false, which is also what an adapter without bus reports
    // shows.
    bool busOff = false;
    reportEverySecond(
        arguments, useEmulator, {address}, 1,
        [&](const VelmoraExports& vci, const OpenAdapter& adapter, ChannelAddress) -> std::optional<std::string> {
            try {
                // Once a report has failed, busReports is false and the query is skipped for the
                // rest of the run, while the error record is still read each second.
                if (const auto report = busReports ? readBusReport(vci, address) : std::nullopt)
                    busOff = (*report & BUS_REPORT_BUS_STATE) != 0;
            } catch (const ToolError&) {
                busReports = false;
            }
            // Outside the try block on purpose: a failure to read the error record itself must not
            // be mistaken for a missing bus report.
            return describeErrorInfo(adapter.errorInfo(address.channel), busOff);
        });
    return 0;
}

// The count's default is not set here: it is the number each run function hands to
// reportEverySecond, 0 for busload and 1 for errors, and the help texts have to agree with it.
constexpr OptionSpec kBusloadOptions[] = {
    kBitrateOption,
    kListenOnlyOption,
    {"count", 'n', "COUNT", "stop after COUNT reports, a line per channel each (default: until Ctrl-C)"},
    kReopenOption};
constexpr OptionSpec kErrorsOptions[] = {kBitrateOption,
                                         kListenOnlyOption,
                                         {"count", 'n', "COUNT", "show COUNT records, one a second (default 1)"},
                                         kReopenOption};

constexpr Subcommand kBusload{"busload",
                              "DEV:CH [DEV:CH ...]",
                              "show the bus load and bus state once a second",
                              "Opens the adapters, configures and starts the channels and prints, once a second,\n"
                              "a line per channel: the bus load in percent of the bit rate's frame capacity with\n"
                              "a small bar, and the bus-state bits of the adapter's bus report:\n"
                              "  velmora0.1   27% |#####               |  bus state 0x00 (none)\n"
                              "The library gives a bus report only for adapters that report a second channel.\n"
                              "An adapter that goes away ends it with status 1, or with -D is waited for.",
                              kBusloadOptions,
                              runBusload};

constexpr Subcommand kErrors{"errors",
                             "DEV:CH",
                             "show the channel's decoded error record",
                             "Opens the adapter, configures and starts the channel, watches it for a second and\n"
                             "prints its error record: the status word with its bits named, the error state\n"
                             "(error-active, error-warning, error-passive or bus-off), the receive and transmit\n"
                             "error counters, the last error detail and the bit of the last lost arbitration.",
                             kErrorsOptions,
                             runErrors};

}  // namespace

// Both return references to constants with static storage, so callers may keep them for the life
// of the program.
const Subcommand& busloadCommand() { return kBusload; }
const Subcommand& errorsCommand() { return kErrors; }

}  // namespace velmora::tool
