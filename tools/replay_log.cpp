// SPDX-License-Identifier: MIT
// Reading a candump log and mapping its logged interface names onto channels.
#include "replay_log.h"

#include <algorithm>
#include <charconv>

#include "tool_error.h"

namespace velmora::tool {

namespace {

// Reads candump log text into timed frames and decides which channel each logged interface goes
// to. parseCandumpLog cuts the text into lines and fields, checks the time and the frame, and
// keeps the interface name in each entry; destinationOf later takes that name. The first malformed
// line ends the reading with a failure, so a partly read log is not returned.
constexpr uint32_t kMicrosPerSecond = 1'000'000;
constexpr size_t kMicroDigits = 6;

bool parseDecimal(std::string_view text, uint64_t& value) {
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars reports a number too large for 64 bits as an error, so it is refused and not
    // wrapped.
    return error == std::errc() && end == text.data() + text.size();
}

// (SECONDS.FRACTION) in microseconds.
std::optional<int64_t> parseLogTime(std::string_view text) {
    if (text.size() < 4 || text.front() != '(' || text.back() != ')') return std::nullopt;
    text = text.substr(1, text.size() - 2);
    const size_t dot = text.find('.');
    uint64_t seconds = 0;
    uint64_t fraction = 0;
    if (dot == std::string_view::npos || !parseDecimal(text.substr(0, dot), seconds)) return std::nullopt;
    std::string digits(text.substr(dot + 1));
    if (digits.empty() || digits.size() > 9) return std::nullopt;
    // Pads on the right, since these are decimal places: .5 becomes 500000 microseconds. Longer
    // fractions keep their digits here and are cut below, so .1234567 gives 123456.
    digits.resize(std::max(digits.size(), kMicroDigits), '0');
    uint64_t allDigits = 0;  // digits beyond the microseconds are dropped, but must be digits
    if (!parseDecimal(digits, allDigits) || !parseDecimal(std::string_view(digits).substr(0, kMicroDigits), fraction))
        return std::nullopt;
    return int64_t(seconds) * kMicrosPerSecond + int64_t(fraction);
}

// The views point into the caller's text and are valid only as long as it is. A carriage return
// counts as a separator, so lines ending in CR LF leave none on the last field.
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
    // Also covers a missing '#', since npos is not 8.
    if (hash != 8) return false;
    const auto [end, error] = std::from_chars(frameText.data(), frameText.data() + hash, identifier, 16);
    return error == std::errc() && end == frameText.data() + hash && (identifier & kErrorFrameFlag) != 0;
}

}  // namespace

CandumpLog parseCandumpLog(std::string_view text, const std::string& fileName) {
    CandumpLog log;
    size_t number = 0;
    for (size_t start = 0; start < text.size();) {
        const size_t newline = text.find('\n', start);
        const std::string_view line =
            text.substr(start, newline == std::string_view::npos ? text.npos : newline - start);
        // A last line without a newline moves start to the end of the text, which ends the loop.
        start = newline == std::string_view::npos ? text.size() : newline + 1;
        // Counted before blank lines are skipped, so the number in a message matches the line in
        // the file.
        ++number;
        const std::vector<std::string_view> parts = fields(line);
        if (parts.empty()) continue;
        const std::string where = fileName + " line " + std::to_string(number) + ": ";
        // A direction mark (R or T) may follow the frame.
        const bool marked = parts.size() == 4 && (parts[3] == "R" || parts[3] == "T");
        // The time is parsed only when there are at least three fields; otherwise it stays empty
        // and the check below refuses the line. Four fields pass only if the last is R or T.
        const auto time = parts.size() >= 3 ? parseLogTime(parts[0]) : std::nullopt;
        if (!time || (parts.size() != 3 && !marked))
            throw failure(where + "expected a candump log line like (1766534400.345678) velmora0.1 123#1122");
        if (parts[2].find("##") != std::string_view::npos)
            throw failure(where + "a CAN FD frame, which the adapters cannot send");
        // Counted and skipped before parseFrame, so that entries holds only frames meant for
        // sending.
        if (isErrorFrame(parts[2])) {
            ++log.errorFrames;
            continue;
        }
        try {
            // The name is copied into a string, so the entry does not depend on the text that was
            // read.
            log.entries.push_back({*time, std::string(parts[1]), parseFrame(parts[2])});
        } catch (const ToolError& error) {
            // Adds the file name and line number, which parseFrame does not know.
            throw failure(where + error.what());
        }
    }
    return log;
}

ChannelMapping parseChannelMapping(std::string_view text) {
    const size_t equals = text.find('=');
    // The first '=' separates the two, so a name may contain another: 0:0=a=b maps the name a=b.
    // An empty name is refused.
    if (equals == std::string_view::npos || equals + 1 == text.size())
        throw usageError("bad mapping '" + std::string(text) + "': expected DEV:CH=NAME, for instance 0:0=velmora0.1");
    return {parseChannelAddress(text.substr(0, equals)), std::string(text.substr(equals + 1))};
}

std::optional<ChannelAddress> destinationOf(const std::string& interface, const std::vector<ChannelMapping>& mappings) {
    // A single mapping switches off the use of names as channels: with only 0:0=can0 given, frames
    // of velmora0.1 yield nothing. If a name is mapped twice, the first mapping counts.
    if (!mappings.empty()) {
        const auto found = std::find_if(mappings.begin(), mappings.end(),
                                        [&](const ChannelMapping& m) { return m.source == interface; });
        if (found == mappings.end()) return std::nullopt;
        return found->destination;
    }
    try {
        return parseChannelAddress(interface);
    } catch (const ToolError&) {
        throw failure("frames of interface '" + interface +
                      "' have no channel: map it onto one, for instance 0:0=" + interface);
    }
}

}  // namespace velmora::tool
