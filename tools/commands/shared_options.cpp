// SPDX-License-Identifier: MIT
// The values of the options and arguments several subcommands share.
#include "commands/shared_options.h"

#include <algorithm>

#include "text/tool_error.h"

namespace velmora::tool {

// Turns parsed options and DEV:CH words into the values that commands work with, throwing a usage
// error for missing, repeated or surplus channels. A missing --bitrate goes through the same
// parser as a typed one, as 500k, and the filter stays empty without --acceptance, so a caller can
// still fill it in.
ChannelSettings channelSettingsFrom(const ParsedArguments& arguments) {
    ChannelSettings settings{parseBitrate(arguments.value("bitrate").value_or("500k")), std::nullopt,
                             arguments.has("listen-only")};
    if (const auto pair = arguments.value("acceptance")) settings.filter = parseAcceptancePair(*pair);
    return settings;
}

std::vector<ChannelAddress> channelAddressesFrom(std::span<const std::string> texts) {
    if (texts.empty()) throw usageError("missing DEV:CH, for instance 0:1");
    std::vector<ChannelAddress> addresses;
    for (const std::string& text : texts) {
        const ChannelAddress address = parseChannelAddress(text);
        // Parsed addresses are compared, not texts, so 0:1 and velmora0.1 count as the same
        // channel.
        if (std::find(addresses.begin(), addresses.end(), address) != addresses.end())
            throw usageError("channel " + text + " given twice");
        addresses.push_back(address);
    }
    return addresses;
}

ChannelAddress singleChannelFrom(const ParsedArguments& arguments) {
    const auto& positional = arguments.positional();
    if (positional.size() > 1) throw usageError("unexpected argument '" + positional[1] + "'");
    // front() always has an element, because an empty list throws inside the call.
    return channelAddressesFrom(positional).front();
}

uint32_t numberOption(const ParsedArguments& arguments, std::string_view name, uint32_t minimum, uint32_t fallback) {
    const auto text = arguments.value(name);
    // The fallback is not held to the minimum: sniff passes minimum 1 and fallback 0 for its
    // count, where 0 means no limit.
    return text ? parseNumber(name, *text, minimum) : fallback;
}

}  // namespace velmora::tool
