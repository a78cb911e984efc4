// SPDX-License-Identifier: MIT
// velmora dump: received frames of one or more channels, on screen or as a
// candump log, in host time, with candump's filters, error frames, time-out
// and a word about every loss.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "error_frames.h"
#include "frame_format.h"
#include "host_time.h"
#include "os_services.h"
#include "pcapng_output.h"
#include "subcommand.h"
#include "tool_error.h"

namespace velmora::tool {

namespace {

using Clock = std::chrono::steady_clock;

// The most frames taken from one channel before the next gets its turn.
constexpr uint32_t kReceiveBatch = 64;
// Receive wait per pass over all channels: short enough for Ctrl-C to feel
// immediate, long enough not to spin.
constexpr uint32_t kPassWaitMs = 10;
constexpr auto kProgressInterval = std::chrono::milliseconds(200);
// How often the error records are looked at, and the bus reports (which the
// library gives once a second) for the bus-off flag.
constexpr auto kErrorRecordInterval = std::chrono::milliseconds(20);
constexpr auto kBusReportInterval = std::chrono::milliseconds(1000);

// unique_ptr does not call its deleter for a null pointer, so fclose never sees one.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using OutputFile = std::unique_ptr<std::FILE, FileCloser>;

// The running count on stderr, shown when stderr is a terminal and the frames
// themselves go elsewhere.
class ProgressCount {
public:
    ProgressCount() : shown_(os::isTerminal(stderr) && !os::isTerminal(stdout)) {}
    // Draws once more, because update may have skipped the last frames within the 200 ms between
    // drawings, and ends the line that was being overwritten.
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
        // The \r returns to the start of the line, so each count covers the one before. No newline
        // follows, hence the explicit flush.
        std::fprintf(stderr, "\r%llu frames", static_cast<unsigned long long>(frames_));
        std::fflush(stderr);
        lastDrawn_ = Clock::now();
    }
    bool shown_;
    uint64_t frames_ = 0;
    // The clock's zero point, long past, so that the first update draws at once.
    Clock::time_point lastDrawn_{};
};

// One channel of the dump: its filters, its error frames and its losses.
struct DumpChannel {
    ChannelAddress address;
    std::optional<FilterList> filters;
    ErrorFrameTracker errorFrames;
    bool busReports = true;  // until the adapter turns out to give none
    bool busOff = false;
    // Starts at zero, so a loss bit already set at the first look counts as newly risen.
    uint32_t lastStatus = 0;
    // This and the next field count overflow events, not lost frames; how many frames an event
    // cost is not known.
    uint32_t ringOverflows = 0;
    uint32_t adapterOverruns = 0;
};

// DEV:CH, or DEV:CH,FILTER,... with the channel's own candump filters.
DumpChannel dumpChannelFrom(const std::string& text) {
    // For "0:1,123:7FF" the address is "0:1" and the filters are "123:7FF". Without a comma,
    // substr(0, npos) takes the whole text and the filters stay unset, which lets runDump fill in
    // the common ones.
    const size_t comma = text.find(',');
    DumpChannel channel{parseChannelAddress(text.substr(0, comma)), std::nullopt, {}};
    if (comma != std::string::npos) channel.filters = parseFilterList(text.substr(comma + 1));
    return channel;
}

// Where the lines go: stdout in the chosen format and time, and the log file
// always in log format and host time.
class DumpOutput {
public:
    // Refuses contradictory options and opens the output files. runDump builds this object before
    // it loads the driver, so such an error is reported without an adapter having been touched.
    DumpOutput(const ParsedArguments& arguments, const std::vector<ChannelAddress>& channels)
        : logOnStdout_(arguments.has("log-format")),
          adapterClock_(arguments.has("adapter-clock")),
          stamps_(parseTimestampStyle(arguments.value("timestamp").value_or("a")), os::localTime),
          stdout_(stdout, "stdout") {
        if (adapterClock_ && arguments.value("timestamp") == "A")
            throw usageError("-t A shows a date, which the adapter's clock does not have");
        if (const auto name = arguments.value("log-file")) {
            // Mode "w" empties a file that already exists.
            file_.reset(std::fopen(name->c_str(), "w"));
            if (!file_) throw failure("cannot write log file '" + *name + "': " + std::strerror(errno));
            fileOutput_.emplace(file_.get(), "log file '" + *name + "'");
        }
        if (const auto name = arguments.value("write")) {
            if (*name == "-" && logOnStdout_)
                throw usageError("-w - puts pcapng on stdout, where -L would put the log");
            pcapng_ = std::make_unique<PcapngOutput>(*name, channels);
        }
    }

    // The adapter's clock affects stdout only; the log file and the pcapng output take host time
    // in any case. When pcapng goes to stdout, the screen lines are left out, since they would
    // corrupt it.
    void frame(const FrameTime& time, ChannelAddress address, const CanFrame& frame) {
        const int64_t shownUs = adapterClock_ ? int64_t(time.adapterUs) : time.hostUs;
        if (pcapng_) pcapng_->frame(time.hostUs, address, frame);
        const bool stdoutFree = !pcapng_ || !pcapng_->onStandardOutput();
        if (logOnStdout_) {
            stdout_.write(logLine(uint64_t(shownUs), address, frame));
        } else if (stdoutFree) {
            std::string line = screenLine(stamps_.next(shownUs), address, frame);
            if (frame.identifier & kErrorFrameFlag) line += "   ERRORFRAME  " + describeErrorFrame(frame);
            stdout_.write(line);
        }
        if (fileOutput_) fileOutput_->write(logLine(uint64_t(time.hostUs), address, frame));
    }

    // False when the reader of stdout has gone.
    bool flush() {
        // The log file comes first, so that it has its lines even when the reader of stdout turns
        // out to be gone.
        if (fileOutput_) fileOutput_->flush();
        if (pcapng_ && !pcapng_->flush()) return false;
        return stdout_.flush();
    }

private:
    bool logOnStdout_;
    bool adapterClock_;
    TimestampText stamps_;
    LineOutput stdout_;
    // Declared before fileOutput_, which holds the bare pointer, and so destroyed after it: the
    // file is still open when its writer goes.
    OutputFile file_;
    std::optional<LineOutput> fileOutput_;
    std::unique_ptr<PcapngOutput> pcapng_;  // -w
};

// The losses of a channel, said on stderr as they are seen: the library's
// receive ring overflowing (its bit stays set) and the adapter losing frames
// before the upload (its bit follows each bus error report).
void reportLosses(DumpChannel& channel, uint32_t status) {
    // Keeps only the bits that are set now and were not at the last look. With 0x01 before and
    // 0x05 now, 0x04 remains. A bit that stays set is reported once; one that clears and returns
    // is reported again.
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
    // Once a read has thrown, this channel is not asked again, and the dump goes on without its
    // reports. When there is merely no report at the moment, busOff keeps its last value.
    if (!channel.busReports) return;
    try {
        if (const auto report = readBusReport(vci, channel.address))
            channel.busOff = (*report & BUS_REPORT_BUS_STATE) != 0;
    } catch (const ToolError&) {
        channel.busReports = false;
    }
}

// Everything on the command line is parsed and checked before the driver is loaded. Then the
// channels are started, the loop takes turns between receiving frames and looking at error
// records, and the losses are summed up at the end.
int runDump(const ParsedArguments& arguments, bool useEmulator) {
    if (arguments.positional().empty()) throw usageError("missing DEV:CH, for instance 0:1");
    std::vector<DumpChannel> channels;
    std::optional<FilterList> commonFilters;
    if (const auto text = arguments.value("filter")) commonFilters = parseFilterList(*text);
    for (const std::string& text : arguments.positional()) {
        channels.push_back(dumpChannelFrom(text));
        // Compares the new channel with those before it; stopping at i + 1 < size keeps it from
        // being compared with itself.
        for (size_t i = 0; i + 1 < channels.size(); ++i)
            if (channels[i].address == channels.back().address)
                throw usageError("channel " + text.substr(0, text.find(',')) + " given twice");
        // A channel's own filters replace the common ones; the two are not combined.
        if (!channels.back().filters) channels.back().filters = commonFilters;
    }
    const ChannelSettings common = channelSettingsFrom(arguments);
    // Zero, the value when the option is absent, means no limit, here and for the time-out.
    const uint32_t limit = numberOption(arguments, "count", 1, 0);
    const uint32_t timeoutMs = numberOption(arguments, "timeout", 1, 0);
    // An error mask in any filter list switches error frames on for the whole dump, as if -e had
    // been given.
    const bool anyErrorMask = std::any_of(channels.begin(), channels.end(),
                                          [](const DumpChannel& c) { return c.filters && c.filters->errorMask; });
    const bool errorFrames = arguments.has("error-frames") || anyErrorMask;
    std::vector<ChannelAddress> addresses;
    for (const DumpChannel& channel : channels) addresses.push_back(channel.address);
    DumpOutput output(arguments, addresses);

    // The order of declaration matters: the adapters are destroyed first, while the library that
    // closes them is still loaded. Stop signals are caught before anything is opened, so Ctrl-C
    // ends the loop and the destructors run.
    const DriverLibrary driver(useEmulator);
    const VelmoraExports& vci = driver.vci();
    os::catchStopSignals();
    OpenAdapters adapters(vci);
    for (DumpChannel& channel : channels) {
        // The adapter filters when one pair says it all; the list is applied
        // to what arrives in any case, which makes the result exact.
        ChannelSettings settings = common;
        // A pair given with --acceptance wins over the one derived from the filters.
        if (channel.filters && !settings.filter) settings.filter = acceptancePairFor(*channel.filters);
        adapters.startChannel(channel.address, settings);
        // The first read learns whether the adapter gives reports at all, before the first error
        // record is judged.
        if (errorFrames) readBusReportIfAny(vci, channel);
    }

    // One timeline for each device, not each channel: both channels of an adapter are stamped by
    // the same clock.
    std::map<uint32_t, HostTimeline> timelines;
    ProgressCount progress;
    uint64_t dumped = 0;
    // Shares the 10 ms among the channels: four get 2 ms each. With more than ten the division
    // gives 0, and the minimum of 1 keeps the loop from spinning.
    const uint32_t waitMs = std::max<uint32_t>(1, kPassWaitMs / static_cast<uint32_t>(channels.size()));
    // Set before any frame has come, so the time-out also ends a dump that never receives one.
    auto lastFrame = Clock::now();
    auto errorRecordsDue = Clock::now();
    auto busReportsDue = Clock::now() + kBusReportInterval;
    CanFrame frames[kReceiveBatch];
    bool readerGone = false;
    while (!os::stopRequested() && !readerGone && (limit == 0 || dumped < limit)) {
        for (DumpChannel& channel : channels) {
            const ChannelAddress address = channel.address;
            const uint32_t received = receiveFrames(vci, address, frames, waitMs);
            const int64_t takenUs = hostNowUs();
            HostTimeline& timeline = timelines[address.device];
            // The last frame of the batch is the newest, so its timestamp lies closest to the host
            // time just taken.
            if (received > 0) timeline.start(frames[received - 1].timestamp, takenUs);
            for (uint32_t i = 0; i < received && (limit == 0 || dumped < limit); ++i) {
                // The time is mapped before the filter is asked, so rejected frames pass through
                // the timeline as well. They do not count towards the limit, nor do they restart
                // the time-out.
                const FrameTime time = timeline.map(frames[i].timestamp, takenUs);
                if (channel.filters && !channel.filters->passes(frames[i])) continue;
                output.frame(time, address, frames[i]);
                ++dumped;
                lastFrame = Clock::now();
            }
            if (received == 0) continue;
            // Flushed once for each batch rather than for each frame: lines appear promptly
            // without a write for every one.
            readerGone = !output.flush();
            progress.update(dumped);
        }
        const auto now = Clock::now();
        if (now >= errorRecordsDue) {
            errorRecordsDue = now + kErrorRecordInterval;
            // Bus reports are read just before the error records, so that the tracker below works
            // with a fresh bus-off flag. They are looked at only when error records are due.
            if (errorFrames && now >= busReportsDue) {
                busReportsDue = now + kBusReportInterval;
                for (DumpChannel& channel : channels) readBusReportIfAny(vci, channel);
            }
            for (DumpChannel& channel : channels) {
                const ErrorInfo info = adapters.at(channel.address.device).errorInfo(channel.address.channel);
                // Losses are watched with or without -e; only the error frames after this depend
                // on it.
                reportLosses(channel, info.status_word);
                if (!errorFrames) continue;
                // The tracker is updated before its frame is judged, so it keeps up with the
                // adapter even when the frame is masked out or the limit has been reached.
                const auto frame = channel.errorFrames.update(info, channel.busOff);
                const uint32_t wanted =
                    channel.filters && channel.filters->errorMask ? *channel.filters->errorMask : kErrorClassMask;
                if (!frame || !(frame->identifier & wanted) || (limit != 0 && dumped >= limit)) continue;
                const int64_t hostUs = hostNowUs();
                // An error frame is made here and has no timestamp from the adapter, so the
                // timeline is used backwards, from host time to adapter time.
                output.frame({timelines[channel.address.device].adapterTimeAt(hostUs), hostUs}, channel.address,
                             *frame);
                ++dumped;
                // A dumped error frame counts as traffic and restarts the time-out.
                lastFrame = now;
                readerGone = !output.flush();
            }
        }
        if (timeoutMs != 0 && now - lastFrame >= std::chrono::milliseconds(timeoutMs)) break;
    }
    // One ring overflow and two adapter overruns on 0:1 read "frames lost in 3 overflows:
    // velmora0.1 (receive ring 1, adapter 2)". Losses do not change the exit code, which stays 0.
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

// The long names are the keys by which runDump and DumpOutput ask for the options, so a renamed
// one must be changed there too. An empty third field marks an option that takes no value, and
// '\0' one without a short letter.
constexpr OptionSpec kDumpOptions[] = {
    kBitrateOption,
    {"filter", 'f', "FILTERS",
     "candump filters, comma-separated: ID:MASK passes a frame when\n"
     "frame & MASK == ID & MASK, ID~MASK when it does not, #ERRORMASK picks\n"
     "error frames; 8-digit IDs are extended; 0x80000000 in MASK tests the\n"
     "format, 0x40000000 the remote bit. DEV:CH,FILTERS sets a channel's own"},
    {"acceptance", '\0', "CODE:MASK", "the adapter's raw acceptance code and mask in hex"},
    kListenOnlyOption,
    {"count", 'n', "COUNT", "stop after COUNT frames"},
    {"timeout", 'T', "MS", "stop when no frame came for MS milliseconds"},
    {"error-frames", 'e', "", "also dump error frames: state changes and error reports"},
    {"timestamp", 't', "STYLE", "a absolute (default), A absolute with date, d delta, z from zero"},
    {"adapter-clock", '\0', "", "timestamps on stdout by the adapter's own clock, not host time"},
    {"log-format", 'L', "", "print in candump log format: (seconds.micros) velmoraD.C 123#1122"},
    {"log-file", 'l', "FILE", "also write the frames to FILE in candump log format, host time"},
    {"write", 'w', "FILE",
     "also write the frames to FILE as pcapng for Wireshark; - for stdout,\n"
     "which then carries nothing else"},
};

// To work out a raw pair for --acceptance: standard identifier 123 gives 0x123 << 21 = 24600000,
// and 001FFFFF compares only the eleven identifier bits, so 24600000:001FFFFF passes 123 alone
// among standard frames.
constexpr Subcommand kDump{"dump",
                           "DEV:CH[,FILTERS] ...",
                           "print the frames received on channels",
                           "Opens the adapters, configures and starts the channels and prints every frame\n"
                           "received, until Ctrl-C, COUNT frames or MS quiet milliseconds, in candump's screen\n"
                           "format:\n"
                           "  (1766534400.345678)  velmora0.1  123   [2]  11 22\n"
                           "Timestamps are host time (seconds since the epoch): the adapter's clock, mapped\n"
                           "onto the host's when the first frame comes and followed as the two drift apart.\n"
                           "--filter 123:7FF passes identifier 123 (standard, and extended ones ending in it),\n"
                           "123:800007FF standard 123 alone; one filter on one format is set on the adapter,\n"
                           "others are applied as frames arrive. With --acceptance the adapter's own filter is\n"
                           "on: a frame passes when its compare word (standard: identifier << 21; extended:\n"
                           "identifier << 3, remote bit 2) equals CODE wherever MASK has a 0 bit.\n"
                           "With -e, state changes and error reports come as candump's error frames\n"
                           "(identifier 2xxxxxxx, counters in bytes 6 and 7). Lost frames are said on stderr.",
                           kDumpOptions,
                           runDump};

}  // namespace

// The table entry has static storage, so the reference stays valid for the whole run.
const Subcommand& dumpCommand() { return kDump; }

}  // namespace velmora::tool
