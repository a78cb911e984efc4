// SPDX-License-Identifier: MIT
// velmora replay: a candump log played onto channels with its original
// timing or as fast as possible, logged interface names mapped onto
// channels, like canplayer.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "frame_format.h"
#include "os_services.h"
#include "replay_log.h"
#include "subcommand.h"
#include "tool_error.h"

namespace velmora::tool {

namespace {

using Clock = std::chrono::steady_clock;

// Binary mode hands the parser the bytes unchanged. An empty file gives an empty string, not an
// error, because the failed insertion marks text and not file.
std::string readWholeFile(const std::string& name) {
    std::ifstream file(name, std::ios::binary);
    if (!file) throw failure("cannot read '" + name + "'");
    std::ostringstream text;
    text << file.rdbuf();
    // Catches a read that breaks off midway, which would otherwise pass for a shorter log.
    if (file.bad()) throw failure("cannot read '" + name + "'");
    return text.str();
}

// One log frame with its channel already resolved, so the sending loop needs neither the log nor
// the mappings.
struct Planned {
    int64_t offsetUs;  // after the log's first frame
    ChannelAddress destination;
    CanFrame frame;
};

// Works in stages: arguments, log and plan are settled before the driver is loaded, then every
// channel in the plan is started, and only then does the first frame go out. An error in an early
// stage therefore leaves the bus untouched.
int runReplay(const ParsedArguments& arguments, bool useEmulator) {
    const auto& positional = arguments.positional();
    if (positional.empty()) throw usageError("missing FILE, a candump log");
    std::vector<ChannelMapping> mappings;
    // Index 0 is the log file, so the mappings begin at 1.
    for (size_t i = 1; i < positional.size(); ++i) mappings.push_back(parseChannelMapping(positional[i]));
    const ChannelSettings settings = channelSettingsFrom(arguments);
    const bool ignoreTiming = arguments.has("fast");
    // The gap is read and checked even without --fast, but only used with it.
    const auto gap = std::chrono::milliseconds(numberOption(arguments, "gap", 0, 0));
    const bool verbose = arguments.has("verbose");

    // The whole log is read first: a bad line sends nothing.
    const CandumpLog log = parseCandumpLog(readWholeFile(positional.front()), positional.front());
    // Offsets count from the first entry of the log even if that entry is left out. With an
    // unmapped frame at 10.000 s and a mapped one at 10.250 s, the replay begins with a wait of
    // 250 ms.
    std::vector<Planned> plan;
    for (const LogEntry& entry : log.entries)
        if (const auto destination = destinationOf(entry.interface, mappings))
            plan.push_back({entry.timestampUs - log.entries.front().timestampUs, *destination, entry.frame});
    if (plan.empty()) throw failure("no frame of " + positional.front() + " goes to a channel");

    const DriverLibrary driver(useEmulator);
    const VelmoraExports& vci = driver.vci();
    os::catchStopSignals();
    OpenAdapters adapters(vci);
    std::vector<ChannelAddress> started;
    for (const Planned& planned : plan) {
        const ChannelAddress address = planned.destination;
        // A channel occurs in the plan once for each of its frames but must be started only once.
        if (std::find(started.begin(), started.end(), address) != started.end()) continue;
        adapters.startChannel(address, settings);
        started.push_back(address);
    }

    LineOutput output(stdout, "stdout");
    // Taken after all channels have started, so the time that took does not eat into the first
    // offsets.
    const auto start = Clock::now();
    uint64_t sent = 0;
    for (const Planned& planned : plan) {
        if (ignoreTiming) {
            // The gap lies between frames, so none comes before the first. A false return means a
            // stop was requested.
            if (sent > 0 && gap.count() > 0 && !waitUnlessStopped(gap)) break;
        } else {
            // Each frame at its own time from the start: late wake-ups do not add up.
            if (!waitUnlessStoppedUntil(start + std::chrono::microseconds(planned.offsetUs))) break;
        }
        // With --fast and no gap no wait has looked for a stop request, so it is checked here
        // before each frame.
        if (os::stopRequested()) break;
        // The plan is const, so the send type is set on a copy; the verbose line below shows that
        // same copy.
        CanFrame frame = planned.frame;
        frame.send_type = SEND_TYPE_NORMAL;
        transmitFrames(vci, adapters.at(planned.destination.device), planned.destination, &frame, 1, sent);
        // Counted only once transmitFrames has returned, so a frame whose transmission throws is
        // not included.
        ++sent;
        if (verbose) {
            output.write(logLine(uint64_t(hostNowUs()), planned.destination, frame));
            if (!output.flush()) break;
        }
    }
    // Reached after an early break too, while the adapters are still open: they close when this
    // function ends, and frames already handed over need time to go out.
    waitForTheAdapterToSend(sent, settings.timing.bitsPerSecond);
    // Whatever broke the loop early shows as a shortfall, for example 40 sent of 100 planned, and
    // becomes an error instead of a return of 0.
    if (sent < plan.size()) throw interruptedAfter(sent, plan.size(), positional.front());
    return 0;
}

constexpr OptionSpec kReplayOptions[] = {
    kBitrateOption,
    {"fast", 't', "", "ignore the timestamps: send as fast as the bus takes the frames"},
    {"gap", 'g', "MS", "with --fast, milliseconds between frames (default 0)"},
    {"verbose", 'v', "", "print every frame sent, in log format with the time it went"},
};

constexpr Subcommand kReplay{"replay",
                             "FILE [DEV:CH=NAME ...]",
                             "play a candump log onto channels, like canplayer",
                             "Reads a candump log (as dump -l writes it) and sends its frames with their original\n"
                             "spacing. Frames logged on velmoraD.C go to that channel; with DEV:CH=NAME mappings\n"
                             "(0:0=velmora0.1, 1:0=can0) the frames of each NAME go to its channel and frames\n"
                             "of unmapped names are left out. Error frames in the log are not sent. Stopped\n"
                             "by Ctrl-C, it says how many frames went and exits with status 1.",
                             kReplayOptions,
                             runReplay};

}  // namespace

const Subcommand& replayCommand() { return kReplay; }

}  // namespace velmora::tool
