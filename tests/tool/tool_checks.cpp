// SPDX-License-Identifier: MIT
// The shared checks of the tool's process tests.
#include "tool_checks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <stdexcept>

#include "text/text_syntax.h"

namespace velmora::tool::test {

// Takes candump-style logs apart, checks the peer's traffic and the error convention, and runs
// shell lines with the tool. parseLog hands each line to parseLogLine, which throws on a line that
// does not fit, so a malformed line is never skipped. The resulting frames go to
// expectPeerSequence, which derives the expected identifier and order from the number that
// peerSequence reads out of the data.
LoggedFrame parseLogLine(const std::string& line) {
    static const std::regex pattern(R"(^\((\d{10})\.(\d{6})\) (velmora\d+\.[01]) (\S+)$)");
    std::smatch match;
    if (!std::regex_match(line, match, pattern)) throw std::runtime_error("not a log line: '" + line + "'");
    // The pattern demands exactly six decimals, so they can be added as microseconds:
    // 1700000000.000250 becomes 1700000000000250.
    return {std::stoull(match[1]) * 1'000'000 + std::stoull(match[2]), match[3], match[4], parseFrame(match[4].str())};
}

std::vector<LoggedFrame> parseLog(const std::string& text) {
    std::vector<LoggedFrame> frames;
    for (const std::string& line : lines(text)) frames.push_back(parseLogLine(line));
    return frames;
}

// Byte 0 is the lowest: 01 02 00 gives 0x201, or 513.
uint32_t peerSequence(const CanFrame& frame) {
    return uint32_t(frame.data[0]) | uint32_t(frame.data[1]) << 8 | uint32_t(frame.data[2]) << 16;
}

void expectPeerSequence(const std::vector<LoggedFrame>& frames, uint32_t identifierStep) {
    // Without this an empty log would pass, as the loop would check nothing. ASSERT leaves this
    // function only, so the calling test goes on.
    ASSERT_FALSE(frames.empty());
    for (size_t i = 0; i < frames.size(); ++i) {
        const CanFrame& frame = frames[i].frame;
        const uint32_t sequence = peerSequence(frame);
        EXPECT_EQ(frame.identifier, kPeerIdentifier + sequence % 2) << frames[i].frameText;
        EXPECT_FALSE(frame.extended_flag);
        EXPECT_FALSE(frame.remote_flag);
        EXPECT_EQ(frame.data_length, 3) << frames[i].frameText;
        if (i == 0) continue;
        // A step of 2 suits a log that holds one of the two identifiers: 0, 2, 4 are all 0x123.
        EXPECT_EQ(sequence, peerSequence(frames[i - 1].frame) + identifierStep) << "frame " << i << " of the log";
        EXPECT_GT(frames[i].timestampUs, frames[i - 1].timestampUs) << "frame " << i << " of the log";
    }
}

void expectOneLineError(const ProcessResult& result, int exitStatus, const std::string& fragment) {
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitStatus, exitStatus) << result.err;
    EXPECT_EQ(result.out, "");
    // Counting newlines also catches a message that lacks its final one.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_EQ(result.err.rfind("velmora: ", 0), 0u) << result.err;
    EXPECT_NE(result.err.find(fragment), std::string::npos) << "expected '" << fragment << "' in: " << result.err;
}

ProcessResult runShell(const std::string& line, Environment environment, std::chrono::seconds allowed,
                       const std::string& shell) {
    // Replaces a VELMORA entry of the caller's; environment is a copy, so the caller's map stays
    // as it was.
    environment["VELMORA"] = toolPath();
    return ChildProcess(shell, {"-c", line}, environment).wait(allowed);
}

int64_t wallClockUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace velmora::tool::test
