// SPDX-License-Identifier: MIT
// velmora dump: received frames of one or more channels, on screen or as a
// candump log.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "frame_format.h"
#include "os_services.h"
#include "subcommand.h"
#include "tool_error.h"

namespace velmora::tool {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kReceiveBatch = 64;
// Receive wait per pass over all channels: short enough for Ctrl-C to feel
// immediate, long enough not to spin.
constexpr uint32_t kPassWaitMs = 10;
constexpr auto kProgressInterval = std::chrono::milliseconds(200);

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using OutputFile = std::unique_ptr<std::FILE, FileCloser>;

// The running count on stderr, shown when stderr is a terminal and the frames
// themselves go elsewhere.
class ProgressCount {
public:
    ProgressCount() : shown_(os::isTerminal(stderr) && !os::isTerminal(stdout)) {}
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

int runDump(const ParsedArguments& arguments, bool useEmulator) {
    const std::vector<ChannelAddress> addresses = channelAddressesFrom(arguments.positional());
    ChannelSettings settings = channelSettingsFrom(arguments);
    std::optional<FilterList> filters;
    if (const auto text = arguments.value("filter")) filters = parseFilterList(*text);
    // The adapter filters when one pair says it all; the list is applied to
    // what arrives in any case, which makes the result exact.
    if (filters && !settings.filter) settings.filter = acceptancePairFor(*filters);
    const uint32_t limit = numberOption(arguments, "count", 1, 0);
    const bool logOnStdout = arguments.has("log-format");
    OutputFile logFile;
    if (const auto name = arguments.value("log-file")) {
        logFile.reset(std::fopen(name->c_str(), "w"));
        if (!logFile) throw failure("cannot write log file '" + *name + "': " + std::strerror(errno));
    }

    const DriverLibrary driver(useEmulator);
    const VelmoraExports& vci = driver.vci();
    os::catchStopSignals();
    std::map<uint32_t, std::unique_ptr<OpenAdapter>> adapters;
    for (const ChannelAddress& address : addresses) {
        auto& adapter = adapters[address.device];
        if (!adapter) adapter = std::make_unique<OpenAdapter>(vci, address.device);
        adapter->startChannel(address.channel, settings);
    }

    std::map<uint32_t, TimestampExtender> adapterClocks;
    ProgressCount progress;
    uint64_t dumped = 0;
    const uint32_t waitMs = std::max<uint32_t>(1, kPassWaitMs / static_cast<uint32_t>(addresses.size()));
    CanFrame frames[kReceiveBatch];
    while (!os::stopRequested() && (limit == 0 || dumped < limit)) {
        for (const ChannelAddress& address : addresses) {
            const uint32_t received = receiveFrames(vci, address, frames, waitMs);
            for (uint32_t i = 0; i < received && (limit == 0 || dumped < limit); ++i) {
                if (filters && !filters->passes(frames[i])) continue;
                ++dumped;
                const uint64_t time = adapterClocks[address.device].extend(frames[i].timestamp);
                const std::string line = logLine(time, address, frames[i]);
                std::fputs(((logOnStdout ? line : screenLine(time, address, frames[i])) + "\n").c_str(), stdout);
                if (logFile) std::fputs((line + "\n").c_str(), logFile.get());
            }
            if (received == 0) continue;
            std::fflush(stdout);
            if (logFile) std::fflush(logFile.get());
            progress.update(dumped);
        }
    }
    return 0;
}

constexpr OptionSpec kDumpOptions[] = {
    kBitrateOption,
    {"filter", 'f', "FILTERS",
     "candump filters, comma-separated: ID:MASK passes a frame when\n"
     "frame & MASK == ID & MASK, ID~MASK when it does not; 8-digit IDs are\n"
     "extended; 0x80000000 in MASK tests the format, 0x40000000 the remote bit"},
    {"acceptance", '\0', "CODE:MASK", "the adapter's raw acceptance code and mask in hex"},
    kListenOnlyOption,
    {"count", 'n', "COUNT", "stop after COUNT frames"},
    {"log-format", 'L', "", "print in candump log format: (seconds.micros) velmoraD.C 123#1122"},
    {"log-file", 'l', "FILE", "also write the frames to FILE in candump log format"},
};

constexpr Subcommand kDump{"dump",
                           "DEV:CH [DEV:CH ...]",
                           "print the frames received on channels",
                           "Opens the adapters, configures and starts the channels and prints every frame\n"
                           "received, until Ctrl-C or COUNT frames, in candump's screen format:\n"
                           "  (0000000012.345678)  velmora0.1  123   [2]  11 22\n"
                           "Timestamps are the adapter's, in seconds. --filter 123:7FF passes identifier 123\n"
                           "(standard, and extended ones ending in it), 123:800007FF standard 123 alone; one\n"
                           "filter on one format is set on the adapter, others are applied as frames arrive.\n"
                           "With --acceptance the adapter's own filter is on: a frame passes when its compare\n"
                           "word (standard: identifier << 21; extended: identifier << 3, remote bit 2) equals\n"
                           "CODE wherever MASK has a 0 bit: 0x24600000:0x001FFFFF passes standard identifier\n"
                           "123 (and the extended identifiers 048C0000..048FFFFF).",
                           kDumpOptions,
                           runDump};

}  // namespace

const Subcommand& dumpCommand() { return kDump; }

}  // namespace velmora::tool
