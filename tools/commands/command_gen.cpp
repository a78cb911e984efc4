// SPDX-License-Identifier: MIT
// velmora gen: generated traffic in cangen's manner: identifiers, lengths
// and data fixed, incrementing or random; a gap; a count; extended and
// remote frames or a mix of all kinds.
#include <chrono>
#include <cstdio>
#include <random>
#include <string>

#include "commands/channel_transmit.h"
#include "commands/shared_options.h"
#include "commands/subcommands.h"
#include "runtime/adapter_session.h"
#include "runtime/driver_library.h"
#include "runtime/line_output.h"
#include "runtime/os_services.h"
#include "runtime/stop_waits.h"
#include "text/frame_format.h"
#include "text/frame_generator.h"
#include "text/tool_error.h"

namespace velmora::tool {

namespace {

// Reads all options, opens the adapter, then sends one frame per turn until a stop request, the
// count or a closed stdout ends the loop. Options come first so that a bad one is refused before
// the hardware is touched.
int runGen(const ParsedArguments& arguments, bool useEmulator) {
    const ChannelAddress address = singleChannelFrom(arguments);
    const ChannelSettings settings = channelSettingsFrom(arguments);
    GeneratorSettings generator;
    // The last argument is the largest value the mode may name: 0x1FFFFFFF is the top 29-bit
    // identifier, 8 the longest classic CAN frame, and sixteen F digits fill its eight data bytes.
    generator.identifiers = parseGeneratorMode("identifier", arguments.value("identifier").value_or("r"), 0x1FFFFFFF);
    generator.lengths = parseGeneratorMode("length", arguments.value("length").value_or("r"), 8);
    generator.data = parseGeneratorMode("data", arguments.value("data").value_or("r"), 0xFFFFFFFFFFFFFFFFull);
    generator.extended = arguments.has("extended");
    generator.remote = arguments.has("remote");
    generator.mix = arguments.has("mix");
    // Checks the settings together, once all of them are filled in; it must stay ahead of the
    // FrameGenerator built from them.
    validate(generator);
    // Zero means no limit. The option itself starts at 1, so zero arises only when --count is
    // absent.
    const uint32_t count = numberOption(arguments, "count", 1, 0);
    const auto gap = std::chrono::milliseconds(numberOption(arguments, "gap", 0, 200));
    const bool verbose = arguments.has("verbose");

    const DriverLibrary driver(useEmulator);
    const VelmoraExports& vci = driver.vci();
    // From here Ctrl-C becomes a request the loop polls, which lets the final wait and the count
    // message below still run.
    os::catchStopSignals();
    OpenAdapter adapter(vci, address.device);
    adapter.startChannel(address.channel, settings);

    FrameGenerator frames(generator, std::random_device{}());
    LineOutput output(stdout, "stdout");
    uint64_t sent = 0;
    // Frames on a schedule of their own, so that late wake-ups do not add up;
    // one that fell a whole gap behind starts it afresh.
    auto due = std::chrono::steady_clock::now();
    while (!os::stopRequested() && (count == 0 || sent < count)) {
        // The first frame goes out at once; the gap lies between frames, so 3 frames at 200 ms
        // take about 400 ms.
        if (sent > 0 && gap.count() > 0) {
            due += gap;
            // With a 200 ms gap and a frame due at 1200 ms, waking at 1300 keeps the schedule and
            // the next is due at 1400. Waking at 1450 is past 1400, so the schedule restarts at
            // 1450 instead of sending a burst to catch up.
            if (std::chrono::steady_clock::now() > due + gap) due = std::chrono::steady_clock::now();
            if (!waitUnlessStoppedUntil(due)) break;
        }
        const CanFrame frame = frames.next();
        transmitFrames(vci, adapter, address, &frame, 1, sent);
        // Counted only once transmitFrames has returned; if it throws, the frame is not included.
        ++sent;
        if (verbose) {
            output.write(interfaceName(address) + "  " + frameText(frame));
            // Flushed per frame so that the output keeps pace with the bus. A failed flush means
            // nobody reads stdout any more, and sending stops.
            if (!output.flush()) break;
        }
    }
    // Runs while the adapter object is still alive, since frames handed over may not have left
    // yet. The bit rate is needed to judge how long they take.
    waitForTheAdapterToSend(sent, settings.timing.bitsPerSecond);
    // An early end is an error only when a count was asked for; without one, stopping is the
    // normal way out and gives status 0.
    if (count != 0 && sent < count) throw interruptedAfter(sent, count, interfaceName(address));
    return 0;
}

// The defaults named in these help texts are set in runGen, so a change there needs the same
// change here.
constexpr OptionSpec kGenOptions[] = {
    kBitrateOption,
    {"gap", 'g', "MS", "milliseconds between frames (default 200, 0 as fast as the bus takes them)"},
    {"count", 'n', "COUNT", "stop after COUNT frames (default: run until Ctrl-C)"},
    {"identifier", 'I', "MODE", "identifiers: r random (default), i incrementing from 0, or hex fixed"},
    {"length", 'L', "MODE", "lengths: r random (default), i incrementing 0..8, or 0..8 fixed"},
    {"data", 'D', "MODE",
     "data: r random (default), i the frame's number (little-endian),\n"
     "or hex bytes fixed (1122334455667788)"},
    {"extended", 'e', "", "extended identifiers"},
    {"remote", 'R', "", "remote frames"},
    {"mix", 'm', "", "a random mix of standard, extended, data and remote frames"},
    {"verbose", 'v', "", "print every frame sent"},
};

constexpr Subcommand kGen{"gen",
                          "DEV:CH",
                          "send generated traffic, like cangen",
                          "Opens the adapter, configures and starts the channel and sends generated frames,\n"
                          "one every MS milliseconds, until Ctrl-C or COUNT frames. A random identifier is\n"
                          "within 000..7FF (extended: 00000000..1FFFFFFF), a random length within 0..8.\n"
                          "Stopped by Ctrl-C before COUNT frames, it says how many went and exits with 1.",
                          kGenOptions,
                          runGen};

}  // namespace

const Subcommand& genCommand() { return kGen; }

}  // namespace velmora::tool
