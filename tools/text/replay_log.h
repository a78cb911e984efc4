// SPDX-License-Identifier: MIT
// What velmora replay plays: a candump log read line by line as it comes,
// in bounded memory whatever its size, and the mapping of logged interface
// names onto channels.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/text_syntax.h"
#include "velmora.h"

namespace velmora::tool {

struct LogEntry {
    int64_t timestampUs;
    std::string interface;
    CanFrame frame;
};

// The latest time a log line may carry: its microseconds, and those of any
// two lines' difference, fit a signed 64-bit count.
inline constexpr uint64_t kLatestLogSeconds = 9'223'372'036'853;

// One line of a candump log.
struct LogLine {
    enum class Kind { kNothing, kFrame, kErrorFrame };
    Kind kind = Kind::kNothing;  // nothing: an empty line or a # comment
    LogEntry entry{};            // for a frame
};

// "(1766534400.345678) velmora0.1 123#1122", optionally followed by a
// direction mark R or T. where starts the message of the failure thrown for
// anything else ("bus.log line 7: "); the message quotes at most
// kQuotedCharacters of the line.
LogLine parseLogLine(std::string_view line, const std::string& where);

// Lines of a file or pipe, read in blocks as they come: never more than one
// line and one block in memory, and a line of a pipe is had as soon as it
// is written.
class LogLineReader {
public:
    enum class Result { kLine, kEnd, kInterrupted };
    // A line longer than this is refused: no log line is near it, and a file
    // without line ends (/dev/zero) must not be read into memory whole.
    static constexpr size_t kLongestLine = 4096;

    // Reads up to size bytes as they come: the count, 0 at the end, or -1
    // with errno set (EINTR for a read that a signal ended).
    using ReadSome = std::function<long(char* buffer, size_t size)>;

    // name: the input's name in messages ("standard input" for stdin).
    LogLineReader(ReadSome read, std::string name) : read_(std::move(read)), name_(std::move(name)) {}

    // The next line, without its line end. kInterrupted: a signal ended the
    // read before a whole line came; asking again goes on where it stopped.
    // Throws a failure for an overlong line or a read error.
    Result next(std::string& line);
    // "NAME line N: " for the line last returned.
    std::string where() const;
    uint64_t lineNumber() const { return lineNumber_; }

private:
    bool fill();  // false at the end, or when interrupted (interrupted_)

    ReadSome read_;
    std::string name_;
    std::vector<char> block_ = std::vector<char>(size_t{64} * 1024);
    size_t begin_ = 0;
    size_t end_ = 0;
    std::string partial_;  // a line begun in an earlier block
    uint64_t lineNumber_ = 0;
    bool interrupted_ = false;
    bool atEnd_ = false;
};

struct CandumpLog {
    std::vector<LogEntry> entries;
    uint32_t errorFrames = 0;  // error-frame lines, which are not sent
};

// A whole log in memory, line by line as parseLogLine reads it.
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

// canplayer's -l: how often the log is played; nothing for i (without end).
std::optional<uint32_t> parseLoopCount(std::string_view text);

}  // namespace velmora::tool
