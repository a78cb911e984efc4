// SPDX-License-Identifier: MIT
// The subcommands of the tool, each with its options and help, and what
// they share: the channel options and the receive and bus-report calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "adapter_session.h"
#include "command_line.h"
#include "driver_library.h"
#include "text_syntax.h"
#include "tool_error.h"

namespace velmora::tool {

struct Subcommand {
    std::string_view name;
    std::string_view arguments;  // after the name, in the usage line
    std::string_view summary;
    std::string_view description;  // the help text's paragraph after the usage line
    std::span<const OptionSpec> options;
    int (*run)(const ParsedArguments& arguments, bool useEmulator);
};

const Subcommand& listCommand();
const Subcommand& dumpCommand();
const Subcommand& sendCommand();
const Subcommand& busloadCommand();
const Subcommand& errorsCommand();
const Subcommand& demoCommand();
const Subcommand& genCommand();
const Subcommand& replayCommand();
const Subcommand& sniffCommand();
const Subcommand& slcanCommand();
const Subcommand& extcapCommand();

inline constexpr OptionSpec kBitrateOption{"bitrate", 'b', "RATE",
                                           "5k 10k 20k 40k 50k 80k 100k 125k 200k 250k 400k 500k 666k 800k 1M,\n"
                                           "the same in bit/s (500000, 1000k), or timing bytes like 0x00:0x1C\n"
                                           "(default 500k)"};
inline constexpr OptionSpec kListenOnlyOption{"listen-only", '\0', "", "receive without acknowledging or sending"};
inline constexpr OptionSpec kReportCountOption{"count", 'n', "COUNT",
                                               "stop after COUNT lines (default: run until Ctrl-C)"};

// An adapter that answered when opened: its identity and the channels it
// reported present.
struct AnsweringAdapter {
    uint32_t device;
    BoardInfo board;
    std::vector<uint32_t> channels;
};
// Opens device indices 0..15 in turn and closes each again.
std::vector<AnsweringAdapter> answeringAdapters(const VelmoraExports& vci);

// --bitrate, --listen-only and --acceptance, where the command has them.
ChannelSettings channelSettingsFrom(const ParsedArguments& arguments);
// The positional DEV:CH arguments; at least one, each at most once.
std::vector<ChannelAddress> channelAddressesFrom(std::span<const std::string> texts);
// A command that takes exactly one DEV:CH and nothing else.
ChannelAddress singleChannelFrom(const ParsedArguments& arguments);
// A numeric option from minimum up, or fallback when it is not given.
uint32_t numberOption(const ParsedArguments& arguments, std::string_view name, uint32_t minimum, uint32_t fallback);

// Takes the frames waiting on a channel, waiting up to waitMs for the first.
uint32_t receiveFrames(const VelmoraExports& vci, ChannelAddress address, std::span<CanFrame> frames, uint32_t waitMs);

// The channel's bus report, or nothing when less than a second has passed
// since the last one (the library then has no load to give). Throws when
// the adapter reports no second channel: the library then writes no report.
std::optional<uint16_t> readBusReport(const VelmoraExports& vci, ChannelAddress address);

// Sends count frames on a channel in one call; throws a failure saying how
// many had gone before (sentBefore) and the decoded status when it fails.
void transmitFrames(const VelmoraExports& vci, const OpenAdapter& adapter, ChannelAddress address,
                    const CanFrame* frames, uint32_t count, uint64_t sentBefore);
// After the last write the adapter may still hold frames that closing would
// drop: waits long enough for them to go out (Ctrl-C ends the wait).
void waitForTheAdapterToSend(uint64_t framesSent, uint32_t bitsPerSecond);
// The failure of a command that Ctrl-C or SIGTERM stopped before all of its
// frames were sent.
ToolError interruptedAfter(uint64_t sent, uint64_t total, const std::string& where);

// One line to a stream, flushed so that a reader of a pipe sees it at once.
// Throws a failure when stdout cannot be written; a closed pipe only ends
// the command, as Ctrl-C does.
void printLine(std::FILE* stream, const std::string& line);

// Lines written to stdout or a file, flushed in batches. A failed write
// throws a one-line failure naming the stream.
class LineOutput {
public:
    LineOutput(std::FILE* stream, std::string name) : stream_(stream), name_(std::move(name)) {}
    void write(const std::string& line);
    // False when the reader of a pipe has gone (then the command ends).
    bool flush();

private:
    std::FILE* stream_;
    std::string name_;
};

// Waits, ending early on Ctrl-C or SIGTERM; false when it ended early.
bool waitUnlessStopped(std::chrono::milliseconds duration);
bool waitUnlessStoppedUntil(std::chrono::steady_clock::time_point deadline);

// The host's wall clock, microseconds since the epoch.
int64_t hostNowUs();

}  // namespace velmora::tool
