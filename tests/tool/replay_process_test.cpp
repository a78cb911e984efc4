// SPDX-License-Identifier: MIT
// velmora replay run as a process, as canplayer's users run it: -I and
// standard input played as read, loops, comments, refused lines before
// anything is sent, times beyond what fits, huge and endless inputs in
// bounded memory, and an interruption that says how far it got.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "shared_world.h"
#include "text/frame_format.h"
#include "tool_checks.h"
#include "tool_process.h"

namespace velmora::tool::test {
namespace {

using namespace std::chrono_literals;

// The frames a replay -v says it sent, in order.
std::vector<std::string> sentFrameTexts(const std::string& out) {
    std::vector<std::string> texts;
    for (const LoggedFrame& frame : parseLog(out)) texts.push_back(frame.frameText);
    return texts;
}

std::string logFile(const std::string& name, const std::string& text) {
    const std::string file = temporaryFile(name);
    writeFile(file, text);
    return file;
}

const Environment kPeer = {{"VELMORA_EMULATOR", kPeerTraffic}};

// -I FILE, FILE and standard input (-, or -I -) play the same frames; the
// comments and empty lines canplayer skips are skipped.
TEST(ToolReplayInput, FileOptionFileAndStandardInputPlayAlike) {
    const std::string file = logFile("inputs.log",
                                     "# a comment\n"
                                     "(1.000000) velmora0.0 123#11\n"
                                     "\n"
                                     "   # indented comment\n"
                                     "(1.001000) velmora0.0 12345678#2233\r\n"
                                     "(1.002000) velmora0.0 7FF#R\n");
    const std::vector<std::string> expected = {"123#11", "12345678#2233", "7FF#R"};
    const std::vector<std::string> commands = {
        "\"$VELMORA\" --emulator replay -v -I " + file,
        "\"$VELMORA\" --emulator replay -v " + file,
        "\"$VELMORA\" --emulator replay -v - < " + file,
        "cat " + file + " | \"$VELMORA\" --emulator replay -v -I -",
    };
    for (const std::string& command : commands) {
        const ProcessResult result = runShell(command, kPeer);
        EXPECT_EQ(result.exitStatus, 0) << command << ": " << result.err;
        EXPECT_EQ(result.err, "") << command;
        EXPECT_EQ(sentFrameTexts(result.out), expected) << command;
    }
}

// A pipe is played as it is read: the first frame goes before the second
// line has even been written.
TEST(ToolReplayInput, APipeIsPlayedAsItArrives) {
    const ProcessResult result = runShell(
        "(echo '(5.000000) velmora0.0 123#01'; sleep 1.5; echo '(5.000100) velmora0.0 123#02') | "
        "\"$VELMORA\" --emulator replay -v -",
        kPeer);
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    const std::vector<LoggedFrame> sent = parseLog(result.out);
    ASSERT_EQ(sent.size(), 2u) << result.out;
    EXPECT_GE(sent[1].timestampUs - sent[0].timestampUs, 1'000'000u) << "the first frame waited for the second line";
}

// -l COUNT plays the log COUNT times in order; -l i until Ctrl-C, which then
// is the planned end.
TEST(ToolReplayInput, LoopsPlayTheLogAgain) {
    const std::string file = logFile("loop.log", "(1.0) velmora0.0 100#01\n(1.0005) velmora0.0 200#02\n");
    const ProcessResult three = runTool({"--emulator", "replay", file, "-l", "3", "-v"}, kPeer);
    ASSERT_EQ(three.exitStatus, 0) << three.err;
    EXPECT_EQ(sentFrameTexts(three.out),
              (std::vector<std::string>{"100#01", "200#02", "100#01", "200#02", "100#01", "200#02"}));

    ChildProcess endless(toolPath(), {"--emulator", "replay", file, "-l", "i", "-v", "-t", "-g", "5"}, kPeer);
    ASSERT_TRUE(SharedWorld::waitUntil([&] { return lines(endless.outputSoFar()).size() >= 9; }));
    endless.sendSignal(SIGINT);
    const ProcessResult stopped = endless.wait(30s);
    EXPECT_EQ(stopped.signal, 0);
    EXPECT_EQ(stopped.exitStatus, 0) << stopped.err;
    EXPECT_EQ(stopped.err, "");
    const std::vector<std::string> texts = sentFrameTexts(stopped.out);
    ASSERT_GE(texts.size(), 9u);
    for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(texts[i], i % 2 == 0 ? "100#01" : "200#02") << i;
}

// A bad line anywhere in a file is refused with its number before a frame
// goes; on standard input, which is played as read, it ends the replay there.
TEST(ToolReplayInput, BadLinesAreRefusedWithTheirNumber) {
    const std::string good = "(1.000000) velmora0.0 123#11\n(1.000100) velmora0.0 123#22\n";
    const struct {
        const char* name;
        std::string badLine;
        const char* message;
    } cases[] = {
        {"bad frame", "(1.000200) velmora0.0 123#GG", "line 3: bad frame '123#GG'"},
        {"no time", "velmora0.0 123#11", "line 3: expected a candump log line"},
        {"too late", "(9300000000000.000000) velmora0.0 123#11",
         "line 3: time '(9300000000000.000000)' is beyond the latest a log can hold"},
        {"far too late", "(18446744073709551615.0) velmora0.0 123#11",
         "line 3: time '(18446744073709551615.0)' is beyond the latest a log can hold"},
        {"unmapped name", "(1.000200) can0 123#11", "line 3: frames of interface 'can0' have no channel"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = logFile("bad.log", good + c.badLine + "\n(1.000300) velmora0.0 123#33\n");
        const ProcessResult fromFile = runTool({"--emulator", "replay", "-v", file}, kPeer);
        expectOneLineError(fromFile, 1, file + " " + c.message);

        const ProcessResult fromPipe = runShell("\"$VELMORA\" --emulator replay -v - < " + file, kPeer);
        EXPECT_EQ(fromPipe.exitStatus, 1);
        EXPECT_EQ(sentFrameTexts(fromPipe.out), (std::vector<std::string>{"123#11", "123#22"}));
        EXPECT_EQ(fromPipe.err.rfind(std::string("velmora: standard input ") + c.message, 0), 0u) << fromPipe.err;
        EXPECT_EQ(lines(fromPipe.err).size(), 1u) << fromPipe.err;
    }
}

// AddressSanitizer's shadow and quarantine make a sanitized tool's resident
// set say nothing about what the tool keeps.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMemoryMeasurable = false;
#elif defined(__has_feature)
constexpr bool kMemoryMeasurable = !__has_feature(address_sanitizer);
#else
constexpr bool kMemoryMeasurable = true;
#endif

// A log far larger than memory should hold, and a file without line ends,
// are read in bounded memory: the whole file is never in memory at once.
TEST(ToolReplayInput, HugeAndEndlessInputsInBoundedMemory) {
    constexpr uint64_t kBoundKiB = 48 * 1024;
    const std::string huge = temporaryFile("huge.log");
    {
        // 2.4 million lines, all but every 400 000th on an unmapped interface.
        std::FILE* file = std::fopen(huge.c_str(), "w");
        ASSERT_NE(file, nullptr);
        const std::string other = "(1766534400.000001) can9 12345678#1122334455667788\n";
        const std::string ours = "(1766534400.000001) can0 123#42\n";
        for (int i = 0; i < 2'400'000; ++i) std::fputs((i % 400'000 == 0 ? ours : other).c_str(), file);
        std::fclose(file);
    }
    ASSERT_GT(std::filesystem::file_size(huge), 100'000'000u);
    const ProcessResult played = runTool({"--emulator", "replay", huge, "0:0=can0", "-v", "-t"}, kPeer, 120s);
    std::filesystem::remove(huge);
    ASSERT_EQ(played.exitStatus, 0) << played.err;
    EXPECT_EQ(sentFrameTexts(played.out).size(), 6u);
    if (kMemoryMeasurable) {
        EXPECT_LT(played.peakRssKiB, kBoundKiB);
    }

    const ProcessResult zero = runTool({"--emulator", "replay", "/dev/zero"}, kPeer, 30s);
    expectOneLineError(zero, 1, "/dev/zero line 1: a line of more than 4096 characters");
    EXPECT_NE(zero.err.find("'" + std::string(80, '?') + "'...\n"), std::string::npos) << zero.err;
    if (kMemoryMeasurable) {
        EXPECT_LT(zero.peakRssKiB, kBoundKiB);
    }
}

// Interrupted, a replay says how many frames of how many went, and fails.
TEST(ToolReplayInput, InterruptedItSaysHowFarItGot) {
    std::string text;
    for (uint32_t i = 0; i < 100; ++i) {
        CanFrame frame = parseFrame("321#00");
        frame.data[0] = uint8_t(i);
        text += logLine(10'000'000 + uint64_t(i) * 50'000, {0, 0}, frame) + "\n";
    }
    const std::string file = logFile("interrupted.log", text);
    ChildProcess replay(toolPath(), {"--emulator", "replay", file, "-v"}, kPeer);
    ASSERT_TRUE(SharedWorld::waitUntil([&] { return lines(replay.outputSoFar()).size() >= 5; }));
    replay.sendSignal(SIGINT);
    const ProcessResult result = replay.wait(30s);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exitStatus, 1) << result.err;
    const size_t sent = parseLog(result.out).size();
    EXPECT_EQ(result.err, "velmora: interrupted: sent " + std::to_string(sent) + " of 100 frames on " + file + "\n");
    EXPECT_GE(sent, 5u);
    EXPECT_LT(sent, 100u);
}

TEST(ToolReplayInput, BadOptionsSayWhy) {
    const struct {
        std::vector<std::string> arguments;
        const char* message;
    } cases[] = {
        {{"replay", "/dev/null", "-l", "0"}, "bad loop count '0'"},
        {{"replay", "/dev/null", "-l", "x"}, "bad loop count 'x'"},
        {{"replay", "-", "-l", "2"}, "-l needs a file: standard input is played once"},
        {{"replay", "-I", "-", "-l", "i"}, "-l needs a file"},
        {{"replay", "-v"}, "missing FILE"},
    };
    for (const auto& c : cases) expectOneLineError(runTool(c.arguments), 2, c.message);
}

}  // namespace
}  // namespace velmora::tool::test
