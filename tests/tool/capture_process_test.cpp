// SPDX-License-Identifier: MIT
// The capturing commands run as processes against adapters that go away
// and come back, and dump's candump habits: any, log files of its own
// naming that never overwrite, the ASCII, direction and colour columns, and
// what an unknown option says.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shared_world.h"
#include "text/frame_format.h"
#include "text/text_syntax.h"
#include "tool_checks.h"
#include "tool_process.h"

namespace velmora::tool::test {
namespace {

using namespace std::chrono_literals;

bool saysOnStderr(ChildProcess& process, const std::string& text) {
    return process.errorsSoFar().find(text) != std::string::npos;
}

constexpr const char* kGone = "velmora: adapter 0 is gone: its link failed (unplugged?)";

// Unplugged while it runs, a capture ends with one line and status 1, as
// candump does when its interface goes down; what came before is whole.
TEST(ToolCapture, AnAdapterThatGoesAwayEndsTheCapture) {
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        size_t linesBefore;
    } cases[] = {
        {"dump", {"--emulator", "dump", "0:1", "-L"}, 3},
        {"sniff", {"--emulator", "sniff", "0:1", "-r", "100"}, 3},
        {"busload", {"--emulator", "busload", "0:1"}, 1},
        {"errors", {"--emulator", "errors", "0:1", "-n", "100"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SharedWorld world(kPeerTraffic);
        ChildProcess tool(toolPath(), c.arguments, {{"VELMORA_EMULATOR", world.joinText()}});
        ASSERT_TRUE(SharedWorld::waitUntil([&] { return lines(tool.outputSoFar()).size() >= c.linesBefore; }));
        ASSERT_EQ(vemu_unplug(0), 1);
        const auto unplugged = std::chrono::steady_clock::now();
        const ProcessResult result = tool.wait(20s);
        EXPECT_LT(std::chrono::steady_clock::now() - unplugged, 5s);
        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_EQ(result.err, std::string(kGone) + "\n");
        ASSERT_FALSE(result.out.empty());
        EXPECT_EQ(result.out.back(), '\n');
        if (c.name == std::string("dump")) expectPeerSequence(parseLog(result.out));
    }
}

// With -D the dump says the adapter went, waits for it, reopens it with the
// same settings (bit rate, listen-only) once it is plugged in again, says so,
// and the frames after the replug come on the same timeline.
TEST(ToolCapture, WithReopenADumpWaitsForTheAdapterAndGoesOn) {
    SharedWorld world("gen=bus:a0,id:0x123,span:2,len:3,rate:200,bitrate:250000");
    ChildProcess dump(toolPath(), {"--emulator", "dump", "0:1", "-L", "-D", "-b", "250k", "--listen-only"},
                      {{"VELMORA_EMULATOR", world.joinText()}});
    ASSERT_TRUE(SharedWorld::waitUntil([&] { return lines(dump.outputSoFar()).size() >= 5; }));
    ASSERT_EQ(vemu_unplug(0), 1);
    ASSERT_TRUE(SharedWorld::waitUntil([&] { return saysOnStderr(dump, "waiting for it to come back"); }));
    const size_t linesWhileAway = lines(dump.outputSoFar()).size();
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(lines(dump.outputSoFar()).size(), linesWhileAway) << "frames while the adapter was away";
    ASSERT_EQ(vemu_replug(0), 1);
    ASSERT_TRUE(SharedWorld::waitUntil([&] { return saysOnStderr(dump, "is back"); }));
    VemuChannelState state{};
    ASSERT_EQ(vemu_channel_state(0, 1, &state), 1);
    EXPECT_EQ(state.bitrate, 250'000u);
    EXPECT_EQ(state.listen_only, 1u);
    ASSERT_TRUE(SharedWorld::waitUntil([&] { return lines(dump.outputSoFar()).size() >= linesWhileAway + 5; }));
    dump.sendSignal(SIGINT);
    const ProcessResult result = dump.wait(30s);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.err, std::string(kGone) +
                              "; waiting for it to come back\n"
                              "velmora: adapter 0 is back: velmora0.1 started again with the same settings\n");
    const std::vector<LoggedFrame> frames = parseLog(result.out);
    ASSERT_GE(frames.size(), linesWhileAway + 5);
    // Consecutive before and after, one gap between, times in order throughout.
    size_t gaps = 0;
    for (size_t i = 1; i < frames.size(); ++i) {
        EXPECT_GT(frames[i].timestampUs, frames[i - 1].timestampUs) << "frame " << i;
        if (peerSequence(frames[i].frame) != peerSequence(frames[i - 1].frame) + 1) ++gaps;
    }
    EXPECT_EQ(gaps, 1u);
    expectPeerSequence(std::vector<LoggedFrame>(frames.begin(), frames.begin() + long(linesWhileAway)));
    expectPeerSequence(std::vector<LoggedFrame>(frames.begin() + long(linesWhileAway), frames.end()));
}

// busload with -D: while one adapter is away the other's channel still
// reports every second, and the one that came back reports again.
TEST(ToolCapture, WithReopenBusloadGoesOnForTheOthers) {
    SharedWorld world(
        "adapters=2; gen=bus:a0,id:0x100,len:8,rate:400,bitrate:500000; "
        "gen=bus:a1,id:0x200,len:8,rate:400,bitrate:500000");
    ChildProcess busload(toolPath(), {"--emulator", "busload", "0:0", "1:0", "-D"},
                         {{"VELMORA_EMULATOR", world.joinText()}});
    ASSERT_TRUE(SharedWorld::waitUntil([&] { return lines(busload.outputSoFar()).size() >= 2; }));
    ASSERT_EQ(vemu_unplug(1), 1);
    ASSERT_TRUE(SharedWorld::waitUntil([&] { return saysOnStderr(busload, "waiting for it to come back"); }));
    const size_t before = lines(busload.outputSoFar()).size();
    ASSERT_TRUE(SharedWorld::waitUntil([&] { return lines(busload.outputSoFar()).size() >= before + 3; }));
    const std::vector<std::string> whileAway = lines(busload.outputSoFar());
    // The line in flight at the unplug aside, adapter 0 alone.
    for (size_t i = before + 1; i < whileAway.size(); ++i)
        EXPECT_EQ(whileAway[i].rfind("velmora0.0 ", 0), 0u) << whileAway[i];
    ASSERT_EQ(vemu_replug(1), 1);
    ASSERT_TRUE(SharedWorld::waitUntil([&] { return saysOnStderr(busload, "is back"); }));
    const size_t atReturn = lines(busload.outputSoFar()).size();
    ASSERT_TRUE(SharedWorld::waitUntil([&] {
        const std::vector<std::string> rows = lines(busload.outputSoFar());
        return std::any_of(rows.begin() + long(std::min(atReturn, rows.size())), rows.end(),
                           [](const std::string& row) { return row.rfind("velmora1.0 ", 0) == 0; });
    }));
    busload.sendSignal(SIGINT);
    const ProcessResult result = busload.wait(30s);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
}

// "any": every present channel of every adapter that answers, each with the
// filters given after it.
TEST(ToolCapture, AnyIsEveryChannelOfEveryAdapter) {
    const Environment three = {{"VELMORA_EMULATOR",
                                "adapters=4; 1.presence=0x01; 3.answer=never; bus.all=0:0,0:1,1:0,1:1,2:0,2:1,3:0; "
                                "gen=bus:all,id:0x120,span:8,len:3,rate:200,bitrate:500000"}};
    const ProcessResult result = runTool({"--emulator", "dump", "any,120:7F9", "-L", "-n", "300"}, three);
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    std::set<std::string> interfaces;
    for (const LoggedFrame& frame : parseLog(result.out)) {
        interfaces.insert(frame.interface);
        EXPECT_EQ(frame.frame.identifier & ~0x6u, 0x120u) << frame.frameText;
    }
    EXPECT_EQ(interfaces,
              (std::set<std::string>{"velmora0.0", "velmora0.1", "velmora1.0", "velmora2.0", "velmora2.1"}));
    expectOneLineError(runTool({"--emulator", "dump", "any"}, {{"VELMORA_EMULATOR", "adapters=0"}}), 1,
                       "no adapter answered, so 'any' has no channel");
}

std::string logNameAt(std::time_t seconds) {
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char name[64];
    std::strftime(name, sizeof name, "candump-%Y-%m-%d_%H%M%S", &utc);
    return name;
}

// -l without a name logs to candump-DATE_TIME.log in the current directory
// and leaves stdout silent; a file of that name already there is not
// overwritten: the next free name is taken, and stderr says which.
TEST(ToolCapture, LogFilesOfItsOwnNamingNeverOverwrite) {
    const std::filesystem::path directory = temporaryFile("own-naming");
    std::filesystem::create_directories(directory);
    // Whatever second the dump starts in, its first choice is taken.
    const std::time_t now = std::time(nullptr);
    for (std::time_t t = now - 1; t < now + 30; ++t) writeFile((directory / (logNameAt(t) + ".log")).string(), "old\n");
    const ProcessResult result = runShell("cd '" + directory.string() + "' && \"$VELMORA\" --emulator dump 0:1 -l -n 5",
                                          {{"VELMORA_EMULATOR", kPeerTraffic}, {"TZ", "UTC"}});
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.out, "");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(result.err, match,
                                 std::regex(R"(velmora: logging to (candump-\d{4}-\d\d-\d\d_\d{6}-1\.log)\n)")))
        << result.err;
    expectPeerSequence(parseLog(readFile((directory / match[1].str()).string())));
    for (std::time_t t = now - 1; t < now + 30; ++t)
        EXPECT_EQ(readFile((directory / (logNameAt(t) + ".log")).string()), "old\n");

    // A name given is refused when a file has it; a device is written.
    const std::string given = (directory / "given.log").string();
    writeFile(given, "keep\n");
    expectOneLineError(
        runTool({"--emulator", "dump", "0:1", "-n", "5", "-l", given}, {{"VELMORA_EMULATOR", kPeerTraffic}}), 1,
        "log file '" + given + "' exists: not overwritten");
    EXPECT_EQ(readFile(given), "keep\n");
    const ProcessResult toDevice =
        runTool({"--emulator", "dump", "0:1", "-n", "5", "-l", "/dev/null"}, {{"VELMORA_EMULATOR", kPeerTraffic}});
    EXPECT_EQ(toDevice.exitStatus, 0) << toDevice.err;
    EXPECT_EQ(lines(toDevice.out).size(), 5u);
}

// -a puts the data as text in a column of its own, -x the direction before
// the identifier (RX; R at the end of a log line, as python-can reads it).
TEST(ToolCapture, AsciiAndDirectionColumns) {
    const Environment printable = {
        {"VELMORA_EMULATOR", "gen=bus:a0,id:0x321,len:8,data:0000000041422E7A,rate:200,bitrate:500000"}};
    const ProcessResult screen = runTool({"--emulator", "dump", "0:1", "-n", "10", "-a", "-x"}, printable);
    ASSERT_EQ(screen.exitStatus, 0) << screen.err;
    const std::regex row(
        R"(\(\d{10}\.\d{6}\)  velmora0\.1  RX  321   \[8\]  ((?:[0-9A-F]{2} ){7}[0-9A-F]{2})   '(.{8})')");
    for (const std::string& line : lines(screen.out)) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, row)) << line;
        std::string expected;
        for (size_t i = 0; i < 8; ++i) {
            const int byte = std::stoi(match[1].str().substr(i * 3, 2), nullptr, 16);
            expected += byte >= 0x20 && byte <= 0x7E ? char(byte) : '.';
        }
        EXPECT_EQ(match[2].str(), expected) << line;
        EXPECT_EQ(match[2].str().substr(4), "AB.z") << line;
    }
    // The column stands where it does whatever the length: a short frame pads.
    const ProcessResult shortFrames =
        runTool({"--emulator", "dump", "0:1", "-n", "3", "-a"},
                {{"VELMORA_EMULATOR", "gen=bus:a0,id:0x321,len:2,rate:200,bitrate:500000"}});
    ASSERT_EQ(shortFrames.exitStatus, 0) << shortFrames.err;
    ASSERT_EQ(lines(shortFrames.out).size(), 3u) << shortFrames.out;
    for (const std::string& line : lines(shortFrames.out))
        EXPECT_TRUE(std::regex_match(line, std::regex(R"(.*\[2\]  [0-9A-F]{2} [0-9A-F]{2} {18}   '..')"))) << line;

    const std::string file = temporaryFile("direction.log");
    const ProcessResult logged = runTool({"--emulator", "dump", "0:1", "-L", "-x", "-n", "4", "-l", file}, printable);
    ASSERT_EQ(logged.exitStatus, 0) << logged.err;
    for (const std::string& text : {logged.out, readFile(file)}) {
        ASSERT_EQ(lines(text).size(), 4u);
        for (const std::string& line : lines(text)) {
            ASSERT_GE(line.size(), 2u);
            EXPECT_EQ(line.substr(line.size() - 2), " R") << line;
            EXPECT_NO_THROW(parseLogLine(line.substr(0, line.size() - 2)));
        }
    }
}

// -c gives each channel a colour of its own on a terminal, and nothing
// elsewhere: a file or pipe gets plain lines.
TEST(ToolCapture, ColoursPerChannelOnATerminalOnly) {
    const std::vector<std::string> arguments = {"--emulator", "dump", "0:0", "0:1", "-n", "20", "-c"};
    ChildProcess onTerminal(toolPath(), arguments, {{"VELMORA_EMULATOR", kPeerTraffic}}, Stdout::kTerminal);
    const ProcessResult coloured = onTerminal.wait(60s);
    ASSERT_EQ(coloured.exitStatus, 0) << coloured.err;
    const std::vector<std::string> rows = lines(coloured.out);
    ASSERT_EQ(rows.size(), 20u) << coloured.out;
    std::set<std::string> channelsSeen;
    for (const std::string& row : rows) {
        const bool first = row.find("velmora0.0") != std::string::npos;
        channelsSeen.insert(first ? "0" : "1");
        EXPECT_EQ(row.rfind(first ? "\x1b[31m" : "\x1b[32m", 0), 0u) << row;
        EXPECT_EQ(row.substr(row.size() - 4), "\x1b[0m") << row;
    }
    EXPECT_EQ(channelsSeen.size(), 2u);

    const ProcessResult plain = runTool(arguments, {{"VELMORA_EMULATOR", kPeerTraffic}});
    ASSERT_EQ(plain.exitStatus, 0) << plain.err;
    EXPECT_EQ(plain.out.find('\x1b'), std::string::npos);
    ChildProcess uncoloured(toolPath(), {"--emulator", "dump", "0:1", "-n", "5"}, {{"VELMORA_EMULATOR", kPeerTraffic}},
                            Stdout::kTerminal);
    EXPECT_EQ(uncoloured.wait(60s).out.find('\x1b'), std::string::npos);
}

// An option the subcommand does not know points at its help, as candump's
// users are used to.
TEST(ToolCapture, AnUnknownOptionPointsAtTheHelp) {
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"dump", "0:1", "--bogus"}, {"dump", "-q", "0:1"}, {"dump", "0:1", "-n"}}) {
        const ProcessResult result = runTool(arguments);
        EXPECT_EQ(result.exitStatus, 2);
        EXPECT_TRUE(std::regex_match(result.err, std::regex("velmora: .*; see velmora dump --help\n"))) << result.err;
    }
    const ProcessResult sniff = runTool({"sniff", "0:1", "--frobnicate"});
    EXPECT_EQ(sniff.err, "velmora: unknown option '--frobnicate'; see velmora sniff --help\n");
}

}  // namespace
}  // namespace velmora::tool::test
