// SPDX-License-Identifier: MIT
// velmora send: frames in cansend syntax, once or repeatedly.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "commands/channel_transmit.h"
#include "commands/shared_options.h"
#include "commands/subcommands.h"
#include "runtime/adapter_session.h"
#include "runtime/driver_library.h"
#include "runtime/os_services.h"
#include "runtime/stop_waits.h"
#include "text/frame_format.h"
#include "text/status_text.h"
#include "text/tool_error.h"

namespace velmora::tool {

namespace {

using Clock = std::chrono::steady_clock;

// The least time between two redraws while frames go out. A run with a gap of 0 may update
// thousands of times a second, and this keeps terminal output from slowing it.
constexpr auto kProgressInterval = std::chrono::milliseconds(200);
// "sent 40/100 frames on velmora0.0": redrawn in place on a terminal, and
// its final state always, for --count.
class ProgressLine {
public:
    ProgressLine(bool shown, uint64_t total, ChannelAddress address)
        : shown_(shown), inPlace_(os::isTerminal(stderr)), total_(total), address_(address) {}
    // Records every count but draws only on a terminal and only when the interval has passed, so
    // the line on screen may lag behind sent_ until finish() draws it.
    void update(uint64_t sent) {
        sent_ = sent;
        if (shown_ && inPlace_ && Clock::now() - lastDrawn_ >= kProgressInterval) draw('\r');
    }
    // Draws whatever the interval says, so the last count is never lost to the throttle in
    // update(). When stderr is not a terminal this is the only drawing, which leaves a log with
    // one plain line and no carriage returns.
    void finish() {
        if (!shown_) return;
        draw(inPlace_ ? '\r' : '\0');
        std::fputc('\n', stderr);
    }

private:
    // A start of '\0' means no leading character. Nothing erases the old text after '\r': the
    // count only grows, so the new text is at least as long and covers it.
    void draw(char start) {
        if (start != '\0') std::fputc(start, stderr);
        std::fprintf(stderr, "sent %llu/%llu frames on %s", static_cast<unsigned long long>(sent_),
                     static_cast<unsigned long long>(total_), interfaceName(address_).c_str());
        std::fflush(stderr);
        lastDrawn_ = Clock::now();
    }
    bool shown_;
    bool inPlace_;
    uint64_t total_;
    ChannelAddress address_;
    uint64_t sent_ = 0;
    Clock::time_point lastDrawn_{};
};

// Reads every argument before the driver is loaded, so a bad frame or option ends the command with
// no adapter opened.
int runSend(const ParsedArguments& arguments, bool useEmulator) {
    const auto& positional = arguments.positional();
    if (positional.empty()) throw usageError("missing DEV:CH, for instance 0:0");
    const ChannelAddress address = parseChannelAddress(positional.front());
    if (positional.size() < 2) throw usageError("missing FRAME, for instance 123#DEADBEEF");
    const uint8_t sendType = parseSendType(arguments.value("send-type").value_or("0"));
    std::vector<CanFrame> frames;
    for (size_t i = 1; i < positional.size(); ++i) {
        frames.push_back(parseFrame(positional[i]));
        frames.back().send_type = sendType;
    }
    const ChannelSettings settings = channelSettingsFrom(arguments);
    const uint32_t repetitions = numberOption(arguments, "count", 1, 1);
    const auto gap = std::chrono::milliseconds(numberOption(arguments, "gap", 0, 0));

    // The driver is declared before the adapter that uses its exports: locals are destroyed in
    // reverse order, so the adapter goes first.
    const DriverLibrary driver(useEmulator);
    const VelmoraExports& vci = driver.vci();
    os::catchStopSignals();
    OpenAdapter adapter(vci, address.device);
    adapter.startChannel(address.channel, settings);

    // Without a gap each round goes out in one call; with one, frame by frame.
    const size_t framesPerCall = gap.count() == 0 ? frames.size() : 1;
    // Widened before multiplying, as 3000000000 repetitions of 2 frames would not fit in 32 bits.
    const uint64_t total = uint64_t(repetitions) * frames.size();
    ProgressLine progress(arguments.has("count"), total, address);
    uint64_t sent = 0;
    for (uint32_t round = 0; round < repetitions && !os::stopRequested(); ++round) {
        for (size_t first = 0; first < frames.size(); first += framesPerCall) {
            // The gap comes before each call but the first, also across rounds: 2 frames with a
            // count of 2 and a gap of 10 ms make 3 waits, and none after the last frame. The break
            // leaves this loop only; the outer condition then sees the stop request.
            if (sent > 0 && gap.count() > 0 && !waitUnlessStopped(gap)) break;
            if (os::stopRequested()) break;
            const auto count = static_cast<uint32_t>(framesPerCall);
            transmitFrames(vci, adapter, address, &frames[first], count, sent);
            sent += count;
            progress.update(sent);
        }
    }
    progress.finish();
    // Runs for an interrupted send too, and ahead of the throw and the return, because both
    // destroy the adapter.
    waitForTheAdapterToSend(sent, settings.timing.bitsPerSecond);
    if (sent < total) throw interruptedAfter(sent, total, interfaceName(address));
    return 0;
}

// The long names must match the strings runSend looks up.
constexpr OptionSpec kSendOptions[] = {
    kBitrateOption,
    {"count", 'n', "COUNT", "send the frames COUNT times, with a progress line"},
    {"gap", 'g', "MS", "wait MS milliseconds between frames (default 0)"},
    {"send-type", '\0', "TYPE",
     "0 normal, 1 single (no retransmission), 2 self (also received\n"
     "by the sender), 3 single-self (default 0)"},
};

constexpr Subcommand kSend{"send",
                           "DEV:CH FRAME...",
                           "send frames in cansend syntax",
                           "Opens the adapter, configures and starts the channel and sends the frames in order.\n"
                           "FRAME is in cansend syntax: 123#DEADBEEF (3 hex digits: standard identifier),\n"
                           "12345678#00 (8 hex digits: extended), 123# (no data), 123#R or 123#R4 (remote\n"
                           "frame, with a length), 123#11.22.33 (dots between bytes). Stopped by Ctrl-C before\n"
                           "all were sent, it says how many went and exits with status 1.",
                           kSendOptions,
                           runSend};

}  // namespace

const Subcommand& sendCommand() { return kSend; }

}  // namespace velmora::tool
