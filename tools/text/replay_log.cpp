// SPDX-License-Identifier: MIT
// Reading a candump log and mapping its logged interface names onto channels.
#include "text/replay_log.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "text/tool_error.h"

namespace velmora::tool {

namespace {

// Reads candump logs in two ways: LogLineReader hands out lines one at a time from blocks it
// reads, while parseCandumpLog splits a text already in memory and gathers its frames.
// parseLogLine judges a single line and puts the caller's where text before its error messages, so
// that they name the file and line. The remaining functions parse the channel mappings and the
// loop count, and find the channel for a logged interface name.
constexpr uint32_t kMicrosPerSecond = 1'000'000;
constexpr size_t kMicroDigits = 6;

// False for an empty text, for a sign or a space, and for a number beyond 64 bits.
bool parseDecimal(std::string_view text, uint64_t& value) {
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

bool allDigits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// What parseLogTime gives for a well-formed time after kLatestLogSeconds.
constexpr int64_t kBeyondTheLatest = -1;

// (SECONDS.FRACTION) in microseconds: digits beyond the microseconds are
// dropped, but must be digits, and (1.5) is 1.500000 s. Nothing for
// anything else.
std::optional<int64_t> parseLogTime(std::string_view text) {
    if (text.size() < 4 || text.front() != '(' || text.back() != ')') return std::nullopt;
    text = text.substr(1, text.size() - 2);
    const size_t dot = text.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view secondDigits = text.substr(0, dot);
    std::string fractionDigits(text.substr(dot + 1));
    if (!allDigits(secondDigits) || !allDigits(fractionDigits) || fractionDigits.size() > 9) return std::nullopt;
    // More digits than the latest time has cannot be a time that fits.
    uint64_t seconds = 0;
    // parseDecimal also fills seconds here, so it has to stand before the comparison with the
    // latest time.
    if (secondDigits.size() > std::to_string(kLatestLogSeconds).size() || !parseDecimal(secondDigits, seconds) ||
        seconds > kLatestLogSeconds)
        return kBeyondTheLatest;
    // Pads or cuts to six digits: 5 becomes 500000 and 123456789 becomes 123456. So (12.5) gives
    // 12 * 1000000 + 500000 = 12500000.
    fractionDigits.resize(kMicroDigits, '0');
    uint64_t fraction = 0;
    parseDecimal(fractionDigits, fraction);
    return int64_t(seconds) * kMicrosPerSecond + int64_t(fraction);
}

// The fields are views into line and last only as long as its characters do. A carriage return
// separates like a blank, so lines ending in CR LF parse too, and no field is ever empty.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> result;
    size_t start = 0;
    while (start < line.size()) {
        const size_t begin = line.find_first_not_of(" \t\r", start);
        if (begin == std::string_view::npos) break;
        const size_t end = line.find_first_of(" \t\r", begin);
        result.push_back(line.substr(begin, end == std::string_view::npos ? line.npos : end - begin));
        if (end == std::string_view::npos) break;
        start = end;
    }
    return result;
}

// An 8-digit identifier with the error flag: candump's error frame.
bool isErrorFrame(std::string_view frameText) {
    const size_t hash = frameText.find('#');
    uint32_t identifier = 0;
    // This also covers a text without '#', where find gives npos.
    if (hash != 8) return false;
    const auto [end, error] = std::from_chars(frameText.data(), frameText.data() + hash, identifier, 16);
    return error == std::errc() && end == frameText.data() + hash && (identifier & kErrorFrameFlag) != 0;
}

}  // namespace

LogLine parseLogLine(std::string_view line, const std::string& where) {
    const std::vector<std::string_view> parts = fields(line);
    // Blank lines and comments give a default LogLine and no error. Reading the first character is
    // valid because fields returns no empty field.
    if (parts.empty() || parts.front().front() == '#') return {};
    // A direction mark (R or T) may follow the frame.
    const bool marked = parts.size() == 4 && (parts[3] == "R" || parts[3] == "T");
    const auto time = parts.size() >= 3 ? parseLogTime(parts[0]) : std::nullopt;
    // An empty time does not equal the mark, so a malformed time passes on to the next check and
    // gets its message about the format.
    if (time == kBeyondTheLatest)
        throw failure(where + "time " + quotedExcerpt(parts[0]) + " is beyond the latest a log can hold, " +
                      std::to_string(kLatestLogSeconds) + " s");
    if (!time || (parts.size() != 3 && !marked))
        throw failure(where + "expected a candump log line like (1766534400.345678) velmora0.1 123#1122, not " +
                      quotedExcerpt(line));
    if (parts[2].find("##") != std::string_view::npos)
        throw failure(where + "a CAN FD frame, which the adapters cannot send: " + quotedExcerpt(parts[2]));
    LogLine result;
    // The time has been checked by now, but entry stays unset: callers have to look at kind before
    // they use it.
    if (isErrorFrame(parts[2])) {
        result.kind = LogLine::Kind::kErrorFrame;
        return result;
    }
    try {
        result.entry = {*time, std::string(parts[1]), parseFrame(parts[2])};
    } catch (const ToolError& error) {
        // parseFrame does not know the line, so its message is thrown again with the place in
        // front.
        throw failure(where + error.what());
    }
    result.kind = LogLine::Kind::kFrame;
    return result;
}

// Overwrites the block, so it may be called only once all of it is consumed. False means either
// the end or an interruption, which interrupted_ tells apart.
bool LogLineReader::fill() {
    if (atEnd_) return false;
    begin_ = 0;
    end_ = 0;
    // Cleared first, so that a read that fails without setting errno is reported as EIO and not
    // with a stale error.
    errno = 0;
    const long count = read_(block_.data(), block_.size());
    if (count > 0) {
        end_ = size_t(count);
        return true;
    }
    if (count < 0) {
        const int error = errno;
        if (error == EINTR) {
            interrupted_ = true;
            return false;
        }
        throw failure("cannot read " + name_ + ": " + errnoText(error ? error : EIO));
    }
    // Remembered, so that later calls do not read again after the end.
    atEnd_ = true;
    return false;
}

// Pieces of a line gather in partial_ until its newline comes. Blocks "ab" and "c\nd" give the
// line abc, then d at the end of the input, then kEnd.
LogLineReader::Result LogLineReader::next(std::string& line) {
    for (;;) {
        if (begin_ == end_ && !fill()) {
            // partial_ is left as it is, so the next call carries on in the middle of the line.
            if (interrupted_) {
                interrupted_ = false;
                return Result::kInterrupted;
            }
            if (partial_.empty()) return Result::kEnd;
            // A last line without its line end.
            ++lineNumber_;
            line.swap(partial_);
            partial_.clear();
            return Result::kLine;
        }
        const char* start = block_.data() + begin_;
        const auto* newline = static_cast<const char*>(std::memchr(start, '\n', end_ - begin_));
        const size_t taken = newline ? size_t(newline - start) : end_ - begin_;
        // Checked before appending, so a line without end cannot fill the memory. Only a short
        // piece is added for the excerpt, and the number is raised first because where() puts it
        // in the message.
        if (partial_.size() + taken > kLongestLine) {
            partial_.append(start, std::min(taken, kQuotedCharacters + 1));
            ++lineNumber_;
            throw failure(where() + "a line of more than " + std::to_string(kLongestLine) +
                          " characters, no candump log line: " + quotedExcerpt(partial_));
        }
        partial_.append(start, taken);
        begin_ += taken;
        if (newline == nullptr) continue;
        // Steps over the newline, which is not part of the line.
        ++begin_;
        ++lineNumber_;
        line.swap(partial_);
        partial_.clear();
        return Result::kLine;
    }
}

// Names the line that next() handed out last, so it fits that line only until next() is called
// again.
std::string LogLineReader::where() const { return name_ + " line " + std::to_string(lineNumber_) + ": "; }

CandumpLog parseCandumpLog(std::string_view text, const std::string& fileName) {
    CandumpLog log;
    size_t number = 0;
    for (size_t start = 0; start < text.size();) {
        const size_t newline = text.find('\n', start);
        const std::string_view line =
            text.substr(start, newline == std::string_view::npos ? text.npos : newline - start);
        // A newline at the very end of the text starts no further line. Blank and comment lines
        // still raise the number, so messages match the line numbers of the file.
        start = newline == std::string_view::npos ? text.size() : newline + 1;
        const LogLine parsed = parseLogLine(line, fileName + " line " + std::to_string(++number) + ": ");
        if (parsed.kind == LogLine::Kind::kErrorFrame) ++log.errorFrames;
        if (parsed.kind == LogLine::Kind::kFrame) log.entries.push_back(parsed.entry);
    }
    return log;
}

ChannelMapping parseChannelMapping(std::string_view text) {
    // The first '=' divides the text, so NAME may itself contain one.
    const size_t equals = text.find('=');
    if (equals == std::string_view::npos || equals + 1 == text.size())
        throw usageError("bad mapping '" + std::string(text) + "': expected DEV:CH=NAME, for instance 0:0=velmora0.1");
    return {parseChannelAddress(text.substr(0, equals)), std::string(text.substr(equals + 1))};
}

std::optional<ChannelAddress> destinationOf(const std::string& interface, const std::vector<ChannelMapping>& mappings) {
    // Once there are mappings, only they count: an interface not listed gives nothing, even if its
    // name is a valid channel address. If a name is listed twice, the first mapping wins.
    if (!mappings.empty()) {
        const auto found = std::find_if(mappings.begin(), mappings.end(),
                                        [&](const ChannelMapping& m) { return m.source == interface; });
        if (found == mappings.end()) return std::nullopt;
        return found->destination;
    }
    // Without mappings the logged name has to be a channel address itself.
    try {
        return parseChannelAddress(interface);
    } catch (const ToolError&) {
        throw failure("frames of interface " + quotedExcerpt(interface) +
                      " have no channel: map them onto one, for instance 0:0=NAME");
    }
}

// Nothing stands for a loop without end. The limit of 4294967295 keeps the cast below from losing
// bits.
std::optional<uint32_t> parseLoopCount(std::string_view text) {
    if (text == "i") return std::nullopt;
    uint64_t count = 0;
    if (!parseDecimal(text, count) || count == 0 || count > UINT32_MAX)
        throw usageError("bad loop count " + quotedExcerpt(text) + ": expected a whole number from 1, or i for no end");
    return static_cast<uint32_t>(count);
}

}  // namespace velmora::tool
