// SPDX-License-Identifier: MIT
// velmora replay: a candump log played onto channels with its original
// timing or as fast as possible, logged interface names mapped onto
// channels, looped, from a file or standard input as it is read, like
// canplayer.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/channel_transmit.h"
#include "commands/shared_options.h"
#include "commands/subcommands.h"
#include "runtime/adapter_session.h"
#include "runtime/driver_library.h"
#include "runtime/line_output.h"
#include "runtime/os_services.h"
#include "runtime/stop_waits.h"
#include "text/frame_format.h"
#include "text/host_time.h"
#include "text/replay_log.h"
#include "text/tool_error.h"

namespace velmora::tool {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kStandardInput = "-";
// Log times further apart than this are waited for as if they were this far:
// the wait stays within what the clock can count.
constexpr int64_t kLongestWaitUs = int64_t(100) * 365 * 24 * 3600 * 1'000'000;

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using InputFile = std::unique_ptr<std::FILE, FileCloser>;

InputFile openLog(const std::string& name) {
    InputFile file(std::fopen(name.c_str(), "rb"));
    if (!file) throw failure("cannot read '" + name + "': " + errnoText(errno));
    return file;
}

LogLineReader::ReadSome readerOf(std::FILE* file) {
    return [file](char* buffer, size_t size) { return os::readSome(file, buffer, size); };
}

// Where the frames of a log go, and what a first reading of a file found.
struct ReplayPlan {
    std::vector<ChannelMapping> mappings;
    std::vector<ChannelAddress> destinations;  // of the file's frames, or the mapped ones
    uint64_t framesPerPass = 0;                // unknown for standard input
};

void addDestination(std::vector<ChannelAddress>& destinations, ChannelAddress address) {
    if (std::find(destinations.begin(), destinations.end(), address) == destinations.end())
        destinations.push_back(address);
}

// A file is read once before anything is sent: a bad line anywhere refuses
// the whole log, and the frames to send are counted.
void checkWholeFile(const std::string& name, ReplayPlan& plan) {
    const InputFile file = openLog(name);
    LogLineReader reader(readerOf(file.get()), name);
    std::string line;
    for (;;) {
        const LogLineReader::Result result = reader.next(line);
        if (result == LogLineReader::Result::kEnd) break;
        if (os::stopRequested()) throw failure("interrupted while reading " + name + ": nothing sent");
        if (result == LogLineReader::Result::kInterrupted) continue;
        const LogLine parsed = parseLogLine(line, reader.where());
        if (parsed.kind != LogLine::Kind::kFrame) continue;
        try {
            if (const auto destination = destinationOf(parsed.entry.interface, plan.mappings)) {
                addDestination(plan.destinations, *destination);
                ++plan.framesPerPass;
            }
        } catch (const ToolError& error) {
            throw failure(reader.where() + error.what());
        }
    }
    if (plan.framesPerPass == 0) throw failure("no frame of " + name + " goes to a channel");
}

// The moment a frame is due: its log time after the pass's first frame, from
// the pass's start; earlier times are due at once.
Clock::time_point dueAt(Clock::time_point passStart, int64_t offsetUs) {
    return passStart + std::chrono::microseconds(std::clamp<int64_t>(offsetUs, 0, kLongestWaitUs));
}

struct ReplaySettings {
    ChannelSettings channel;
    bool ignoreTiming;
    std::chrono::milliseconds gap;
    bool verbose;
};

// Plays the log onto the channels, starting each before its first frame.
class Player {
public:
    Player(const VelmoraExports& vci, const ReplaySettings& settings)
        : vci_(vci), settings_(settings), adapters_(vci), output_(stdout, "stdout") {}

    void startChannel(ChannelAddress address) {
        if (std::find(started_.begin(), started_.end(), address) != started_.end()) return;
        adapters_.startChannel(address, settings_.channel);
        started_.push_back(address);
    }

    // One pass over the log; false when a stop request or a reader that left
    // stdout ended it.
    bool playPass(std::FILE* file, const std::string& name, const ReplayPlan& plan) {
        LogLineReader reader(readerOf(file), name);
        std::optional<int64_t> firstUs;
        const Clock::time_point passStart = Clock::now();
        std::string line;
        for (;;) {
            const LogLineReader::Result result = reader.next(line);
            if (os::stopRequested()) return false;
            if (result == LogLineReader::Result::kEnd) return true;
            if (result == LogLineReader::Result::kInterrupted) continue;
            const LogLine parsed = parseLogLine(line, reader.where());
            if (parsed.kind != LogLine::Kind::kFrame) continue;
            std::optional<ChannelAddress> destination;
            try {
                destination = destinationOf(parsed.entry.interface, plan.mappings);
            } catch (const ToolError& error) {
                throw failure(reader.where() + error.what());
            }
            if (!firstUs) firstUs = parsed.entry.timestampUs;
            if (!destination) continue;
            startChannel(*destination);
            if (settings_.ignoreTiming) {
                if (sent_ > 0 && settings_.gap.count() > 0 && !waitUnlessStopped(settings_.gap)) return false;
            } else if (!waitUnlessStoppedUntil(dueAt(passStart, parsed.entry.timestampUs - *firstUs))) {
                // Each frame at its own time from the start: late wake-ups do not add up.
                return false;
            }
            if (!send(*destination, parsed.entry.frame)) return false;
        }
    }

    uint64_t sent() const { return sent_; }
    void waitForTheAdapters() const { waitForTheAdapterToSend(sent_, settings_.channel.timing.bitsPerSecond); }

private:
    bool send(ChannelAddress destination, CanFrame frame) {
        frame.send_type = SEND_TYPE_NORMAL;
        transmitFrames(vci_, adapters_.at(destination.device), destination, &frame, 1, sent_);
        ++sent_;
        if (!settings_.verbose) return true;
        output_.write(logLine(uint64_t(hostNowUs()), destination, frame));
        return output_.flush();
    }

    const VelmoraExports& vci_;
    ReplaySettings settings_;
    OpenAdapters adapters_;
    std::vector<ChannelAddress> started_;
    LineOutput output_;
    uint64_t sent_ = 0;
};

int runReplay(const ParsedArguments& arguments, bool useEmulator) {
    std::vector<std::string> positional = arguments.positional();
    std::string source;
    if (const auto input = arguments.value("input")) {
        source = *input;
    } else if (!positional.empty()) {
        source = positional.front();
        positional.erase(positional.begin());
    } else {
        throw usageError("missing FILE, a candump log (- or -I - for standard input)");
    }
    const bool standardInput = source == kStandardInput;
    ReplayPlan plan;
    for (const std::string& text : positional) plan.mappings.push_back(parseChannelMapping(text));
    const std::optional<uint32_t> loops = parseLoopCount(arguments.value("loop").value_or("1"));
    if (standardInput && loops != 1u) throw usageError("-l needs a file: standard input is played once");
    const ReplaySettings settings{channelSettingsFrom(arguments), arguments.has("fast"),
                                  std::chrono::milliseconds(numberOption(arguments, "gap", 0, 0)),
                                  arguments.has("verbose")};

    os::catchStopSignals();
    if (standardInput) {
        for (const ChannelMapping& mapping : plan.mappings) addDestination(plan.destinations, mapping.destination);
    } else {
        checkWholeFile(source, plan);
    }
    const DriverLibrary driver(useEmulator);
    Player player(driver.vci(), settings);
    for (const ChannelAddress& address : plan.destinations) player.startChannel(address);

    const std::string name = standardInput ? "standard input" : source;
    bool played = true;
    for (uint32_t pass = 0; played && (!loops || pass < *loops); ++pass) {
        const InputFile file = standardInput ? nullptr : openLog(source);
        played = player.playPass(standardInput ? stdin : file.get(), name, plan);
    }
    player.waitForTheAdapters();
    // Without an end of its own, a loop ends by Ctrl-C as planned.
    if (played || !loops) return 0;
    if (standardInput) throw failure("interrupted: sent " + std::to_string(player.sent()) + " frames of " + name);
    throw interruptedAfter(player.sent(), plan.framesPerPass * *loops, source);
}

constexpr OptionSpec kReplayOptions[] = {
    kBitrateOption,
    {"input", 'I', "FILE", "the log to play (as the first argument gives it; - for standard input)"},
    {"loop", 'l', "COUNT", "play the log COUNT times, i without end (until Ctrl-C)"},
    {"fast", 't', "", "ignore the timestamps: send as fast as the bus takes the frames"},
    {"gap", 'g', "MS", "with --fast, milliseconds between frames (default 0)"},
    {"verbose", 'v', "", "print every frame sent, in log format with the time it went"},
};

constexpr Subcommand kReplay{"replay",
                             "FILE|-I FILE [DEV:CH=NAME ...]",
                             "play a candump log onto channels, like canplayer",
                             "Reads a candump log (as dump -l writes it) and sends its frames with their original\n"
                             "spacing. Frames logged on velmoraD.C go to that channel; with DEV:CH=NAME mappings\n"
                             "(0:0=velmora0.1, 1:0=can0) the frames of each NAME go to its channel and frames\n"
                             "of unmapped names are left out. Error frames, empty lines and # comments in the log\n"
                             "are not sent. A file is checked whole first: a bad line names its number and\n"
                             "nothing is sent. Standard input (FILE -) is played as it is read, so a live\n"
                             "'velmora dump -L' piped in replays as it arrives; a bad line there ends the replay.\n"
                             "Stopped by Ctrl-C, it says how many frames went and exits with status 1 (with\n"
                             "-l i Ctrl-C is the end: status 0).",
                             kReplayOptions,
                             runReplay};

}  // namespace

const Subcommand& replayCommand() { return kReplay; }

}  // namespace velmora::tool
