// SPDX-License-Identifier: MIT
// What velmora replay plays: a candump log read line by line, and the
// mapping of logged interface names onto channels.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text_syntax.h"
#include "velmora.h"

namespace velmora::tool {

struct LogEntry {
    int64_t timestampUs;
    std::string interface;
    CanFrame frame;
};

struct CandumpLog {
    std::vector<LogEntry> entries;
    uint32_t errorFrames = 0;  // error-frame lines, which are not sent
};

// "(1766534400.345678) velmora0.1 123#1122" a line, blank lines skipped.
// Throws a failure naming the file's line for anything else.
CandumpLog parseCandumpLog(std::string_view text, const std::string& fileName);

// DEST=NAME: the frames logged on interface NAME go to channel DEST, for
// instance 0:0=velmora0.1 or velmora1.0=can0.
struct ChannelMapping {
    ChannelAddress destination;
    std::string source;
};
ChannelMapping parseChannelMapping(std::string_view text);

// The channel a logged interface goes to: by the mappings when there are
// any (nothing for an unmapped name), else the interface's own channel.
// Throws a failure for a name that is no channel when nothing is mapped.
std::optional<ChannelAddress> destinationOf(const std::string& interface, const std::vector<ChannelMapping>& mappings);

}  // namespace velmora::tool
