// SPDX-License-Identifier: MIT
// What the tool's process tests check again and again: the peer node's known
// traffic, candump log lines taken apart, and the one-line error convention.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tool_process.h"
#include "velmora.h"

namespace velmora::tool::test {

// A peer node on adapter 0's bus ("a0", both channels): standard identifiers
// 123 and 124 in turn, data bytes 0..2 the frame's sequence number.
inline constexpr const char* kPeerTraffic = "gen=bus:a0,id:0x123,span:2,len:3,rate:200,bitrate:500000";
inline constexpr uint32_t kPeerIdentifier = 0x123;

// One line of a candump log, taken apart with the tool's own frame parser.
struct LoggedFrame {
    uint64_t timestampUs;
    std::string interface;
    std::string frameText;
    CanFrame frame;
};

LoggedFrame parseLogLine(const std::string& line);
std::vector<LoggedFrame> parseLog(const std::string& text);

uint32_t peerSequence(const CanFrame& frame);

// The peer's frames, in order and none missing: each one's identifier and
// data follow from its sequence number, and the adapter's time moves on.
void expectPeerSequence(const std::vector<LoggedFrame>& frames, uint32_t identifierStep = 1);

// The tool's error convention: nothing on stdout, one line on stderr.
void expectOneLineError(const ProcessResult& result, int exitStatus, const std::string& fragment);

// Runs a shell line with the tool's path in $VELMORA, for redirections.
ProcessResult runShell(const std::string& line, Environment environment,
                       std::chrono::seconds allowed = std::chrono::seconds(60), const std::string& shell = "/bin/sh");

int64_t wallClockUs();

}  // namespace velmora::tool::test
