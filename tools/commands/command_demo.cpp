// SPDX-License-Identifier: MIT
// velmora demo: the main job on the built-in emulator. One emulated adapter
// whose two channels share a bus with a peer node that makes traffic; the
// tool sends on channel 0, dumps channel 1 and sums up.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <string>

#include "commands/channel_receive.h"
#include "commands/subcommands.h"
#include "runtime/adapter_session.h"
#include "runtime/driver_library.h"
#include "runtime/line_output.h"
#include "runtime/os_services.h"
#include "text/frame_format.h"
#include "text/host_time.h"
#include "text/status_text.h"
#include "text/tool_error.h"

namespace velmora::tool {

namespace {

using Clock = std::chrono::steady_clock;

// Numbers the one emulated adapter; both channel addresses below are built on it, channel 0 to
// send and channel 1 to be dumped.
constexpr uint32_t kDevice = 0;
constexpr ChannelAddress kSender{kDevice, 0};
constexpr ChannelAddress kDumped{kDevice, 1};
constexpr const char* kBitrate = "500k";
constexpr uint32_t kPeerFirstIdentifier = 0x100;
// The peer's identifiers run from kPeerFirstIdentifier up to this many, so 0x100 to 0x107. The
// same span sorts received frames by sender, so 0x321 has to stay outside it.
constexpr uint32_t kPeerIdentifierSpan = 8;
constexpr uint32_t kPeerFramesPerSecond = 1000;
constexpr uint32_t kOwnIdentifier = 0x321;
constexpr uint32_t kOwnFramesPerSecond = 100;
constexpr uint8_t kDataLength = 8;
// Both senders put a sequence number in data bytes 0..3; the rest is this.
constexpr uint8_t kPattern[8] = {0, 0, 0, 0, 0xCA, 0xFE, 0xF0, 0x0D};
constexpr auto kDumpTime = std::chrono::seconds(4);
// The peer sends a fixed number of frames, so that it has stopped by itself
// when the summary counts them.
constexpr uint32_t kPeerFrames = kPeerFramesPerSecond * static_cast<uint32_t>(kDumpTime.count());
// Upper limit on waiting for the peer's last frames once the dump time is over.
constexpr auto kPeerEndWait = std::chrono::seconds(1);
// Time for frames already sent to reach channel 1, so that they are not summed up as missing.
constexpr auto kTailTime = std::chrono::milliseconds(100);
constexpr auto kReportInterval = std::chrono::seconds(1);
constexpr uint64_t kShowEvery = 20;  // frames on screen: one in this many
constexpr uint32_t kReceiveBatch = 64;
// Short, because the same loop must also send a frame every 10 ms (100 a second).
constexpr uint32_t kReceiveWaitMs = 2;

// Frames of one sender, counted by their sequence numbers.
struct SequenceCount {
    uint64_t received = 0;
    // Stays 0 until a frame comes, which makes lost() 0 for a silent sender.
    uint64_t expected = 0;  // highest sequence number seen, plus one
    void add(const CanFrame& frame) {
        // Least significant byte first, as ownFrame writes it. Each byte is widened before the
        // shift so that the top one cannot run into a sign bit.
        const uint32_t sequence = uint32_t(frame.data[0]) | uint32_t(frame.data[1]) << 8 |
                                  uint32_t(frame.data[2]) << 16 | uint32_t(frame.data[3]) << 24;
        ++received;
        // The maximum keeps a late, lower number from pulling the count back, and widening before
        // the + 1 keeps 0xFFFFFFFF from wrapping to 0.
        expected = std::max<uint64_t>(expected, uint64_t(sequence) + 1);
    }
    // Relies on numbering from 0 and on each number arriving at most once, or the unsigned
    // difference would wrap. Numbers 0, 1 and 3 give received 3, expected 4, lost 1. Frames
    // missing after the highest number seen do not show here.
    uint64_t lost() const { return expected - received; }
};

CanFrame ownFrame(uint32_t sequence) {
    CanFrame frame{};
    frame.identifier = kOwnIdentifier;
    frame.data_length = kDataLength;
    // The whole pattern goes in first and the sequence number then overwrites bytes 0 to 3; the
    // other order would erase the number. Sequence 300 (0x12C) becomes 2C 01 00 00.
    std::copy(std::begin(kPattern), std::end(kPattern), frame.data);
    for (int i = 0; i < 4; ++i) frame.data[i] = uint8_t(sequence >> (8 * i));
    return frame;
}

// The format must hold exactly one %llu, which the cast matches on every platform. Text beyond 63
// characters is cut, so lines with several numbers are joined from several calls.
std::string numberText(const char* format, uint64_t value) {
    char text[64];
    std::snprintf(text, sizeof text, format, static_cast<unsigned long long>(value));
    return text;
}

// Filled by position in runDemo. Several neighbours have the same type, so a changed order here
// would still compile and print the wrong numbers.
struct DemoCounts {
    uint64_t ownSent;
    uint64_t peerSent;
    // Every frame taken from channel 1, including one that matches neither sender.
    uint64_t received;
    SequenceCount own;
    SequenceCount fromPeer;
    uint64_t loadSum;
    uint32_t loadSamples;
};

void printSummary(const DemoCounts& counts, const BoardInfo& board) {
    printLine(stdout, "Summary");
    printLine(stdout, numberText("  frames sent      %llu", counts.ownSent + counts.peerSent) +
                          numberText(" (%llu by channel 0, ", counts.ownSent) +
                          numberText("%llu by the peer node)", counts.peerSent));
    printLine(stdout, numberText("  frames received  %llu on ", counts.received) + interfaceName(kDumped) +
                          numberText(" (%llu from channel 0, ", counts.own.received) +
                          numberText("%llu from the peer node)", counts.fromPeer.received));
    printLine(stdout, numberText("  frames lost      %llu (gaps in the sequence numbers)",
                                 counts.own.lost() + counts.fromPeer.lost()));
    // Testing for no samples first avoids a division by zero, as when Ctrl-C comes within the
    // first second. The average is rounded down.
    printLine(stdout, counts.loadSamples == 0
                          ? std::string("  bus load         no sample")
                          : numberText("  bus load         %llu%% on average", counts.loadSum / counts.loadSamples));
    printLine(stdout, "  board            serial " + serialNumberText(board) + ", hardware type " +
                          hardwareTypeText(board) + ", versions " + versionText(board));
}

// Ignores the emulator flag, since the driver below is always opened on the emulator. Setup starts
// the channels before the peer, then one thread alternates sending, receiving and load reports,
// drains what is still under way and prints the summary.
int runDemo(const ParsedArguments& arguments, bool) {
    if (!arguments.positional().empty())
        throw usageError("unexpected argument '" + arguments.positional().front() + "'");
    // Declared before the adapter, so it is destroyed after it: the adapter works through this
    // object's exports to its end.
    const DriverLibrary driver(true, EmulatorWorld::kOwn);
    const VelmoraExports& vci = driver.vci();
    const EmulatorControl emulator = driver.emulatorControl();
    os::catchStopSignals();

    // The emulator's default: adapter 0, both channels on one bus.
    emulator.reset(nullptr);
    char bus[VEMU_BUS_NAME_MAX + 1] = {};
    // Asks for the bus name instead of assuming it, so the peer joins the bus the channels are on.
    emulator.channelBus(kDevice, kSender.channel, bus, sizeof bus);
    const ChannelSettings settings{parseBitrate(kBitrate), std::nullopt, false};

    OpenAdapter adapter(vci, kDevice);
    adapter.startChannel(kSender.channel, settings);
    adapter.startChannel(kDumped.channel, settings);
    const BoardInfo board = adapter.boardInfo();
    readBusReport(vci, kDumped);  // starts the first load sample

    // Added only after both channels have started: loss is counted from sequence number 0, so peer
    // frames sent before channel 1 listens would count as lost.
    const uint32_t peer =
        emulator.addGenerator(bus, kPeerFirstIdentifier, 0, kPeerIdentifierSpan, kDataLength, kPattern,
                              kPeerFramesPerSecond, kPeerFrames, settings.timing.bitsPerSecond);
    if (peer == 0) throw failure("the emulator refused the demo's traffic generator");

    printLine(stdout, "Emulated adapter " + std::to_string(kDevice) + ", serial " + serialNumberText(board) +
                          ": channels 0 and 1 on bus \"" + bus + "\" at " + kBitrate + "bit/s.");
    char traffic[128];
    std::snprintf(traffic, sizeof traffic,
                  "A peer node sends identifiers %X..%X at %u frames/s; channel 0 sends %X at %u frames/s.",
                  kPeerFirstIdentifier, kPeerFirstIdentifier + kPeerIdentifierSpan - 1, kPeerFramesPerSecond,
                  kOwnIdentifier, kOwnFramesPerSecond);
    printLine(stdout, traffic);
    printLine(stdout, "Dumping " + interfaceName(kDumped) + numberText(" for %llu s", kDumpTime.count()) +
                          numberText(", one frame in %llu shown:", kShowEvery));

    HostTimeline timeline;  // the frames shown in host time, as dump shows them
    SequenceCount own;
    SequenceCount fromPeer;
    uint64_t received = 0;
    uint32_t ownSent = 0;
    uint64_t loadSum = 0;
    uint32_t loadSamples = 0;
    CanFrame frames[kReceiveBatch];
    const auto start = Clock::now();
    auto nextReport = start + kReportInterval;
    // Shared by the main loop and both draining loops, so all frames pass through the same
    // counters; show only controls the printing.
    auto takeFrames = [&](bool show) {
        const uint32_t count = receiveFrames(vci, kDumped, frames, kReceiveWaitMs);
        const int64_t takenUs = hostNowUs();
        // The newest frame of the batch is the one closest to the host time just read. Without the
        // guard, an empty batch would index before the array.
        if (count > 0) timeline.start(frames[count - 1].timestamp, takenUs);
        for (uint32_t i = 0; i < count; ++i) {
            const CanFrame& frame = frames[i];
            const FrameTime time = timeline.map(frame.timestamp, takenUs);
            // Tested before the count goes up, so the 1st, 21st and 41st frames are shown.
            if (show && received % kShowEvery == 0)
                printLine(stdout, screenLine(static_cast<uint64_t>(time.hostUs), kDumped, frame));
            ++received;
            if (frame.identifier == kOwnIdentifier)
                own.add(frame);
            else if (frame.identifier - kPeerFirstIdentifier < kPeerIdentifierSpan)
                fromPeer.add(frame);
        }
    };
    while (Clock::now() - start < kDumpTime && !os::stopRequested()) {
        // Reckoned from the start, not from the last send, so delays do not add up: frame 250 is
        // due at 2.5 s. When behind, the loop sends one frame per pass until it has caught up.
        const auto ownDue = start + std::chrono::microseconds(uint64_t(ownSent) * 1'000'000 / kOwnFramesPerSecond);
        if (Clock::now() >= ownDue) {
            const CanFrame frame = ownFrame(ownSent);
            if (vci.transmit(kDeviceType, kDevice, kSender.channel, &frame, 1) != 1)
                throw failure("sending on " + interfaceName(kSender) + " failed: status " +
                              describeStatusWord(adapter.errorInfo(0).status_word));
            // Counts only accepted frames, and doubles as the next sequence number, so a sent
            // frame never leaves a gap of its own.
            ++ownSent;
        }
        takeFrames(true);
        // Channel 0 hears the peer too; its frames are not wanted, but
        // leaving them would overflow its receive ring.
        receiveFrames(vci, kSender, frames, 0);
        if (Clock::now() < nextReport) continue;
        // Without a report yet, nextReport stays as it is and the next pass asks again.
        if (const auto report = readBusReport(vci, kDumped)) {
            loadSum += BUS_REPORT_LOAD(*report);
            ++loadSamples;
            // The seconds shown are the number of samples so far, not a clock reading.
            printLine(stdout, numberText("  %llu s: ", loadSamples) +
                                  numberText("%llu frames received, load ", received) + describeBusReport(*report));
            nextReport += kReportInterval;
        }
    }
    // Ends as soon as the peer has sent all 4000 frames, after one second at the latest, or on
    // Ctrl-C.
    for (const auto peerEnd = Clock::now() + kPeerEndWait;
         emulator.generatorSent(peer) < kPeerFrames && Clock::now() < peerEnd && !os::stopRequested();)
        takeFrames(false);
    // Runs its full 100 ms even after Ctrl-C, so the summary of an interrupted demo also includes
    // frames still arriving.
    for (const auto tailEnd = Clock::now() + kTailTime; Clock::now() < tailEnd;) takeFrames(false);
    // Read while the generator still exists, because its handle is given up on the next line.
    const uint64_t peerSent = emulator.generatorSent(peer);
    emulator.removeGenerator(peer);

    printSummary({ownSent, peerSent, received, own, fromPeer, loadSum, loadSamples}, board);
    // Checked after the summary, so the numbers are on screen even when the demo fails.
    if (received == 0) throw failure("no frame arrived on " + interfaceName(kDumped));
    return 0;
}

constexpr Subcommand kDemo{"demo",
                           "",
                           "a few seconds of traffic on the built-in emulator, with a summary",
                           "Runs on the emulator whatever the command line: one emulated adapter whose two\n"
                           "channels share a bus with a peer node that generates traffic. Both channels run at\n"
                           "500 kbit/s; channel 0 sends, channel 1 is dumped for four seconds with the bus\n"
                           "load once a second, and a summary ends it: frames sent, received and lost (from\n"
                           "the sequence numbers in the data), bus load and the adapter's board information.",
                           {},
                           runDemo};

}  // namespace

const Subcommand& demoCommand() { return kDemo; }

}  // namespace velmora::tool
