// SPDX-License-Identifier: MIT
// velmora.exe run as a process under Windows against the emulator beside it:
// list, dump, send, busload, errors and the demo, the emulator folder that never stands in for a vendor driver, and a
// one-line error with its exit code for bad command lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "child_process.h"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;

// A peer node on adapter 0's bus: identifiers 123 and 124 in turn, data
// bytes 0..2 the frame's sequence number.
constexpr const char* kPeerTraffic = "gen=bus:a0,id:0x123,span:2,len:3,rate:200,bitrate:500000";

std::string toolPath() { return programDirectory() + "\\velmora.exe"; }

// Runs the tool to its end, or for at most 120 s, and hands back its exit code, stdout and stderr.
// The tool parameter is there for the test that runs a copy of velmora.exe from another folder;
// the others take the one beside the test program.
ChildResult runTool(const std::vector<std::string>& arguments, const ChildEnvironment& environment = {},
                    const std::string& tool = toolPath()) {
    return ChildProcess(tool, arguments, environment).wait(120s);
}

// One frame read back from a log line. The time is joined into a single microsecond count, so that
// two frames compare as plain integers.
struct LoggedFrame {
    uint64_t timestampUs;
    std::string interface;
    uint32_t identifier;
    uint32_t sequence;  // the first three data bytes
};

// candump's log lines of 3-byte standard frames.
std::vector<LoggedFrame> parseLog(const std::string& text) {
    // Captures, in order: seconds, microseconds, interface, identifier, data. The ten-digit
    // seconds, three-digit identifier and six data digits are fixed widths, so an extended
    // identifier or another data length does not match.
    static const std::regex pattern(R"(^\((\d{10})\.(\d{6})\) (velmora\d+\.[01]) ([0-9A-F]{3})#([0-9A-F]{6})$)");
    std::vector<LoggedFrame> frames;
    for (const std::string& line : textLines(text)) {
        std::smatch match;
        // A gtest ASSERT cannot be used in a function that returns a value. A bad line is
        // therefore reported as a failure and skipped below, before the number conversions would
        // throw on its empty captures.
        EXPECT_TRUE(std::regex_match(line, match, pattern)) << "not a log line: '" << line << "'";
        if (match.empty()) continue;
        const uint32_t data = static_cast<uint32_t>(std::stoul(match[5], nullptr, 16));
        // The first data byte is the lowest of the sequence number, while the hex text reads it as
        // the highest, so the bytes are turned round. Data "010200" is read as 0x010200 and
        // becomes 0x01 | 0x0200 | 0 = 0x0201, frame 513.
        const uint32_t sequence = (data >> 16) | (data & 0xFF00) | (data & 0xFF) << 16;
        // Seconds and microseconds become one number: (1766534400.345678) gives 1766534400345678.
        frames.push_back({std::stoull(match[1]) * 1'000'000 + std::stoull(match[2]), match[3],
                          static_cast<uint32_t>(std::stoul(match[4], nullptr, 16)), sequence});
    }
    return frames;
}

// The peer's frames in order, none missing, the adapter's time moving on.
void expectPeerSequence(const std::vector<LoggedFrame>& frames) {
    // This ASSERT leaves only this helper, not the calling test. It keeps an empty list from
    // passing, since the loop below would then check nothing.
    ASSERT_FALSE(frames.empty());
    for (size_t i = 0; i < frames.size(); ++i) {
        // Even sequence numbers go with 0x123 and odd ones with 0x124. The first frame may carry
        // any number, because the peer may have been sending before the dump began to listen; from
        // then on each step must be exactly one.
        EXPECT_EQ(frames[i].identifier, 0x123u + frames[i].sequence % 2) << "frame " << i;
        if (i == 0) continue;
        EXPECT_EQ(frames[i].sequence, frames[i - 1].sequence + 1) << "frame " << i;
        EXPECT_GT(frames[i].timestampUs, frames[i - 1].timestampUs) << "frame " << i;
    }
}

// The form every refused command line must have: nothing on stdout, exactly one newline on stderr,
// and "velmora: " at the very start. Searching backwards from position 0 can match only there,
// which makes rfind a prefix test. The fragment may stand anywhere in the line.
void expectOneLineError(const ChildResult& result, unsigned long exitCode, const std::string& fragment) {
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, exitCode) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_EQ(result.err.rfind("velmora: ", 0), 0u) << result.err;
    EXPECT_NE(result.err.find(fragment), std::string::npos) << "expected '" << fragment << "' in: " << result.err;
}

// VELMORA_VERSION is a string literal from the build, joined to its neighbours by the compiler.
// The whole output is compared, so additional text fails too.
TEST(WindowsTool, VersionOfTheProject) {
    const ChildResult result = runTool({"--version"});
    EXPECT_EQ(result.exitCode, 0u);
    EXPECT_EQ(result.out, "velmora " VELMORA_VERSION "\n");
}

// Three adapters are set up but only two are listed, since number 2 never answers; the third row
// counted is the heading, rows[0]. The serial ABC is expected padded with zeros to QX000000ABC,
// and the type TOOL1 in place of the default VM2CH.
TEST(WindowsTool, ListShowsTheEmulatedAdapters) {
    const ChildResult result = runTool(
        {"--emulator", "list"}, {{"VELMORA_EMULATOR", "adapters=3; 1.serial=ABC; 1.type=TOOL1; 2.answer=never"}});
    ASSERT_EQ(result.exitCode, 0u) << result.err;
    const std::vector<std::string> rows = textLines(result.out);
    ASSERT_EQ(rows.size(), 3u) << result.out;
    EXPECT_TRUE(std::regex_match(rows[1], std::regex(R"(0 +QX100000000 +VM2CH +0,1)"))) << rows[1];
    EXPECT_TRUE(std::regex_match(rows[2], std::regex(R"(1 +QX000000ABC +TOOL1 +0,1)"))) << rows[2];
}

// The -n 20 ends the process by itself, so the row count is exact. Any frame dropped between the
// first and the last shows up as a jump in the sequence.
TEST(WindowsTool, DumpFollowsThePeerFrameForFrame) {
    const ChildResult result =
        runTool({"--emulator", "dump", "0:1", "-n", "20", "-L"}, {{"VELMORA_EMULATOR", kPeerTraffic}});
    ASSERT_EQ(result.exitCode, 0u) << result.err;
    const std::vector<LoggedFrame> frames = parseLog(result.out);
    ASSERT_EQ(frames.size(), 20u) << result.out;
    for (const LoggedFrame& frame : frames) EXPECT_EQ(frame.interface, "velmora0.1");
    expectPeerSequence(frames);
}

TEST(WindowsTool, DumpWritesALogFileByWindowsPath) {
    // The space in the file name also checks that the path survives the child's command line as
    // one argument.
    const std::string logFile = scratchDirectory() + "\\dump log.log";
    const ChildResult result =
        runTool({"--emulator", "dump", "0:1", "-n", "10", "-l", logFile}, {{"VELMORA_EMULATOR", kPeerTraffic}});
    ASSERT_EQ(result.exitCode, 0u) << result.err;
    // Without -L, stdout carries screen lines, which parseLog would not accept, so only their
    // number is checked there. The frames themselves are checked in the file.
    EXPECT_EQ(textLines(result.out).size(), 10u);
    std::string log = readText(logFile);
    // Text files written under Windows end their lines in \r\n. A \r left in place would keep
    // parseLog's pattern from matching, as it must cover the whole line.
    log.erase(std::remove(log.begin(), log.end(), '\r'), log.end());
    const std::vector<LoggedFrame> frames = parseLog(log);
    ASSERT_EQ(frames.size(), 10u) << log;
    expectPeerSequence(frames);
}

// --count repeats the whole list: 3 frames, one standard, one remote and one extended, times 40
// make 120. Progress goes to stderr, where only the last line is compared.
TEST(WindowsTool, SendCountsItsFrames) {
    const ChildResult result =
        runTool({"--emulator", "send", "0:0", "123#11", "12345678#R3", "00000001#0102030405060708", "--count", "40"});
    ASSERT_EQ(result.exitCode, 0u) << result.err;
    EXPECT_EQ(result.out, "");
    const std::vector<std::string> progress = textLines(result.err);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), "sent 120/120 frames on velmora0.0");
}

// Two velmora.exe processes on a world the emulator shares between them:
// what one sends, the other's dump prints. The sender goes on for a few
// seconds, so that the dump's start-up under wine does not matter.
TEST(WindowsTool, TwoProcessesMeetInASharedWorld) {
    // The clock reading makes the shared name differ from run to run, so a test does not join a
    // world that another run still holds. Both processes need the very same string, hence one
    // environment for the two.
    const std::string world =
        "shared=velmora-wine-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    const ChildEnvironment environment{{"VELMORA_EMULATOR", world + "; adapters=2; bus.lab=0:0,1:0"}};
    // The dump is started first and left running while runTool blocks on the sender. Sixty frames
    // 100 ms apart keep the bus busy for about 6 s, and one of them is enough. With none, the dump
    // gives up after 60 quiet seconds, inside the 90 s allowed below.
    ChildProcess dump(toolPath(), {"--emulator", "dump", "1:0", "-n", "1", "-T", "60000"}, environment);
    const ChildResult send =
        runTool({"--emulator", "send", "0:0", "123#DEADBEEF", "--count", "60", "--gap", "100"}, environment);
    EXPECT_EQ(send.exitCode, 0u) << send.err;
    const ChildResult received = dump.wait(90s);
    EXPECT_FALSE(received.timedOut);
    EXPECT_EQ(received.exitCode, 0u) << received.err;
    EXPECT_NE(received.out.find("velmora1.0  123   [4]  DE AD BE EF"), std::string::npos) << received.out;
}

TEST(WindowsTool, BusloadOfTheKnownTraffic) {
    // 400 frames/s of 8 bytes at 500 kbit/s is about 10 %.
    const ChildResult result = runTool({"--emulator", "busload", "0:1", "-n", "2"},
                                       {{"VELMORA_EMULATOR", "gen=bus:a0,id:0x100,len:8,rate:400,bitrate:500000"}});
    ASSERT_EQ(result.exitCode, 0u) << result.err;
    const std::vector<std::string> rows = textLines(result.out);
    ASSERT_EQ(rows.size(), 2u) << result.out;
    for (const std::string& row : rows) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(row, match, std::regex(R"(^velmora0\.1 +(\d+)% \|#* *\|  bus state .*)"))) << row;
        // The bounds lie far apart around the expected 10 %, so that uneven scheduling does not
        // fail the test while a load of zero or a gross miscalculation does.
        EXPECT_GE(std::stoi(match[1]), 5) << row;
        EXPECT_LE(std::stoi(match[1]), 25) << row;
    }
}

// No bitrate is given to the tool, so its default applies. A peer at 500000 agrees with it and
// must leave the status clear; one at 250000 must bring up a bus error. Both rows of each run have
// to match.
TEST(WindowsTool, ErrorsShowTheBusErrorsOfAMismatchedPeer) {
    const struct {
        const char* peer;
        const char* expected;
    } cases[] = {
        {"gen=bus:a0,id:0x100,rate:200,bitrate:500000", R"(^velmora0\.1  status 0x0000 \(no error\)  .*)"},
        {"gen=bus:a0,id:0x100,rate:200,bitrate:250000", R"(^velmora0\.1  status 0x00[0-9A-F]{2} \(.*bus error\)  .*)"},
    };
    for (const auto& c : cases) {
        const ChildResult result = runTool({"--emulator", "errors", "0:1", "-n", "2"}, {{"VELMORA_EMULATOR", c.peer}});
        ASSERT_EQ(result.exitCode, 0u) << result.err;
        const std::vector<std::string> rows = textLines(result.out);
        ASSERT_EQ(rows.size(), 2u) << result.out;
        for (const std::string& row : rows) EXPECT_TRUE(std::regex_match(row, std::regex(c.expected))) << row;
    }
}

// Finds "  label   number" at the start of a line. The label goes into the pattern unescaped, so
// it must hold no regex characters. A missing label gives UINT64_MAX, which makes a check for zero
// lost frames fail instead of pass.
uint64_t summaryNumber(const std::string& out, const std::string& label) {
    std::smatch match;
    if (!std::regex_search(out, match, std::regex("\n  " + label + " +(\\d+)"))) return UINT64_MAX;
    return std::stoull(match[1]);
}

TEST(WindowsTool, DemoLosesNothing) {
    const ChildResult result = runTool({"--emulator", "demo"});
    ASSERT_EQ(result.exitCode, 0u) << result.err;
    ASSERT_NE(result.out.find("\nSummary\n"), std::string::npos) << result.out;
    const uint64_t sent = summaryNumber(result.out, "frames sent");
    const uint64_t received = summaryNumber(result.out, "frames received");
    EXPECT_GT(sent, 1000u) << result.out;
    EXPECT_LE(received, sent);
    // Up to a tenth may be missing from the received count: 2000 sent need at least 1800 received.
    // Losses that the demo itself counts must still be zero.
    EXPECT_GE(received, sent * 9 / 10);
    EXPECT_EQ(summaryNumber(result.out, "frames lost"), 0u) << result.out;
}

// Applications find CHUSBDLL64.dll by the ordinary search, which looks
// beside the program: the emulator in its own folder must not be found
// there, only by --emulator.
TEST(WindowsTool, TheEmulatorFolderNeverStandsInForTheDriver) {
    // Builds a separate installation holding only the tool, its library and the emulator in its
    // subfolder, so no driver library lies directly beside the program.
    const std::string install = scratchDirectory() + "\\install";
    ASSERT_TRUE(makeDirectory(install));
    ASSERT_TRUE(makeDirectory(install + "\\emulator"));
    ASSERT_TRUE(copyFile(toolPath(), install + "\\velmora.exe"));
    ASSERT_TRUE(copyFile(programDirectory() + "\\Velmora64.dll", install + "\\Velmora64.dll"));
    ASSERT_TRUE(copyFile(programDirectory() + "\\emulator\\CHUSBDLL64.dll", install + "\\emulator\\CHUSBDLL64.dll"));
    const std::string tool = install + "\\velmora.exe";

    // The same copy is run twice. The first run must fail for want of the driver; the second, with
    // --emulator, must work, which shows that the failure did not come from an incomplete copy.
    expectOneLineError(runTool({"list"}, {}, tool), 1, "cannot load the adapters' USB driver library CHUSBDLL64.dll");
    const ChildResult emulated = runTool({"--emulator", "list"}, {}, tool);
    EXPECT_EQ(emulated.exitCode, 0u) << emulated.err;
    EXPECT_NE(emulated.out.find("QX100000000"), std::string::npos) << emulated.out;
}

// Exit code 2 stands for a command line that cannot be understood, 1 for a sound one whose work
// fails. The cases with a space or a quote inside an argument also show that it reaches the tool
// unchanged, since the message repeats it.
TEST(WindowsTool, BadCommandLinesGiveOneLineAndAnExitCode) {
    const struct {
        std::vector<std::string> arguments;
        ChildEnvironment environment;
        unsigned long exitCode;
        const char* message;
    } cases[] = {
        {{"frobnicate"}, {}, 2, "unknown subcommand 'frobnicate'"},
        {{"dump", "0:2"}, {}, 2, "bad DEV:CH '0:2': channel must be 0 or 1"},
        {{"dump", "0: 1"}, {}, 2, "bad DEV:CH '0: 1'"},
        {{"send", "0:0", "123#GG"}, {}, 2, "bad frame '123#GG'"},
        {{"send", "0:0", "12\"3#00"}, {}, 2, "bad frame '12\"3#00'"},
        {{"dump", "0:1", "--bogus"}, {}, 2, "unknown option '--bogus'"},
        {{"--emulator", "dump", "3:0"}, {}, 1, "adapter 3 did not open"},
        {{"--emulator", "dump", "0:1", "-l", "C:\\nonexistent\\directory\\x.log"},
         {},
         1,
         "cannot write log file 'C:\\nonexistent\\directory\\x.log'"},
        {{"--emulator", "list"},
         {{"VELMORA_EMULATOR_LIBRARY", "C:\\nonexistent\\CHUSBDLL64.dll"}},
         1,
         "cannot load C:\\nonexistent\\CHUSBDLL64.dll"},
    };
    for (const auto& c : cases) {
        // Names the last argument of the case in each failure message, as the checks themselves
        // are shared by all cases.
        SCOPED_TRACE(c.arguments.back());
        expectOneLineError(runTool(c.arguments, c.environment), c.exitCode, c.message);
    }
}

}  // namespace
}  // namespace velmora::testing
