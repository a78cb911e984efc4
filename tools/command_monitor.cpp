// SPDX-License-Identifier: MIT
// velmora busload and velmora errors: a line a second about one channel.
#include <algorithm>
#include <chrono>
#include <functional>
#include <string>

#include "frame_format.h"
#include "os_services.h"
#include "status_text.h"
#include "subcommand.h"
#include "tool_error.h"

namespace velmora::tool {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kReportInterval = std::chrono::seconds(1);
constexpr uint32_t kReceiveBatch = 64;
// A stop request is looked at between receives, so this also bounds how long a receive can delay
// it.
constexpr uint32_t kLongestWaitMs = 10;

// Starts the channel and, once a second, asks report for a line; report
// gives nothing when it has no line yet and is asked again shortly after.
// A first call before the loop, whose line is not shown, starts the bus-load
// sample. Received frames are taken meanwhile so that the ring never fills.
void reportEverySecond(const ParsedArguments& arguments, bool useEmulator, uint32_t defaultLines,
                       const std::function<std::optional<std::string>(const VelmoraExports&, OpenAdapter&)>& report) {
    // The options are read before the driver is loaded, so a usage error touches no adapter.
    const ChannelAddress address = singleChannelFrom(arguments);
    const ChannelSettings settings = channelSettingsFrom(arguments);
    // A line count of 0 means no limit in the loop below; runBusload passes it as the default,
    // runErrors passes 1.
    const uint32_t lines = numberOption(arguments, "count", 1, defaultLines);

    const DriverLibrary driver(useEmulator);
    const VelmoraExports& vci = driver.vci();
    // From here a stop request ends the loop through its condition, so the function returns
    // normally and the adapter is destroyed before the driver whose exports it was built with.
    os::catchStopSignals();
    OpenAdapter adapter(vci, address.device);
    adapter.startChannel(address.channel, settings);
    report(vci, adapter);

    CanFrame frames[kReceiveBatch];
    uint32_t printed = 0;
    // The first line is due a full interval after the unshown call, which gives that sample a
    // second to cover.
    auto due = Clock::now() + kReportInterval;
    while (!os::stopRequested() && (lines == 0 || printed < lines)) {
        // The cast drops fractions, so with less than a millisecond left the report counts as due.
        // With 250 ms left the receive below waits at most 10 ms, with 4 ms left at most 4.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
        if (left > 0) {
            // The frames are discarded; the buffer is simply overwritten by the next receive.
            receiveFrames(vci, address, frames, static_cast<uint32_t>(std::min<long long>(left, kLongestWaitMs)));
            continue;
        }
        if (const auto line = report(vci, adapter)) {
            printLine(stdout, interfaceName(address) + "  " + *line);
            ++printed;
            // The next time is counted from the last due time, not from now, so a line that came
            // 30 ms late does not shift the following ones. After a long stall the overdue lines
            // follow each other without a wait.
            due += kReportInterval;
        } else {
            // due stays in the past here, so report is asked again right after this short receive,
            // and the missing line does not count towards lines.
            receiveFrames(vci, address, frames, 1);
        }
    }
}

// Runs until stopped unless a count is given. A missing bus report only delays the line, but a
// ToolError from reading it is not caught here and ends the command, unlike in runErrors.
int runBusload(const ParsedArguments& arguments, bool useEmulator) {
    const ChannelAddress address = singleChannelFrom(arguments);
    reportEverySecond(arguments, useEmulator, 0,
                      [address](const VelmoraExports& vci, OpenAdapter&) -> std::optional<std::string> {
                          const auto report = readBusReport(vci, address);
                          if (!report) return std::nullopt;
                          return describeBusReport(*report);
                      });
    return 0;
}

int runErrors(const ParsedArguments& arguments, bool useEmulator) {
    const ChannelAddress address = singleChannelFrom(arguments);
    // Bus-off shows only in the bus report, which adapters without a second
    // channel do not give.
    bool busReports = true;
    // Lives outside the lambda so that the last known state is kept when a call brings no new bus
    // report.
    bool busOff = false;
    reportEverySecond(arguments, useEmulator, 1,
                      [&](const VelmoraExports& vci, OpenAdapter& adapter) -> std::optional<std::string> {
                          try {
                              if (const auto report = busReports ? readBusReport(vci, address) : std::nullopt)
                                  busOff = (*report & BUS_REPORT_BUS_STATE) != 0;
                          } catch (const ToolError&) {
                              // One failed read turns bus reports off for the rest of the run, and
                              // error records go on without them. A report that is merely absent
                              // does not, so it is asked for again next time.
                              busReports = false;
                          }
                          // This read is outside the try: without the error record there is
                          // nothing to show, so its failure ends the command.
                          return describeErrorInfo(adapter.errorInfo(address.channel), busOff);
                      });
    return 0;
}

constexpr OptionSpec kMonitorOptions[] = {kBitrateOption, kListenOnlyOption, kReportCountOption};
// errors has its own count entry because its default is 1; the number in the help text has to
// match the one runErrors passes.
constexpr OptionSpec kErrorsOptions[] = {
    kBitrateOption, kListenOnlyOption, {"count", 'n', "COUNT", "show COUNT records, one a second (default 1)"}};

constexpr Subcommand kBusload{"busload",
                              "DEV:CH",
                              "show the bus load and bus state once a second",
                              "Opens the adapter, configures and starts the channel and prints, once a second, the\n"
                              "bus load in percent of the bit rate's frame capacity with a small bar, and the\n"
                              "bus-state bits of the adapter's bus report:\n"
                              "  velmora0.1   27% |#####               |  bus state 0x00 (none)\n"
                              "The library gives a bus report only for adapters that report a second channel.",
                              kMonitorOptions,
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

const Subcommand& busloadCommand() { return kBusload; }
const Subcommand& errorsCommand() { return kErrors; }

}  // namespace velmora::tool
