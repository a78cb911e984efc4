// SPDX-License-Identifier: MIT
// The subcommand table, its help texts and dispatch.
#include "subcommand.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "frame_format.h"
#include "os_services.h"
#include "status_text.h"
#include "tool_error.h"

namespace velmora::tool {

namespace {

// Never a bus report: the load byte is at most 100.
constexpr uint16_t kNoReport = 0xFFFF;

}  // namespace

// An option the command's table does not list is never stored by parseArguments, so it reads as
// not given: the bitrate then falls back to 500k, the filter stays empty and listen-only is off.
// The default is text so that it takes the same path through parseBitrate as a given rate.
ChannelSettings channelSettingsFrom(const ParsedArguments& arguments) {
    ChannelSettings settings{parseBitrate(arguments.value("bitrate").value_or("500k")), std::nullopt,
                             arguments.has("listen-only")};
    if (const auto pair = arguments.value("acceptance")) settings.filter = parseAcceptancePair(*pair);
    return settings;
}

// Keeps the order in which the channels were given.
std::vector<ChannelAddress> channelAddressesFrom(std::span<const std::string> texts) {
    if (texts.empty()) throw usageError("missing DEV:CH, for instance 0:1");
    std::vector<ChannelAddress> addresses;
    for (const std::string& text : texts) {
        const ChannelAddress address = parseChannelAddress(text);
        // Compares parsed addresses, not the words themselves, so a channel is refused even when
        // its second spelling differs from the first.
        if (std::find(addresses.begin(), addresses.end(), address) != addresses.end())
            throw usageError("channel " + text + " given twice");
        addresses.push_back(address);
    }
    return addresses;
}

// Only a surplus argument is refused here, by naming the second one. An empty list is left to
// channelAddressesFrom, which throws, so front() always has an element.
ChannelAddress singleChannelFrom(const ParsedArguments& arguments) {
    const auto& positional = arguments.positional();
    if (positional.size() > 1) throw usageError("unexpected argument '" + positional[1] + "'");
    return channelAddressesFrom(positional).front();
}

// The minimum applies to a given value only; fallback is returned unchecked and may lie below it.
uint32_t numberOption(const ParsedArguments& arguments, std::string_view name, uint32_t minimum, uint32_t fallback) {
    const auto text = arguments.value(name);
    return text ? parseNumber(name, *text, minimum) : fallback;
}

// The size of the span is passed as the room for frames, and the library's result goes back to the
// caller unchanged.
uint32_t receiveFrames(const VelmoraExports& vci, ChannelAddress address, std::span<CanFrame> frames, uint32_t waitMs) {
    return vci.receive(kDeviceType, address.device, address.channel, frames.data(),
                       static_cast<uint32_t>(frames.size()), receiveWaitTime(waitMs));
}

std::optional<uint16_t> readBusReport(const VelmoraExports& vci, ChannelAddress address) {
    uint16_t report = kNoReport;
    // The order matters: a result other than 1 means no report this time, and only after a 1 does
    // an untouched kNoReport show that the library wrote nothing.
    if (vci.getReference(kDeviceType, address.device, address.channel, REF_BUS_REPORT, &report) != 1)
        return std::nullopt;
    if (report == kNoReport)
        throw failure("adapter " + std::to_string(address.device) +
                      " reports no second channel, and without one the library gives no bus report");
    return report;
}

void transmitFrames(const VelmoraExports& vci, const OpenAdapter& adapter, ChannelAddress address,
                    const CanFrame* frames, uint32_t count, uint64_t sentBefore) {
    // A partly accepted block counts as a failure too. The message gives only the frames sent
    // before this call: with 100 sent and 4 of the next 10 accepted, it says 100.
    if (vci.transmit(kDeviceType, address.device, address.channel, frames, count) == count) return;
    throw failure("sending on " + interfaceName(address) + " failed after " + std::to_string(sentBefore) +
                  " frames: status " + describeStatusWord(adapter.errorInfo(0).status_word));
}

// At 500000 bit/s a full queue is 64 * 160 = 10240 bits, or 20480 us; that is cut to 20 ms, and
// the margin makes it 40 ms.
void waitForTheAdapterToSend(uint64_t framesSent, uint32_t bitsPerSecond) {
    // Allow for a full adapter queue of the longest frames (8 bytes,
    // extended, with stuff bits).
    constexpr uint32_t kAdapterQueueFrames = 64;
    constexpr uint32_t kLongestFrameBits = 160;
    constexpr auto kCloseMargin = std::chrono::milliseconds(20);
    // The 64-bit type is needed below: 10240 bits times 1'000'000 does not fit in 32 bits. The max
    // there keeps a rate of 0 from dividing by zero.
    const uint64_t frames = std::min<uint64_t>(framesSent, kAdapterQueueFrames);
    waitUnlessStopped(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::microseconds(
                          frames * kLongestFrameBits * 1'000'000 / std::max<uint32_t>(bitsPerSecond, 1))) +
                      kCloseMargin);
}

// Builds the error without throwing it; that is left to the caller.
ToolError interruptedAfter(uint64_t sent, uint64_t total, const std::string& where) {
    return failure("interrupted: sent " + std::to_string(sent) + " of " + std::to_string(total) + " frames on " +
                   where);
}

// The result of flush is dropped, so a closed pipe passes silently here while other write failures
// throw.
void printLine(std::FILE* stream, const std::string& line) {
    LineOutput output(stream, stream == stdout ? "stdout" : "stderr");
    output.write(line);
    output.flush();
}

// Results are not checked here: a failed write sets the stream's error indicator, which flush
// tests.
void LineOutput::write(const std::string& line) {
    std::fputs(line.c_str(), stream_);
    std::fputc('\n', stream_);
}

bool LineOutput::flush() {
    // Cleared so that an old errno is not taken for the cause. If the stream is marked as failed
    // but errno is still 0, EIO is reported.
    errno = 0;
    if (std::fflush(stream_) == 0 && !std::ferror(stream_)) return true;
    const int error = errno;
    if (error == EPIPE) return false;
    throw failure("cannot write " + name_ + ": " + std::strerror(error ? error : EIO));
}

// Uses the steady clock, so setting the host's time neither shortens nor stretches a wait.
bool waitUnlessStopped(std::chrono::milliseconds duration) {
    return waitUnlessStoppedUntil(std::chrono::steady_clock::now() + duration);
}

bool waitUnlessStoppedUntil(std::chrono::steady_clock::time_point deadline) {
    // Slices short enough for a stop request to end the wait at once.
    constexpr auto kSlice = std::chrono::milliseconds(5);
    for (auto now = std::chrono::steady_clock::now(); now < deadline; now = std::chrono::steady_clock::now()) {
        if (os::stopRequested()) return false;
        // The last slice is cut to what remains: a wait of 12 ms sleeps about 5, 5 and 2 ms.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now, kSlice));
    }
    // Asked once more, because a stop may arrive during the last slice, or the deadline may have
    // passed before the loop began.
    return !os::stopRequested();
}

// This clock can be set back while the tool runs, so a later call may return a smaller value.
int64_t hostNowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace velmora::tool
