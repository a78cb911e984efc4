// SPDX-License-Identifier: MIT
// The options and arguments several subcommands take, and their values: the
// channel's settings, the DEV:CH arguments and numeric options.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/adapter_session.h"
#include "text/command_line.h"
#include "text/text_syntax.h"

namespace velmora::tool {

inline constexpr OptionSpec kBitrateOption{"bitrate", 'b', "RATE",
                                           "5k 10k 20k 40k 50k 80k 100k 125k 200k 250k 400k 500k 666k 800k 1M,\n"
                                           "the same in bit/s (500000, 1000k), or timing bytes like 0x00:0x1C\n"
                                           "(default 500k)"};
inline constexpr OptionSpec kListenOnlyOption{"listen-only", '\0', "", "receive without acknowledging or sending"};

// --bitrate, --listen-only and --acceptance, where the command has them.
ChannelSettings channelSettingsFrom(const ParsedArguments& arguments);
// The positional DEV:CH arguments; at least one, each at most once.
std::vector<ChannelAddress> channelAddressesFrom(std::span<const std::string> texts);
// A command that takes exactly one DEV:CH and nothing else.
ChannelAddress singleChannelFrom(const ParsedArguments& arguments);
// A numeric option from minimum up, or fallback when it is not given.
uint32_t numberOption(const ParsedArguments& arguments, std::string_view name, uint32_t minimum, uint32_t fallback);

}  // namespace velmora::tool
