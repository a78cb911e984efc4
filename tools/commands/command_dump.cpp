// SPDX-License-Identifier: MIT
// velmora dump: received frames of one or more channels, on screen or as a
// candump log, in host time, with candump's filters, error frames, columns,
// colours, log file naming and time-out, a word about every loss, and the
// choice of ending or waiting when an adapter goes away.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "commands/capture.h"
#include "commands/channel_receive.h"
#include "commands/shared_options.h"
#include "commands/subcommands.h"
#include "runtime/adapter_session.h"
#include "runtime/driver_library.h"
#include "runtime/line_output.h"
#include "runtime/os_services.h"
#include "runtime/pcapng_output.h"
#include "runtime/stop_waits.h"
#include "text/error_frames.h"
#include "text/frame_format.h"
#include "text/host_time.h"
#include "text/tool_error.h"

namespace velmora::tool {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kReceiveBatch = 64;
constexpr auto kProgressInterval = std::chrono::milliseconds(200);
// How often the error records are looked at for error frames (-e), and the
// bus reports (which the library gives once a second) for the bus-off flag.
// Losses need a look only after frames came, at most this often.
constexpr auto kErrorRecordInterval = std::chrono::milliseconds(20);
constexpr auto kBusReportInterval = std::chrono::milliseconds(1000);
// "any": every channel of every adapter that answers.
constexpr std::string_view kAnyChannel = "any";
// -x: every frame a dump shows came in from the bus. The adapters mark no
// frame as the sender's own, and a channel's adapter is open in this process
// alone while the dump runs (the link is exclusive), so the only frames a
// channel could send are the dump's own, and it sends none.
constexpr std::string_view kReceived = "RX";
constexpr std::string_view kReceivedMark = " R";  // a log line's direction mark
// -c: a colour per channel, in the order the channels were given.
constexpr const char* kChannelColours[] = {"\x1b[31m", "\x1b[32m", "\x1b[33m", "\x1b[34m", "\x1b[35m", "\x1b[36m"};
constexpr const char* kColourEnd = "\x1b[0m";

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using OutputFile = std::unique_ptr<std::FILE, FileCloser>;

// The running count on stderr, shown when stderr is a terminal and the frames
// themselves go elsewhere.
class ProgressCount {
public:
    explicit ProgressCount(bool framesOnStdout)
        : shown_(os::isTerminal(stderr) && !(framesOnStdout && os::isTerminal(stdout))) {}
    ~ProgressCount() {
        if (!shown_) return;
        draw();
        std::fputc('\n', stderr);
    }
    void update(uint64_t frames) {
        frames_ = frames;
        if (shown_ && Clock::now() - lastDrawn_ >= kProgressInterval) draw();
    }

private:
    void draw() {
        std::fprintf(stderr, "\r%llu frames", static_cast<unsigned long long>(frames_));
        std::fflush(stderr);
        lastDrawn_ = Clock::now();
    }
    bool shown_;
    uint64_t frames_ = 0;
    Clock::time_point lastDrawn_{};
};

// One channel of the dump: its filters, its error frames and its losses.
struct DumpChannel {
    ChannelAddress address;
    std::optional<FilterList> filters;
    ErrorFrameTracker errorFrames;
    bool busReports = true;  // until the adapter turns out to give none
    bool busOff = false;
    uint32_t lastStatus = 0;
    uint32_t ringOverflows = 0;
    uint32_t adapterOverruns = 0;
    size_t colour = 0;
};

// DEV:CH or any, optionally followed by ,FILTERS (candump's own filters).
bool isChannelArgument(std::string_view text) {
    const std::string_view channel = text.substr(0, text.find(','));
    if (channel == kAnyChannel) return true;
    try {
        parseChannelAddress(channel);
        return true;
    } catch (const ToolError&) {
        return false;
    }
}

// -l takes the next word as its file name unless it is a channel or an option.
bool isLogFileName(std::string_view word) { return !word.empty() && word[0] != '-' && !isChannelArgument(word); }

// candump's name for a log of its own naming: candump-2026-12-23_235901.log.
std::string defaultLogName(int64_t nowSeconds) {
    const std::tm local = os::localTime(nowSeconds);
    char name[64];
    std::strftime(name, sizeof name, "candump-%Y-%m-%d_%H%M%S", &local);
    return name;
}

bool isExistingRegularFile(const std::string& name) {
    std::error_code ignored;
    return std::filesystem::is_regular_file(name, ignored);
}

// The log file, never over an existing one: a name the user gave is refused
// when a regular file has it (devices and pipes are written as they are), a
// name of the tool's own becomes the next free one.
struct LogFile {
    std::string name;
    bool named;  // by the user
};

LogFile logFileFrom(const std::string& value) {
    if (!value.empty()) {
        if (isExistingRegularFile(value))
            throw failure("log file '" + value + "' exists: not overwritten (remove it or name another)");
        return {value, true};
    }
    const std::string base = defaultLogName(hostNowUs() / 1'000'000);
    std::string name = base + ".log";
    for (int next = 1; isExistingRegularFile(name); ++next) name = base + "-" + std::to_string(next) + ".log";
    return {name, false};
}

// Where the lines go: stdout in the chosen format and time, and the log file
// always in log format and host time. With -l of the tool's own naming the
// frames go to the file alone, as candump's do.
class DumpOutput {
public:
    explicit DumpOutput(const ParsedArguments& arguments)
        : logOnStdout_(arguments.has("log-format")),
          adapterClock_(arguments.has("adapter-clock")),
          columns_{arguments.has("direction") ? kReceived : std::string_view(), arguments.has("ascii")},
          colour_(arguments.has("colour") && os::isTerminal(stdout)),
          stamps_(parseTimestampStyle(arguments.value("timestamp").value_or("a")), os::localTime),
          stdout_(stdout, "stdout") {
        if (adapterClock_ && arguments.value("timestamp") == "A")
            throw usageError("-t A shows a date, which the adapter's clock does not have");
        if (const auto value = arguments.value("log-file")) {
            const LogFile log = logFileFrom(*value);
            file_.reset(std::fopen(log.name.c_str(), "w"));
            if (!file_) throw failure("cannot write log file '" + log.name + "': " + errnoText(errno));
            fileOutput_.emplace(file_.get(), "log file '" + log.name + "'");
            framesOnStdout_ = log.named || logOnStdout_;
            if (!log.named) printLine(stderr, "velmora: logging to " + log.name);
        }
        pcapngName_ = arguments.value("write");
        if (pcapngName_ == "-" && logOnStdout_)
            throw usageError("-w - puts pcapng on stdout, where -L would put the log");
        if (pcapngName_ == "-") framesOnStdout_ = false;
    }

    // With -w, once the channels are known: one pcapng interface each.
    void startPcapng(const std::vector<DumpChannel>& channels) {
        if (!pcapngName_) return;
        std::vector<ChannelAddress> addresses;
        addresses.reserve(channels.size());
        for (const DumpChannel& channel : channels) addresses.push_back(channel.address);
        pcapng_ = std::make_unique<PcapngOutput>(*pcapngName_, addresses);
    }

    bool framesOnStdout() const { return framesOnStdout_; }

    void frame(const FrameTime& time, const DumpChannel& channel, const CanFrame& frame) {
        if (pcapng_) pcapng_->frame(time.hostUs, channel.address, frame);
        const std::string_view mark = columns_.direction.empty() ? "" : kReceivedMark;
        if (framesOnStdout_) {
            const int64_t shownUs = adapterClock_ ? int64_t(time.adapterUs) : time.hostUs;
            std::string line;
            if (logOnStdout_) {
                line = logLine(uint64_t(shownUs), channel.address, frame) + std::string(mark);
            } else if (frame.identifier & kErrorFrameFlag) {
                line = screenLine(stamps_.next(shownUs), channel.address, frame, {columns_.direction, false}) +
                       "   ERRORFRAME  " + describeErrorFrame(frame);
            } else {
                line = screenLine(stamps_.next(shownUs), channel.address, frame, columns_);
            }
            if (colour_) line = kChannelColours[channel.colour % std::size(kChannelColours)] + line + kColourEnd;
            stdout_.write(line);
        }
        if (fileOutput_) fileOutput_->write(logLine(uint64_t(time.hostUs), channel.address, frame) + std::string(mark));
    }

    // False when the reader of stdout has gone.
    bool flush() {
        if (fileOutput_) fileOutput_->flush();
        if (pcapng_ && !pcapng_->flush()) return false;
        return stdout_.flush();
    }

private:
    bool logOnStdout_;
    bool adapterClock_;
    ScreenColumns columns_;
    bool colour_;
    bool framesOnStdout_ = true;
    TimestampText stamps_;
    LineOutput stdout_;
    OutputFile file_;
    std::optional<LineOutput> fileOutput_;
    std::optional<std::string> pcapngName_;  // -w
    std::unique_ptr<PcapngOutput> pcapng_;
};

// The losses of a channel, said on stderr as they are seen: the library's
// receive ring overflowing (its bit stays set) and the adapter losing frames
// before the upload (its bit follows each bus error report).
void reportLosses(DumpChannel& channel, uint32_t status) {
    const uint32_t rising = status & ~channel.lastStatus;
    channel.lastStatus = status;
    const std::string name = interfaceName(channel.address);
    if (rising & STATUS_RX_OVERFLOW) {
        ++channel.ringOverflows;
        printLine(stderr, "velmora: " + name + ": receive ring overflowed, frames were lost (the dump fell behind)");
    }
    if (rising & STATUS_ADAPTER_OVERRUN) {
        ++channel.adapterOverruns;
        printLine(stderr, "velmora: " + name + ": the adapter lost received frames (its upload queue overflowed)");
    }
}

// The bus-off flag of the channel's bus report, when the library gives one
// (once a second, and only for adapters that report a second channel).
void readBusReportIfAny(const VelmoraExports& vci, DumpChannel& channel) {
    if (!channel.busReports) return;
    try {
        if (const auto report = readBusReport(vci, channel.address))
            channel.busOff = (*report & BUS_REPORT_BUS_STATE) != 0;
    } catch (const ToolError&) {
        channel.busReports = false;
    }
}

// The channels named on the command line; "any" stands for every present
// channel of every adapter that answers (opened here to find them).
std::vector<DumpChannel> dumpChannelsFrom(const ParsedArguments& arguments, const VelmoraExports* vci) {
    std::optional<FilterList> commonFilters;
    if (const auto text = arguments.value("filter")) commonFilters = parseFilterList(*text);
    std::vector<DumpChannel> channels;
    const auto add = [&](ChannelAddress address, const std::optional<FilterList>& filters, const std::string& text) {
        for (const DumpChannel& channel : channels)
            if (channel.address == address) throw usageError("channel " + text + " given twice");
        channels.push_back({address, filters ? filters : commonFilters, {}});
        channels.back().colour = channels.size() - 1;
    };
    for (const std::string& text : arguments.positional()) {
        const size_t comma = text.find(',');
        const std::string channel = text.substr(0, comma);
        std::optional<FilterList> filters;
        if (comma != std::string::npos) filters = parseFilterList(text.substr(comma + 1));
        if (channel != kAnyChannel) {
            add(parseChannelAddress(channel), filters, channel);
        } else if (vci != nullptr) {
            const std::vector<ChannelAddress> present = everyPresentChannel(*vci);
            if (present.empty()) throw failure("no adapter answered, so 'any' has no channel");
            for (const ChannelAddress& address : present) add(address, filters, interfaceName(address));
        }
    }
    return channels;
}

int runDump(const ParsedArguments& arguments, bool useEmulator) {
    if (arguments.positional().empty()) throw usageError("missing DEV:CH (or any), for instance 0:1");
    // The command line is checked whole before any adapter is opened.
    dumpChannelsFrom(arguments, nullptr);
    const ChannelSettings common = channelSettingsFrom(arguments);
    const uint32_t limit = numberOption(arguments, "count", 1, 0);
    const uint32_t timeoutMs = numberOption(arguments, "timeout", 1, 0);
    DumpOutput output(arguments);

    const DriverLibrary driver(useEmulator);
    const VelmoraExports& vci = driver.vci();
    os::catchStopSignals();
    std::vector<DumpChannel> channels = dumpChannelsFrom(arguments, &vci);
    const bool anyErrorMask = std::any_of(channels.begin(), channels.end(),
                                          [](const DumpChannel& c) { return c.filters && c.filters->errorMask; });
    const bool errorFrames = arguments.has("error-frames") || anyErrorMask;
    output.startPcapng(channels);
    OpenAdapters adapters(vci);
    for (DumpChannel& channel : channels) {
        // The adapter filters when one pair says it all; the list is applied
        // to what arrives in any case, which makes the result exact.
        ChannelSettings settings = common;
        if (channel.filters && !settings.filter) settings.filter = acceptancePairFor(*channel.filters);
        adapters.startChannel(channel.address, settings);
        if (errorFrames) readBusReportIfAny(vci, channel);
    }
    AdapterWatch watch(adapters, arguments.has("reopen"));

    std::map<uint32_t, HostTimeline> timelines;
    ProgressCount progress(output.framesOnStdout());
    uint64_t dumped = 0;
    auto lastFrame = Clock::now();
    auto errorRecordsDue = Clock::now();
    auto watchDue = Clock::now() + kLongestReceiveWait;
    auto busReportsDue = Clock::now() + kBusReportInterval;
    CanFrame frames[kReceiveBatch];
    bool readerGone = false;
    bool framesCame = false;
    const auto wanted = [&] { return limit == 0 || dumped < limit; };
    while (!os::stopRequested() && !readerGone && wanted()) {
        // Waits no longer than the next duty: the error records with -e, the
        // watch on the links, the time-out.
        auto nextDuty = std::min(watchDue, errorFrames ? errorRecordsDue : watchDue);
        if (timeoutMs != 0) nextDuty = std::min(nextDuty, lastFrame + std::chrono::milliseconds(timeoutMs));
        const uint32_t waitMs = receiveWaitMs(channels.size(), framesCame, nextDuty - Clock::now());
        framesCame = false;
        bool anyListened = false;
        for (DumpChannel& channel : channels) {
            const ChannelAddress address = channel.address;
            if (watch.isAway(address.device)) continue;
            anyListened = true;
            const uint32_t received = receiveFrames(vci, address, frames, waitMs);
            if (received == 0) continue;
            framesCame = true;
            const int64_t takenUs = hostNowUs();
            HostTimeline& timeline = timelines[address.device];
            timeline.start(frames[received - 1].timestamp, takenUs);
            for (uint32_t i = 0; i < received && wanted(); ++i) {
                const FrameTime time = timeline.map(frames[i].timestamp, takenUs);
                if (channel.filters && !channel.filters->passes(frames[i])) continue;
                output.frame(time, channel, frames[i]);
                ++dumped;
                lastFrame = Clock::now();
            }
            readerGone = !output.flush();
            progress.update(dumped);
        }
        // With every adapter away, nothing waits in a receive.
        if (!anyListened) waitUnlessStoppedUntil(watchDue);
        const auto now = Clock::now();
        if ((framesCame || errorFrames || now >= watchDue) && now >= errorRecordsDue) {
            errorRecordsDue = now + kErrorRecordInterval;
            if (errorFrames && now >= busReportsDue) {
                busReportsDue = now + kBusReportInterval;
                for (DumpChannel& channel : channels)
                    if (!watch.isAway(channel.address.device)) readBusReportIfAny(vci, channel);
            }
            for (DumpChannel& channel : channels) {
                if (watch.isAway(channel.address.device)) continue;
                const ErrorInfo info = adapters.at(channel.address.device).errorInfo(channel.address.channel);
                reportLosses(channel, info.status_word);
                if (!errorFrames) continue;
                const auto frame = channel.errorFrames.update(info, channel.busOff);
                const uint32_t wantedClasses =
                    channel.filters && channel.filters->errorMask ? *channel.filters->errorMask : kErrorClassMask;
                if (!frame || !(frame->identifier & wantedClasses) || !wanted()) continue;
                const int64_t hostUs = hostNowUs();
                output.frame({timelines[channel.address.device].adapterTimeAt(hostUs), hostUs}, channel, *frame);
                ++dumped;
                lastFrame = now;
                readerGone = !output.flush();
            }
        }
        if (now >= watchDue) {
            watchDue = now + kLongestReceiveWait;
            for (const uint32_t device : watch.check()) {
                // A replugged adapter starts its clock and its records afresh.
                timelines.erase(device);
                for (DumpChannel& channel : channels)
                    if (channel.address.device == device) {
                        channel.errorFrames = {};
                        channel.lastStatus = 0;
                        channel.busOff = false;
                    }
            }
        }
        if (timeoutMs != 0 && now - lastFrame >= std::chrono::milliseconds(timeoutMs)) break;
    }
    uint32_t losses = 0;
    std::string lossText;
    for (const DumpChannel& channel : channels) {
        if (channel.ringOverflows + channel.adapterOverruns == 0) continue;
        losses += channel.ringOverflows + channel.adapterOverruns;
        lossText += " " + interfaceName(channel.address) + " (receive ring " + std::to_string(channel.ringOverflows) +
                    ", adapter " + std::to_string(channel.adapterOverruns) + ")";
    }
    if (losses != 0)
        printLine(stderr, "velmora: " + std::to_string(dumped) + " frames dumped, frames lost in " +
                              std::to_string(losses) + (losses == 1 ? " overflow:" : " overflows:") + lossText);
    return 0;
}

constexpr OptionSpec kDumpOptions[] = {
    kBitrateOption,
    {"filter", 'f', "FILTERS",
     "candump filters, comma-separated: ID:MASK passes a frame when\n"
     "frame & MASK == ID & MASK, ID~MASK when it does not, #ERRORMASK picks\n"
     "error frames, j: a frame must pass every filter, not one; 8-digit IDs\n"
     "are extended; 0x80000000 in MASK tests the format, 0x40000000 the\n"
     "remote bit. DEV:CH,FILTERS sets a channel's own"},
    {"acceptance", '\0', "CODE:MASK", "the adapter's raw acceptance code and mask in hex"},
    kListenOnlyOption,
    {"count", 'n', "COUNT", "stop after COUNT frames"},
    {"timeout", 'T', "MS", "stop when no frame came for MS milliseconds"},
    {"error-frames", 'e', "", "also dump error frames: state changes and error reports"},
    {"timestamp", 't', "STYLE", "a absolute (default), A absolute with date, d delta, z from zero"},
    {"adapter-clock", '\0', "", "timestamps on stdout by the adapter's own clock, not host time"},
    {"log-format", 'L', "", "print in candump log format: (seconds.micros) velmoraD.C 123#1122"},
    {"log-file", 'l', "FILE",
     "also write the frames to FILE in candump log format, host time;\n"
     "without FILE to candump-DATE_TIME.log alone, stdout silent.\n"
     "An existing file is never overwritten",
     isLogFileName},
    {"ascii", 'a', "", "show the data as ASCII too"},
    {"direction", 'x', "", "show each frame's direction: RX (R in logs)"},
    {"colour", 'c', "", "a colour per channel, on a terminal"},
    kReopenOption,
    {"write", 'w', "FILE",
     "also write the frames to FILE as pcapng for Wireshark; - for stdout,\n"
     "which then carries nothing else"},
};

constexpr Subcommand kDump{"dump",
                           "DEV:CH[,FILTERS]|any ...",
                           "print the frames received on channels",
                           "Opens the adapters, configures and starts the channels and prints every frame\n"
                           "received, until Ctrl-C, COUNT frames or MS quiet milliseconds, in candump's screen\n"
                           "format:\n"
                           "  (1766534400.345678)  velmora0.1  123   [2]  11 22\n"
                           "'any' dumps every channel of every adapter that answers.\n"
                           "Timestamps are host time (seconds since the epoch): the adapter's clock, mapped\n"
                           "onto the host's when the first frame comes and followed as the two drift apart.\n"
                           "--filter 123:7FF passes identifier 123 (standard, and extended ones ending in it),\n"
                           "123:800007FF standard 123 alone; one filter on one format is set on the adapter,\n"
                           "others are applied as frames arrive. With --acceptance the adapter's own filter is\n"
                           "on: a frame passes when its compare word (standard: identifier << 21; extended:\n"
                           "identifier << 3, remote bit 2) equals CODE wherever MASK has a 0 bit.\n"
                           "With -e, state changes and error reports come as candump's error frames\n"
                           "(identifier 2xxxxxxx, counters in bytes 6 and 7). Lost frames are said on stderr.\n"
                           "With -x every frame is RX: the dump holds its adapters alone and sends nothing, and\n"
                           "the adapters mark no frame as sent by the receiver. An adapter that goes away\n"
                           "ends the dump with status 1, or with -D is waited for and reopened.",
                           kDumpOptions,
                           runDump};

}  // namespace

const Subcommand& dumpCommand() { return kDump; }

}  // namespace velmora::tool
