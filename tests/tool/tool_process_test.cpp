// SPDX-License-Identifier: MIT
// The velmora tool run as a process against the emulator: listing, dumping
// a peer's known traffic frame for frame, logs that can-utils and python-can
// read back, sending, bus load, error records, the demo, and a one-line
// error with its exit status for each kind of bad input.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "text/frame_format.h"
#include "text/text_syntax.h"
#include "tool_checks.h"
#include "tool_process.h"

namespace velmora::tool::test {
namespace {

using namespace std::chrono_literals;

// Takes the directory two levels above the tool and its sibling "lib": a tool at /b/bin/velmora
// gives /b/lib. The tests that put the emulator on the library search path depend on this build
// layout.
std::string libraryDirectory() {
    return (std::filesystem::path(toolPath()).parent_path().parent_path() / "lib").string();
}

// The help test walks this list and never reads names out of the tool's own output, so a new
// subcommand stays unchecked until it is added here.
constexpr const char* kSubcommandNames[] = {"list",  "dump",    "send",   "gen", "replay",
                                            "sniff", "busload", "errors", "demo"};

// An import that raises makes the interpreter exit nonzero. The probe uses the same interpreter
// path as the tests that later run python-can, so a yes here holds for them too; another Python on
// the machine does not count.
bool pythonCanAvailable() { return runProgram("/usr/bin/python3", {"-c", "import can"}).exitStatus == 0; }

// The three ways to reach help must agree: "help" prints the same text as "--help", and "help
// NAME" the same as "NAME --help".
TEST(ToolHelp, EverySubcommandHasItsOwn) {
    const ProcessResult general = runTool({"--help"});
    EXPECT_EQ(general.exitStatus, 0);
    EXPECT_EQ(runTool({"help"}).out, general.out);
    for (const char* name : kSubcommandNames) {
        // The newline and two spaces before the name and the space after it pin it to the start of
        // a table row, so a mention of the word inside a description does not pass.
        EXPECT_NE(general.out.find(std::string("\n  ") + name + " "), std::string::npos) << name;
        const ProcessResult help = runTool({name, "--help"});
        EXPECT_EQ(help.exitStatus, 0) << name;
        // rfind with position 0 can match at the very start only, which makes it a starts-with
        // test; the same idiom is used further down.
        EXPECT_EQ(help.out.rfind(std::string("usage: velmora [--emulator] ") + name, 0), 0u) << help.out;
        EXPECT_NE(help.out.find("-h, --help"), std::string::npos) << name;
        const ProcessResult helpWord = runTool({"help", name});
        EXPECT_EQ(helpWord.exitStatus, 0) << name;
        EXPECT_EQ(helpWord.out, help.out) << name;
    }
    // With no arguments the usage text counts as an error: it goes to stderr with status 2, where
    // the help that was asked for goes to stdout with status 0.
    const ProcessResult bare = runTool({});
    EXPECT_EQ(bare.exitStatus, 2);
    EXPECT_EQ(bare.err.rfind("usage: velmora", 0), 0u) << bare.err;
}

TEST(ToolHelp, VersionOfTheProject) {
    const ProcessResult result = runTool({"--version"});
    EXPECT_EQ(result.exitStatus, 0);
    // regex_match has to cover the whole output, so a second line or a missing final newline
    // fails.
    EXPECT_TRUE(std::regex_match(result.out, std::regex(R"(velmora \d+\.\d+\.\d+\n)"))) << result.out;
}

TEST(ToolList, ShowsTheEmulatedAdapters) {
    // Three adapters are configured but adapter 2 never answers, so the table has a header and two
    // rows: a silent adapter is left out and does not fail the listing.
    const ProcessResult result =
        runTool({"--emulator", "list"},
                {{"VELMORA_EMULATOR", "adapters=3; 1.serial=ABC; 1.type=TOOL1; 1.presence=0x01; 2.answer=never"}});
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    const std::vector<std::string> rows = lines(result.out);
    ASSERT_EQ(rows.size(), 3u) << result.out;
    // The short serial ABC is expected padded with zeros to nine places, QX000000ABC, and presence
    // 0x01 leaves adapter 1 with channel 0 alone.
    const std::vector<std::vector<std::string>> expected = {{"DEV", "SERIAL", "HARDWARE", "CHANNELS"},
                                                            {"0", "QX100000000", "VM2CH", "0,1"},
                                                            {"1", "QX000000ABC", "TOOL1", "0"}};
    for (size_t i = 0; i < rows.size(); ++i) {
        std::istringstream row(rows[i]);
        // Splitting on whitespace compares the cells without fixing the column widths. A cell must
        // therefore hold no space, or it would count as two.
        std::vector<std::string> cells{std::istream_iterator<std::string>(row), {}};
        EXPECT_EQ(cells, expected[i]) << rows[i];
    }
}

TEST(ToolList, SaysSoWhenNoAdapterAnswers) {
    // An empty list is a failure with status 1 and a message, not a bare table header with status
    // 0.
    expectOneLineError(runTool({"--emulator", "list"}, {{"VELMORA_EMULATOR", "adapters=0"}}), 1, "no adapter answered");
}

// Without --emulator the tool takes whatever driver library the ordinary
// search finds: here the emulator, put on the search path.
TEST(ToolList, UsesTheDriverLibraryOnTheSearchPath) {
    // No VELMORA_EMULATOR is given, so the child gets it empty and shows the emulator's default
    // adapter, whose serial is looked for below. The bad-input table has the opposite case, where
    // LD_LIBRARY_PATH is removed and the same command fails.
    const ProcessResult result = runTool({"list"}, {{"LD_LIBRARY_PATH", libraryDirectory()}});
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_NE(result.out.find("QX100000000"), std::string::npos) << result.out;
}

TEST(ToolDump, LogFollowsThePeerFrameForFrame) {
    const ProcessResult result =
        runTool({"--emulator", "dump", "0:1", "-n", "20", "-L"}, {{"VELMORA_EMULATOR", kPeerTraffic}});
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    const std::vector<LoggedFrame> frames = parseLog(result.out);
    // The count is asserted first so that a short log stops the test here, before the sequence
    // check reports confusing gaps.
    ASSERT_EQ(frames.size(), 20u);
    for (const LoggedFrame& frame : frames) EXPECT_EQ(frame.interface, "velmora0.1");
    expectPeerSequence(frames);
}

TEST(ToolDump, ScreenAndLogFileShowTheSameFrames) {
    const std::string logFile = temporaryFile("screen-and-file.log");
    const ProcessResult result =
        runTool({"--emulator", "dump", "0:1", "-n", "10", "-l", logFile}, {{"VELMORA_EMULATOR", kPeerTraffic}});
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    const std::vector<LoggedFrame> logged = parseLog(readFile(logFile));
    const std::vector<std::string> screen = lines(result.out);
    // Both sizes must hold before the loop, which indexes the two lists side by side. Each screen
    // line is rebuilt from the logged frame, timestamp included, so the two outputs must agree to
    // the microsecond and not just on the data.
    ASSERT_EQ(logged.size(), 10u);
    ASSERT_EQ(screen.size(), 10u);
    for (size_t i = 0; i < logged.size(); ++i)
        EXPECT_EQ(screen[i], screenLine(logged[i].timestampUs, {0, 1}, logged[i].frame));
    expectPeerSequence(logged);
}

TEST(ToolDump, BothChannelsOfTheBusAtOnce) {
    const ProcessResult result =
        runTool({"--emulator", "dump", "0:0", "0:1", "-n", "60", "-L"}, {{"VELMORA_EMULATOR", kPeerTraffic}});
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    std::vector<LoggedFrame> channel0;
    std::vector<LoggedFrame> channel1;
    // The two channels sit on one bus and both hear the peer, so the merged output carries the
    // peer's numbers twice. Each channel's frames are sorted out and checked as a sequence of
    // their own.
    for (const LoggedFrame& frame : parseLog(result.out))
        (frame.interface == "velmora0.0" ? channel0 : channel1).push_back(frame);
    // The limit of 60 counts frames over both channels together. How they divide between the
    // channels is not fixed, so the sum is what can be tested.
    EXPECT_EQ(channel0.size() + channel1.size(), 60u);
    expectPeerSequence(channel0);
    expectPeerSequence(channel1);
}

// The acceptance filter passes standard identifier 123 only: every other
// frame of the peer, identifier 124, stays out.
TEST(ToolDump, FilterLetsOnlyTheCodedIdentifierThrough) {
    // The code holds the standard identifier in its top 11 bits: 0x123 shifted left by 21 is
    // 0x24600000. The ones in the mask, the low 21 bits, are not compared. Identifier 124 would be
    // 0x24800000, which differs in the compared bits and is dropped.
    const ProcessResult result =
        runTool({"--emulator", "dump", "0:1", "-n", "10", "-L", "--acceptance", "0x24600000:0x001FFFFF"},
                {{"VELMORA_EMULATOR", kPeerTraffic}});
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    const std::vector<LoggedFrame> frames = parseLog(result.out);
    ASSERT_EQ(frames.size(), 10u);
    // The peer numbers its frames across both identifiers in turn, so with 124 filtered out the
    // numbers that remain go up by 2. A step of 4 would mean that a 123 was lost.
    expectPeerSequence(frames, 2);
    for (const LoggedFrame& frame : frames) EXPECT_EQ(frame.frame.identifier, kPeerIdentifier);
}

// candump's filters, on the adapter or applied as frames arrive: either
// way only the identifiers asked for, none of theirs missing.
TEST(ToolDump, CandumpFiltersPassWhatTheySay) {
    // The bit 0x80000000 in a mask makes the frame format part of the comparison. A comma joins
    // filters of which one must match; the peer never sends 300, so that case leaves 124. The
    // tilde inverts a filter: whatever is not 123 passes, and from this peer that is 124 again.
    const struct {
        std::vector<std::string> filterArguments;
        uint32_t identifier;
    } cases[] = {
        {{"-f", "123:800007FF"}, 0x123},  // one format: on the adapter
        {{"-f", "123:7FF"}, 0x123},       // both formats: in software
        {{"--filter=124:7FF,300:7FF"}, 0x124},
        {{"-f", "123~7FF"}, 0x124},
    };
    for (const auto& c : cases) {
        // These arguments also cover the velmora0.1 spelling of 0:1 and the bundled -Ln, where the
        // value 10 belongs to the last letter, n.
        std::vector<std::string> arguments = {"--emulator", "dump", "velmora0.1", "-Ln", "10"};
        arguments.insert(arguments.end(), c.filterArguments.begin(), c.filterArguments.end());
        const ProcessResult result = runTool(arguments, {{"VELMORA_EMULATOR", kPeerTraffic}});
        ASSERT_EQ(result.exitStatus, 0) << c.filterArguments.back() << ": " << result.err;
        const std::vector<LoggedFrame> frames = parseLog(result.out);
        ASSERT_EQ(frames.size(), 10u) << c.filterArguments.back();
        for (const LoggedFrame& frame : frames)
            EXPECT_EQ(frame.frame.identifier, c.identifier) << c.filterArguments.back();
        // Starting at 1 leaves the first frame's number open, since the dump may join the peer
        // anywhere; from there each number must be 2 above the one before, which shows that no
        // wanted frame is missing.
        for (size_t i = 1; i < frames.size(); ++i)
            EXPECT_EQ(peerSequence(frames[i].frame), peerSequence(frames[i - 1].frame) + 2) << c.filterArguments.back();
    }
}

TEST(ToolDump, ListenOnlyAndOtherBitRateOptions) {
    // Each way of giving the bit rate must come out as the peer's own rate. At another rate the
    // channel would get bus errors and no frames, as the mismatch test further down shows, and the
    // dump would never reach its five frames.
    const std::vector<std::vector<std::string>> optionSets = {
        {"--listen-only"}, {"--bitrate", "0x00:0x1C"}, {"-b", "500K"}, {"-b", "500000"}, {"--bitrate=0.5M"}};
    for (const auto& options : optionSets) {
        std::vector<std::string> arguments = {"--emulator", "dump", "0:1", "-n", "5", "-L"};
        arguments.insert(arguments.end(), options.begin(), options.end());
        const ProcessResult result = runTool(arguments, {{"VELMORA_EMULATOR", kPeerTraffic}});
        ASSERT_EQ(result.exitStatus, 0) << options[0] << ": " << result.err;
        expectPeerSequence(parseLog(result.out));
    }
}

// Ctrl-C (or a termination request) ends the dump through its own exit,
// with every line written whole, not by the signal.
TEST(ToolDump, CtrlCClosesCleanly) {
    for (const int signal : {SIGINT, SIGTERM}) {
        ChildProcess dump(toolPath(), {"--emulator", "dump", "0:1", "-L"}, {{"VELMORA_EMULATOR", kPeerTraffic}});
        // Waits for three lines before the signal is sent, so that the dump is certainly running
        // and writing by then; a signal sent during startup would test something else. The 30 s
        // limit keeps a silent child from hanging the loop.
        for (auto waited = 0ms; lines(dump.outputSoFar()).size() < 3 && waited < 30s; waited += 50ms)
            std::this_thread::sleep_for(50ms);
        dump.sendSignal(signal);
        const ProcessResult result = dump.wait(30s);
        EXPECT_FALSE(result.timedOut);
        // A signal of 0 together with exit status 0 shows that the tool caught the request and
        // left by itself; a child killed by the signal would report its number here.
        EXPECT_EQ(result.signal, 0) << signal;
        EXPECT_EQ(result.exitStatus, 0) << result.err;
        // back() on an empty string is undefined, so this must stop the test before the next line.
        ASSERT_FALSE(result.out.empty());
        EXPECT_EQ(result.out.back(), '\n');
        expectPeerSequence(parseLog(result.out));
    }
}

// Frames of every kind, written by the tool's formatter, for the readers.
std::vector<std::pair<ChannelAddress, CanFrame>> everyKindOfFrame() {
    // The texts cover the edges of the format: no data and a full eight bytes, the lowest and
    // highest identifiers of both formats, and remote frames with no length, a length of 3 and the
    // longest, 8.
    const char* texts[] = {"123#1122",          "7FF#",  "000#0102030405060708", "12345678#00",
                           "1FFFFFFF#DEADBEEF", "321#R", "00000001#R3",          "555#R8"};
    std::vector<std::pair<ChannelAddress, CanFrame>> frames;
    for (const char* text : texts) {
        // The index, read before the frame is added, picks the address: frame 5 gets device 5 / 4
        // = 1 and channel 5 % 2 = 1. Eight texts thus use both channels of two devices, which
        // gives the readers four interface names to keep apart.
        const auto i = static_cast<uint32_t>(frames.size());
        frames.emplace_back(ChannelAddress{i / 4, i % 2}, parseFrame(text));
    }
    return frames;
}

std::string everyKindOfFrameLog() {
    std::string log;
    // Microseconds, raised by 1234 before each line, so the eight frames run from 4294.001234 s to
    // 4294.009872 s. The fractions all begin with zeros, which a writer that failed to pad them to
    // six digits would lose.
    uint64_t time = 4'294'000'000ull;
    for (const auto& [address, frame] : everyKindOfFrame()) log += logLine(time += 1234, address, frame) + "\n";
    return log;
}

std::string dumpedLog() {
    const ProcessResult result =
        runTool({"--emulator", "dump", "0:1", "-n", "20", "-L"}, {{"VELMORA_EMULATOR", kPeerTraffic}});
    // This has to be EXPECT, since a fatal ASSERT needs a function that returns void. On failure
    // the test is marked failed and the caller goes on with whatever output there is.
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    return result.out;
}

// Host time: the log's times are the host's wall clock while the dump ran,
// and the peer's 5 ms spacing shows through the mapping.
TEST(ToolDump, TimestampsAreHostTime) {
    // The two readings enclose the whole child process, startup included, so each frame time must
    // fall between them whatever the machine's load.
    const int64_t before = wallClockUs();
    const std::vector<LoggedFrame> frames = parseLog(dumpedLog());
    const int64_t after = wallClockUs();
    ASSERT_EQ(frames.size(), 20u);
    for (const LoggedFrame& frame : frames) {
        EXPECT_GE(int64_t(frame.timestampUs), before) << frame.frameText;
        EXPECT_LE(int64_t(frame.timestampUs), after) << frame.frameText;
    }
    const int64_t span = int64_t(frames.back().timestampUs - frames.front().timestampUs);
    // Twenty frames have nineteen gaps, 95,000 us in all, and one gap of slack each way gives
    // 90,000 to 100,000. The check covers the whole span because single gaps may vary.
    EXPECT_GE(span, 19 * 5'000 - 5'000);
    EXPECT_LE(span, 19 * 5'000 + 5'000);
}

// An adapter whose clock is about to wrap its 32 bits: host time goes on
// smoothly, and the adapter's own clock shows the 64-bit timeline.
TEST(ToolDump, TimestampsRunOnThroughTheAdaptersWrap) {
    // The adapter clock wraps 2.5 s after the emulator loads; 700 frames of the
    // peer (one per 5 ms) take 3.5 s, so a dump that starts late on a loaded
    // machine still sees the wrap.
    constexpr uint64_t kLeadUs = 2'500'000;
    constexpr size_t kFrames = 700;
    // The emulated adapter's clock starts at 2^32 - 2,500,000 = 4,292,467,296 us and reaches the
    // 32-bit limit 2.5 s later. A change to kLeadUs or kFrames must keep 700 frames of 5 ms, 3.5
    // s, longer than the lead, or the dump could end before the wrap.
    const std::string nearWrap =
        std::string(kPeerTraffic) + "; 0.clock=" + std::to_string((uint64_t(1) << 32) - kLeadUs);
    for (const bool adapterClock : {false, true}) {
        std::vector<std::string> arguments = {"--emulator", "dump", "0:1", "-Ln", std::to_string(kFrames)};
        if (adapterClock) arguments.push_back("--adapter-clock");
        const ProcessResult result = runTool(arguments, {{"VELMORA_EMULATOR", nearWrap}});
        ASSERT_EQ(result.exitStatus, 0) << result.err;
        const std::vector<LoggedFrame> frames = parseLog(result.out);
        ASSERT_EQ(frames.size(), kFrames);
        expectPeerSequence(frames);  // each later than the one before
        // The 699 gaps make 3,495,000 us, give or take one gap. A wrap left uncorrected would
        // shift the later times by 2^32 us, more than an hour, and miss this range by far.
        const uint64_t span = frames.back().timestampUs - frames.front().timestampUs;
        EXPECT_GE(span, (kFrames - 1) * 5'000u - 5'000u) << adapterClock;
        EXPECT_LE(span, (kFrames - 1) * 5'000u + 5'000u) << adapterClock;
        // Host times are microseconds since 1970 and lie far above 2^32, so the wrap can be
        // located on the adapter's own clock alone.
        if (adapterClock) {
            // The dump starts before the wrap and ends after it.
            EXPECT_LT(frames.front().timestampUs, uint64_t(1) << 32);
            EXPECT_GT(frames.back().timestampUs, uint64_t(1) << 32);
        }
    }
}

TEST(ToolDump, TimestampStylesOfCandump) {
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    // UTC, because the dump below runs with TZ set to UTC; the machine's local date could be a day
    // off from what style A prints.
    gmtime_r(&now, &utc);
    char today[16];
    std::strftime(today, sizeof today, "%Y-%m-%d", &utc);
    // Styles a and A are absolute, as ten-digit seconds or as a date and time; d shows the time
    // since the frame before and z the time since the first. The pattern 00[0-9] holds both
    // relative styles below ten seconds, so an absolute time cannot slip through.
    const struct {
        const char* style;
        std::string pattern;
    } cases[] = {
        {"a", R"(\(\d{10}\.\d{6}\))"},
        {"A", std::string(R"(\()") + today + R"( \d\d:\d\d:\d\d\.\d{6}\))"},
        {"d", R"(\(00[0-9]\.\d{6}\))"},
        {"z", R"(\(00[0-9]\.\d{6}\))"},
    };
    for (const auto& c : cases) {
        const ProcessResult result = runTool({"--emulator", "dump", "0:1", "-n", "5", "-t", c.style},
                                             {{"VELMORA_EMULATOR", kPeerTraffic}, {"TZ", "UTC"}});
        ASSERT_EQ(result.exitStatus, 0) << result.err;
        const std::vector<std::string> rows = lines(result.out);
        ASSERT_EQ(rows.size(), 5u) << result.out;
        const std::regex row(c.pattern + R"(  velmora0\.1  12[34]   \[3\]  [0-9A-F]{2} 00 00)");
        for (const std::string& line : rows) EXPECT_TRUE(std::regex_match(line, row)) << c.style << ": " << line;
        // Both relative styles begin at zero, since the first frame has none before it. The
        // parentheses, three digits, the point and six digits make the 12 characters compared.
        if (c.style[0] == 'z' || c.style[0] == 'd') {
            EXPECT_EQ(rows.front().substr(0, 12), "(000.000000)");
        }
    }
    // The adapter's own clock: the emulator's started with the process.
    const ProcessResult raw =
        runTool({"--emulator", "dump", "0:1", "-Ln", "3", "--adapter-clock"}, {{"VELMORA_EMULATOR", kPeerTraffic}});
    ASSERT_EQ(raw.exitStatus, 0) << raw.err;
    // Less than a minute in microseconds. Host time would be a number of about 10^15, so this also
    // proves that --adapter-clock took effect.
    for (const LoggedFrame& frame : parseLog(raw.out)) EXPECT_LT(frame.timestampUs, 60'000'000u);
}

TEST(ToolDump, TimeoutEndsAQuietDump) {
    const ProcessResult result =
        runTool({"--emulator", "dump", "0:0", "0:1", "-T", "300"}, {{"VELMORA_EMULATOR", "adapters=1"}});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.out, "");
    // The elapsed time includes starting and closing the process, so 300 ms is a firm lower bound,
    // while the upper bound is wide to allow for a loaded machine.
    EXPECT_GE(result.elapsed, 300ms);
    EXPECT_LT(result.elapsed, 20s);
    // Frames that a filter keeps out do not count as frames.
    const ProcessResult filtered =
        runTool({"--emulator", "dump", "0:1", "-T", "300", "-f", "555:7FF"}, {{"VELMORA_EMULATOR", kPeerTraffic}});
    // The peer keeps sending throughout. If the frames kept out restarted the 300 ms timeout, the
    // dump would go on until runTool killed it after 60 s, and the status would not be 0.
    EXPECT_EQ(filtered.exitStatus, 0) << filtered.err;
    EXPECT_EQ(filtered.out, "");
}

TEST(ToolDump, WriteErrorsEndItWithStatusOne) {
    const ProcessResult toStdout =
        runShell("\"$VELMORA\" --emulator dump 0:1 -n 5 >/dev/full", {{"VELMORA_EMULATOR", kPeerTraffic}});
    // Linux lets /dev/full be opened and fails each write to it for lack of space. These two runs
    // therefore test the write path; a log file that cannot be opened at all is in the bad-input
    // table.
    EXPECT_EQ(toStdout.exitStatus, 1);
    EXPECT_EQ(toStdout.err, "velmora: cannot write stdout: No space left on device\n");
    const ProcessResult toFile = runTool({"--emulator", "dump", "0:1", "-n", "5", "-L", "-l", "/dev/full"},
                                         {{"VELMORA_EMULATOR", kPeerTraffic}});
    EXPECT_EQ(toFile.exitStatus, 1);
    EXPECT_EQ(toFile.err, "velmora: cannot write log file '/dev/full': No space left on device\n");
}

// A reader that stalls: the receive ring overflows, which stderr says at
// once and in a count at the end; the frames that were kept come whole.
TEST(ToolDump, LossesAreReported) {
    // The reader sleeps for two seconds, so the pipe fills, the tool blocks on its output and
    // stops emptying the receive ring while the peer sends at full speed. The later cat lets it
    // finish the 20000 frames, and tail passes on the last line.
    const ProcessResult result =
        runShell("\"$VELMORA\" --emulator dump 0:1 -b 1M -L -n 20000 -T 10000 | (sleep 2; cat) | tail -n 1",
                 {{"VELMORA_EMULATOR", "gen=bus:a0,id:0x123,len:8,rate:max,bitrate:1000000"}});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_NE(result.err.find("velmora: velmora0.1: receive ring overflowed, frames were lost"), std::string::npos)
        << result.err;
    // The ring count must be exactly 1, since one stall makes one overflow, while the adapter's
    // own count is left open because it depends on timing.
    EXPECT_TRUE(std::regex_search(
        result.err,
        std::regex(
            R"(velmora: 20000 frames dumped, frames lost in \d+ overflows?: velmora0\.1 \(receive ring 1, adapter \d+\))")))
        << result.err;
    // tail leaves a single line, which must still parse as a frame: the losses drop whole frames
    // and do not tear lines.
    EXPECT_EQ(parseLog(result.out).size(), 1u);
}

// A peer at another bit rate: the channel sees only errors, which -e shows
// as candump error frames with the receive error counter climbing.
TEST(ToolDump, ErrorFramesFromABitRateMismatch) {
    const std::string logFile = temporaryFile("error-frames.log");
    const ProcessResult result = runTool({"--emulator", "dump", "0:1", "-e", "-n", "3", "-l", logFile},
                                         {{"VELMORA_EMULATOR", "gen=bus:a0,id:0x100,rate:2000,bitrate:250000"}});
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    const std::vector<std::string> screen = lines(result.out);
    const std::vector<std::string> log = lines(readFile(logFile));
    ASSERT_EQ(screen.size(), 3u) << result.out;
    ASSERT_EQ(log.size(), 3u);
    // Group 1 is the identifier with the error-frame flag. In the data, group 2 is the controller
    // status in byte 1, and groups 3 and 4 are the transmit and receive error counters in bytes 6
    // and 7. The transmit counter must stay 00, as this channel sends nothing.
    static const std::regex logRow(
        R"(\(\d{10}\.\d{6}\) velmora0\.1 (2000028[04])#00(00|04|10)00000000(00)([0-9A-F]{2}))");
    int previousCounter = 0;
    for (size_t i = 0; i < log.size(); ++i) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(log[i], match, logRow)) << log[i];
        // The counter is two hex digits, so "18" is read as 24, which is the decimal form the
        // screen line must show after "rx errors".
        const int counter = std::stoi(match[4], nullptr, 16);
        // With the start value 0, the first error frame must already show a nonzero counter and
        // each later one a larger value; an equal value fails.
        EXPECT_GT(counter, previousCounter) << log[i];
        previousCounter = counter;
        EXPECT_NE(screen[i].find(match[1].str() + "   [8]"), std::string::npos) << screen[i];
        EXPECT_NE(screen[i].find("ERRORFRAME"), std::string::npos) << screen[i];
        EXPECT_NE(screen[i].find("rx errors " + std::to_string(counter)), std::string::npos) << screen[i];
    }
    // can-utils reads them as error frames.
    if (std::filesystem::exists("/usr/bin/log2asc")) {
        const ProcessResult asc = runProgram("/usr/bin/log2asc", {"-I", logFile, "velmora0.1"});
        ASSERT_EQ(asc.exitStatus, 0) << asc.err;
        int errorFrames = 0;
        // A true comparison adds 1, so this counts the lines that contain the marker.
        for (const std::string& line : lines(asc.out)) errorFrames += line.find(" ErrorFrame") != std::string::npos;
        EXPECT_EQ(errorFrames, 3) << asc.out;
    }
    // So does python-can.
    if (pythonCanAvailable()) {
        const ProcessResult read = runProgram(
            "/usr/bin/python3",
            {"-c", "import sys, can\nfor m in can.CanutilsLogReader(sys.argv[1]): print(m.is_error_frame)", logFile});
        EXPECT_EQ(read.out, "True\nTrue\nTrue\n") << read.err;
    }
}

// A channel taken bus-off and reported recovered: the error frames go to
// bus-off (class 0x40) and come back restarted and error-active.
TEST(ToolDump, ErrorFramesFromBusOffAndBack) {
    const ProcessResult result =
        runTool({"--emulator", "dump", "0:1", "-e", "-L", "-T", "6000"},
                {{"VELMORA_EMULATOR_LIBRARY", VELMORA_BUS_OFF_INJECTOR}, {"VELMORA_TEST_BUS_OFF", "0:1:2000:2500"}});
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    std::vector<uint32_t> classes;
    std::vector<std::string> data;
    // The leading 2 is the error-frame flag and stays outside group 1, so the first group is the
    // bare error class and can be tested bit by bit. Group 2 is the eight data bytes as 16 hex
    // digits. A line that is not an error frame fails the test.
    static const std::regex row(R"(\(\d{10}\.\d{6}\) velmora0\.1 2([0-9A-F]{7})#([0-9A-F]{16}))");
    for (const std::string& line : lines(result.out)) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, row)) << line;
        classes.push_back(std::stoul(match[1], nullptr, 16));
        data.push_back(match[2]);
    }
    ASSERT_GE(classes.size(), 2u) << result.out;
    // Finds the first row with the bus-off bit. Its position also indexes the data list, as the
    // two lists are filled together. Each byte takes two hex digits, so substr(12, 2) below reads
    // byte 6, the transmit error counter.
    const auto busOff = std::find_if(classes.begin(), classes.end(), [](uint32_t c) { return c & 0x040; });
    ASSERT_NE(busOff, classes.end()) << result.out;
    // The transmit error counter of a bus-off channel, at its ceiling.
    EXPECT_EQ(data[busOff - classes.begin()].substr(12, 2), "FF") << result.out;
    // Bus-off must not be the last row: at least one more has to follow, or the recovery was never
    // shown.
    EXPECT_LT(busOff - classes.begin(), ptrdiff_t(classes.size()) - 1) << result.out;
    EXPECT_EQ(classes.back() & 0x104, 0x104u) << result.out;  // restarted, controller
    // Offset 2 is byte 1, the controller status. It is read from the last row, so the state the
    // channel ends in is what counts.
    EXPECT_EQ(data.back().substr(2, 2), "40") << result.out;  // error-active
}

// log2asc dates its output by the first frame: one header, today.
TEST(ToolLog, Log2ascDatesAFreshLogToday) {
    if (!std::filesystem::exists("/usr/bin/log2asc")) GTEST_SKIP() << "can-utils is not installed";
    const std::string file = temporaryFile("today.log");
    const ProcessResult dump =
        runTool({"--emulator", "dump", "0:1", "-n", "300", "-l", file}, {{"VELMORA_EMULATOR", kPeerTraffic}}, 120s);
    // Stops here when the dump failed, as log2asc would then be judged on a partial or empty file.
    ASSERT_EQ(dump.exitStatus, 0) << dump.err;
    const ProcessResult asc = runProgram("/usr/bin/log2asc", {"-I", file, "velmora0.1"});
    ASSERT_EQ(asc.exitStatus, 0) << asc.err;
    std::vector<std::string> headers;
    for (const std::string& line : lines(asc.out))
        if (line.rfind("date ", 0) == 0) headers.push_back(line);
    // Exactly one header is expected although the 300 frames, 5 ms apart, run over about a second
    // and a half of log time.
    ASSERT_EQ(headers.size(), 1u) << asc.out.substr(0, 2000);
    std::time_t now = std::time(nullptr);
    // Local time here, unlike in the timestamp style test, because log2asc runs in the test's own
    // time zone and writes its date in it.
    std::tm local{};
    localtime_r(&now, &local);
    char today[32];
    // The weekday and month are compared at the start of the line, and the day and year are looked
    // for separately below. The time of day and the padding of the day thus play no part.
    std::strftime(today, sizeof today, "%a %b ", &local);
    EXPECT_EQ(headers.front().rfind(std::string("date ") + today, 0), 0u) << headers.front();
    EXPECT_NE(headers.front().find(std::to_string(local.tm_mday) + " "), std::string::npos) << headers.front();
    // tm_year counts from 1900, so 1900 is added back before the search.
    EXPECT_NE(headers.front().find(std::to_string(1900 + local.tm_year)), std::string::npos) << headers.front();
}

// What python-can's log reader should make of a log, line by line.
std::vector<std::string> expectedPythonView(const std::string& log) {
    std::vector<std::string> view;
    for (const LoggedFrame& logged : parseLog(log)) {
        const CanFrame& f = logged.frame;
        // The frame text of a data frame is its identifier, '#' and the data in hex.
        const std::string data = f.remote_flag ? "" : logged.frameText.substr(logged.frameText.find('#') + 1);
        char line[160];
        // The fields and their order must match the print call in pythonView, as the two results
        // are compared as strings. The time is split by integer division, so 4294001234 gives
        // 4294.001234 with no rounding and with the zeros kept.
        std::snprintf(line, sizeof line, "%llu.%06llu %s %X %d %d %d %s",
                      static_cast<unsigned long long>(logged.timestampUs / 1'000'000),
                      static_cast<unsigned long long>(logged.timestampUs % 1'000'000), logged.interface.c_str(),
                      f.identifier, f.extended_flag, f.remote_flag, f.data_length, data.c_str());
        view.push_back(line);
    }
    return view;
}

std::vector<std::string> pythonView(const std::string& logFile) {
    // The script text begins right after the opening parenthesis, because Python would reject a
    // first line with stray indentation. It reads the log path from sys.argv[1].
    const char* script = R"(import sys, can
for m in can.CanutilsLogReader(sys.argv[1]):
    print("%.6f %s %X %d %d %d %s" % (m.timestamp, m.channel, m.arbitration_id, m.is_extended_id,
                                      m.is_remote_frame, m.dlc, bytes(m.data).hex().upper()))
)";
    const ProcessResult result = runProgram("/usr/bin/python3", {"-c", script, logFile});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    std::vector<std::string> view = lines(result.out);
    // For a line with nothing but spaces find_last_not_of returns npos, and npos + 1 wraps to 0,
    // so the whole line is erased as it should be.
    for (std::string& line : view) line.erase(line.find_last_not_of(' ') + 1);  // no data: no trailing space
    return view;
}

TEST(ToolLog, PythonCanReadsItBack) {
    if (!pythonCanAvailable()) GTEST_SKIP() << "python-can is not installed for /usr/bin/python3";
    // One log comes from a real dump and holds the peer's plain data frames; the other is built
    // here and adds extended, remote and empty frames and more interfaces.
    for (const std::string& log : {dumpedLog(), everyKindOfFrameLog()}) {
        const std::string file = temporaryFile("python-can.log");
        writeFile(file, log);
        std::vector<std::string> expected = expectedPythonView(log);
        // The expected lines end in a space too when a frame has no data, so both sides are
        // trimmed alike before the comparison.
        for (std::string& line : expected) line.erase(line.find_last_not_of(' ') + 1);
        EXPECT_EQ(pythonView(file), expected) << log;
    }
}

TEST(ToolLog, Log2ascAcceptsIt) {
    const std::string log2asc = "/usr/bin/log2asc";
    if (!std::filesystem::exists(log2asc)) GTEST_SKIP() << "can-utils is not installed";
    for (const std::string& log : {dumpedLog(), everyKindOfFrameLog()}) {
        const std::string file = temporaryFile("log2asc.log");
        writeFile(file, log);
        const std::vector<LoggedFrame> logged = parseLog(log);
        // log2asc converts the interfaces named on its command line, so each name in the log has
        // to be passed. The set gives each once: one for the dumped log, four for the built one.
        std::set<std::string> interfaces;
        for (const LoggedFrame& frame : logged) interfaces.insert(frame.interface);
        std::vector<std::string> arguments = {"-I", file};
        arguments.insert(arguments.end(), interfaces.begin(), interfaces.end());
        const ProcessResult result = runProgram(log2asc, arguments);
        ASSERT_EQ(result.exitStatus, 0) << result.err;
        // One "Rx" line per frame, with its identifier (x for extended),
        // d or r, and the length.
        std::vector<std::string> frameLines;
        for (const std::string& line : lines(result.out))
            if (line.find(" Rx ") != std::string::npos) frameLines.push_back(line);
        // The counts must agree before the loop pairs the n-th output line with the n-th logged
        // frame.
        ASSERT_EQ(frameLines.size(), logged.size()) << result.out;
        for (size_t i = 0; i < logged.size(); ++i) {
            const CanFrame& f = logged[i].frame;
            char expected[64];
            // The identifier is expected without leading zeros and with an x if extended: 123
            // stays 123, 12345678 becomes 12345678x, 000 is 0 and 00000001 is 1x.
            std::snprintf(expected, sizeof expected, "%X%s", f.identifier, f.extended_flag ? "x" : "");
            std::istringstream row(frameLines[i]);
            std::vector<std::string> cells{std::istream_iterator<std::string>(row), {}};
            // Cells 2, 4 and 5 are read below, so a shorter line must stop the test here.
            ASSERT_GE(cells.size(), 6u) << frameLines[i];
            EXPECT_EQ(cells[2], expected) << frameLines[i];
            EXPECT_EQ(cells[4], f.remote_flag ? "r" : "d") << frameLines[i];
            EXPECT_EQ(cells[5], std::to_string(f.data_length)) << frameLines[i];
        }
    }
}

TEST(ToolSend, CountsRoundsWithAProgressLine) {
    const ProcessResult result =
        runTool({"--emulator", "send", "0:0", "123#11", "12345678#R3", "00000001#0102030405060708", "--count", "40"});
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    // Progress belongs to stderr; stdout stays empty so that it can be piped. Three frames in 40
    // rounds make the 120 of the last progress line.
    EXPECT_EQ(result.out, "");
    const std::vector<std::string> progress = lines(result.err);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), "sent 120/120 frames on velmora0.0");
}

TEST(ToolSend, WaitsTheGapBetweenFrames) {
    const ProcessResult result =
        runTool({"--emulator", "send", "0:1", "123#11", "--count", "6", "--gap", "40", "--send-type", "self"});
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    // --count is given, so there is progress on stderr and its last line must show the full number
    // even when gaps slow the sending.
    EXPECT_EQ(lines(result.err).back(), "sent 6/6 frames on velmora0.1");
    EXPECT_GE(result.elapsed, 200ms);  // five gaps of 40 ms
}

TEST(ToolSend, SilentWithoutCount) {
    // Without --count there is no progress line either, so a script that sends a frame sees output
    // on failure alone.
    const ProcessResult result = runTool({"--emulator", "send", "0:0", "123#DEADBEEF", "7FF#R"});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
}

// Ctrl-C or SIGTERM during a gap ends the send at once, with a nonzero
// exit that says how many frames went.
TEST(ToolSend, InterruptedCountSaysHowManyWent) {
    for (const int signal : {SIGINT, SIGTERM}) {
        // A hundred frames with 5 s between them would take over eight minutes, so the child can
        // end within the wait only through the signal.
        ChildProcess send(toolPath(), {"--emulator", "send", "0:0", "123#11", "--count", "100", "--gap", "5000"},
                          {{"VELMORA_EMULATOR", kPeerTraffic}});
        // The first frame goes out soon after the start, and the signal at 1.5 s then falls into
        // the first gap.
        std::this_thread::sleep_for(1500ms);
        const auto signalled = std::chrono::steady_clock::now();
        send.sendSignal(signal);
        const ProcessResult result = send.wait(30s);
        // At least 3.5 s of the 5 s gap remain when the signal is sent, so the limit of 3 s tells
        // a gap that was cut short from one that was slept through.
        EXPECT_LT(std::chrono::steady_clock::now() - signalled, 3s) << "the gap did not end at once";
        EXPECT_EQ(result.signal, 0);
        // A count that was not reached is a failure, hence status 1. The dump and gen tests, where
        // no count was asked for, expect 0 after the same signal.
        EXPECT_EQ(result.exitStatus, 1) << result.err;
        const std::vector<std::string> rows = lines(result.err);
        ASSERT_FALSE(rows.empty());
        EXPECT_TRUE(std::regex_match(rows.back(),
                                     std::regex(R"(velmora: interrupted: sent [12] of 100 frames on velmora0\.0)")))
            << rows.back();
    }
}

// Turns the verbose output of gen into frame texts by taking the last word of each line. It
// expects channel 0:0 and the spaced screen layout, so it does not suit output in log format.
std::vector<std::string> sentFrames(const std::string& out) {
    std::vector<std::string> frames;
    for (const std::string& line : lines(out)) {
        EXPECT_EQ(line.rfind("velmora0.0  ", 0), 0u) << line;
        frames.push_back(line.substr(line.find_last_of(' ') + 1));
    }
    return frames;
}

TEST(ToolGen, SequencesAsAsked) {
    const ProcessResult counting =
        runTool({"--emulator", "gen", "0:0", "-n", "20", "-g", "1", "-v", "-I", "i", "-L", "4", "-D", "i"},
                {{"VELMORA_EMULATOR", kPeerTraffic}});
    ASSERT_EQ(counting.exitStatus, 0) << counting.err;
    const std::vector<std::string> frames = sentFrames(counting.out);
    ASSERT_EQ(frames.size(), 20u);
    for (size_t i = 0; i < frames.size(); ++i) {
        char expected[64];
        // Frame 19 must read 013#13000000: the identifier and the first data byte both count up
        // from 0 in step, and -L 4 fills the other three bytes with zeros.
        std::snprintf(expected, sizeof expected, "%03X#%02X000000", unsigned(i), unsigned(i));
        EXPECT_EQ(frames[i], expected);
    }
    const ProcessResult mixed =
        runTool({"--emulator", "gen", "0:0", "-n", "200", "-g", "0", "-vm"}, {{"VELMORA_EMULATOR", kPeerTraffic}});
    ASSERT_EQ(mixed.exitStatus, 0) << mixed.err;
    const std::vector<std::string> random = sentFrames(mixed.out);
    ASSERT_EQ(random.size(), 200u);
    int extended = 0;
    int remote = 0;
    for (const std::string& text : random) {
        const CanFrame frame = parseFrame(text);  // a valid frame, or this throws
        extended += frame.extended_flag;
        remote += frame.remote_flag;
    }
    // The choice is random, so the bounds are wide: of 200 frames, between 20 and 80 percent
    // extended and between 5 and 50 percent remote. They catch a kind that is missing or dominant
    // without failing on ordinary chance.
    EXPECT_GT(extended, 40);
    EXPECT_LT(extended, 160);
    EXPECT_GT(remote, 10);
    EXPECT_LT(remote, 100);
    // Random frames repeat now and then (a short remote frame has few forms),
    // but a generator stuck on one value or cycling a few would fall far short.
    EXPECT_GT(std::set<std::string>(random.begin(), random.end()).size(), 180u);
    // Fixed identifier, extended, remote.
    const ProcessResult fixed =
        runTool({"--emulator", "gen", "0:0", "-n", "3", "-g", "0", "-v", "-e", "-R", "-I", "1ABCDEF0", "-L", "2"},
                {{"VELMORA_EMULATOR", kPeerTraffic}});
    ASSERT_EQ(fixed.exitStatus, 0) << fixed.err;
    // A remote frame has a length and no data, so -L 2 shows up as R2.
    EXPECT_EQ(sentFrames(fixed.out), (std::vector<std::string>{"1ABCDEF0#R2", "1ABCDEF0#R2", "1ABCDEF0#R2"}));
}

TEST(ToolGen, CtrlCEndsItCleanlyWithoutACount) {
    ChildProcess gen(toolPath(), {"--emulator", "gen", "0:0", "-g", "10", "-v"}, {{"VELMORA_EMULATOR", kPeerTraffic}});
    // Waits for five lines, so the signal hits a generator in full run; the same five are the
    // least that must be in the output at the end.
    for (auto waited = 0ms; lines(gen.outputSoFar()).size() < 5 && waited < 30s; waited += 50ms)
        std::this_thread::sleep_for(50ms);
    gen.sendSignal(SIGINT);
    const ProcessResult result = gen.wait(30s);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_GE(sentFrames(result.out).size(), 5u);
}

// Records the peer to a file and returns the same frames parsed. The file serves as input for the
// replay and the returned list as the reference to compare with.
std::vector<LoggedFrame> peerLog(const std::string& file, int frames) {
    const ProcessResult dump = runTool({"--emulator", "dump", "0:1", "-n", std::to_string(frames), "-l", file},
                                       {{"VELMORA_EMULATOR", kPeerTraffic}});
    EXPECT_EQ(dump.exitStatus, 0) << dump.err;
    return parseLog(readFile(file));
}

// The replayed frames keep the log's spacing: each goes at its own time
// from the start, never early, and late wake-ups do not add up.
void expectSameTiming(const std::vector<LoggedFrame>& original, const std::vector<LoggedFrame>& played) {
    // A fatal failure leaves this function and not the calling test. It is needed because the loop
    // indexes both lists.
    ASSERT_EQ(played.size(), original.size());
    for (size_t i = 0; i < played.size(); ++i) {
        EXPECT_EQ(played[i].frameText, original[i].frameText) << "frame " << i;
        // Each list is measured from its own first frame, so the two may lie on different clocks
        // or dates.
        const int64_t planned = int64_t(original[i].timestampUs - original[0].timestampUs);
        const int64_t actual = int64_t(played[i].timestampUs - played[0].timestampUs);
        // A frame logged 20,000 us after the first may come between 18,000 and 50,000 us. The
        // allowance does not grow with the index: were each of 30 frames 2 ms later than its
        // predecessor, the last would be 58 ms late and fail.
        EXPECT_GE(actual, planned - 2'000) << "frame " << i << " early";
        EXPECT_LE(actual, planned + 30'000) << "frame " << i << " late";
    }
}

TEST(ToolReplay, PlaysALogWithItsTiming) {
    const std::string file = temporaryFile("replayed.log");
    const std::vector<LoggedFrame> original = peerLog(file, 30);
    // The mapping reads target=source: frames logged on velmora0.1 go out on channel 0:0. With -v
    // the tool prints what it sends as log lines, and these must therefore name velmora0.0.
    const ProcessResult replay =
        runTool({"--emulator", "replay", file, "0:0=velmora0.1", "-v"}, {{"VELMORA_EMULATOR", kPeerTraffic}});
    ASSERT_EQ(replay.exitStatus, 0) << replay.err;
    const std::vector<LoggedFrame> played = parseLog(replay.out);
    for (const LoggedFrame& frame : played) EXPECT_EQ(frame.interface, "velmora0.0");
    expectSameTiming(original, played);
    // As fast as possible: all of them, far quicker than logged.
    const ProcessResult fast =
        runTool({"--emulator", "replay", file, "0:0=velmora0.1", "-vt"}, {{"VELMORA_EMULATOR", kPeerTraffic}});
    ASSERT_EQ(fast.exitStatus, 0) << fast.err;
    const std::vector<LoggedFrame> quick = parseLog(fast.out);
    ASSERT_EQ(quick.size(), original.size());
    // The 30 logged frames span about 145 ms, so the fast run must take less than about 73 ms by
    // its own timestamps.
    EXPECT_LT(quick.back().timestampUs - quick.front().timestampUs,
              (original.back().timestampUs - original.front().timestampUs) / 2);
}

// With a world shared between processes, a dump in another process gets
// what the replay sends, frame for frame and with its timing.
TEST(ToolReplay, ArrivesFrameForFrameInAnotherProcess) {
    // The process id in the name keeps test runs at the same time out of each other's world, while
    // the tool processes started here get the same string and so meet in one. The bus joins
    // channel 0 of both adapters: what goes out on 0:0 arrives at 1:0.
    const std::string world =
        "shared=velmora-tool-replay-" + std::to_string(getpid()) + "; adapters=2; bus.lab=0:0,1:0";
    // A listing in the shared world shows whether the emulator accepts the setting; a complaint on
    // stderr that mentions it skips the test.
    const ProcessResult probe = runTool({"--emulator", "list"}, {{"VELMORA_EMULATOR", world}});
    if (probe.err.find("shared") != std::string::npos)
        GTEST_SKIP() << "the emulator has no shared worlds: " << probe.err;
    const std::string file = temporaryFile("to-another-process.log");
    // The log is recorded in a separate world with the peer's traffic. The shared world has no
    // generator, so the dump there can receive nothing but the replay.
    const std::vector<LoggedFrame> original = peerLog(file, 30);
    // The dump must be listening before the replay starts, or it would miss the first frames. If
    // some never arrive, -T ends it after 20 s of silence and the comparison reports the
    // shortfall.
    ChildProcess dump(toolPath(), {"--emulator", "dump", "1:0", "-Ln", "30", "-T", "20000"},
                      {{"VELMORA_EMULATOR", world}});
    std::this_thread::sleep_for(3s);  // the dump's channel on the bus
    const ProcessResult replay =
        runTool({"--emulator", "replay", file, "0:0=velmora0.1"}, {{"VELMORA_EMULATOR", world}});
    EXPECT_EQ(replay.exitStatus, 0) << replay.err;
    // Collected after the replay has ended, since the dump stops by itself at the thirtieth frame.
    const ProcessResult received = dump.wait(60s);
    ASSERT_EQ(received.exitStatus, 0) << received.err;
    expectSameTiming(original, parseLog(received.out));
}

// Not on a terminal: a block of plain lines a refresh, one per identifier,
// the peer's changing sequence byte marked.
TEST(ToolSniff, PlainTextWhenNotOnATerminal) {
    const ProcessResult result =
        runTool({"--emulator", "sniff", "0:1", "-n", "3", "-r", "400"}, {{"VELMORA_EMULATOR", kPeerTraffic}});
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    // No escape character at all: colours and cursor movement belong on a terminal.
    EXPECT_EQ(result.out.find('\x1b'), std::string::npos);
    const std::vector<std::string> rows = lines(result.out);
    // Three refreshes, each with a header and one row for each of the two identifiers.
    ASSERT_EQ(rows.size(), 9u) << result.out;
    static const std::regex header(R"(-- \(\d{10}\.\d{6}\)  2 identifiers)");
    // Each of the first two bytes is followed by a star when marked or a space when not. The
    // groups are the identifier, the running count and the rate.
    static const std::regex row(
        R"(velmora0\.1  (12[34])       \[3\]  [0-9A-F]{2}[* ] [0-9A-F]{2}[* ] 00 +count (\d+)  rate (\d+)/s)");
    // One count for each identifier, kept across the blocks: the totals must grow from refresh to
    // refresh and not start again.
    uint64_t previousCount[2] = {0, 0};
    for (size_t block = 0; block < 3; ++block) {
        EXPECT_TRUE(std::regex_match(rows[block * 3], header)) << rows[block * 3];
        for (size_t i = 1; i <= 2; ++i) {
            std::smatch match;
            ASSERT_TRUE(std::regex_match(rows[block * 3 + i], match, row)) << rows[block * 3 + i];
            EXPECT_EQ(match[1], i == 1 ? "123" : "124");
            const uint64_t count = std::stoull(match[2]);
            EXPECT_GT(count, previousCount[i - 1]);
            previousCount[i - 1] = count;
            const int rate = std::stoi(match[3]);
            // At one frame per 5 ms shared by two identifiers each has about 100 a second; the
            // wide range allows for short refreshes on a busy machine.
            EXPECT_GE(rate, 30);
            EXPECT_LE(rate, 300);
            // The first block may have no earlier data to differ from, so a mark is required from
            // the second on. The row has no other star that could satisfy the search.
            if (block > 0) {
                EXPECT_NE(rows[block * 3 + i].find("*"), std::string::npos) << rows[block * 3 + i];
            }
        }
    }
}

TEST(ToolBusload, ShowsTheLoadOfTheKnownTraffic) {
    // 400 frames/s against 4000 at 500 kbit/s: 10 %. The library counts
    // whole seconds, so a late sample reads high; the range allows for it.
    const ProcessResult result = runTool({"--emulator", "busload", "0:1", "-n", "2"},
                                         {{"VELMORA_EMULATOR", "gen=bus:a0,id:0x100,len:8,rate:400,bitrate:500000"}});
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    const std::vector<std::string> rows = lines(result.out);
    ASSERT_EQ(rows.size(), 2u) << result.out;
    static const std::regex pattern(R"(^velmora0\.1 +(\d+)% \|(#*) *\|  bus state 0x00 \(none\)$)");
    for (const std::string& row : rows) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(row, match, pattern)) << row;
        const int load = std::stoi(match[1]);
        EXPECT_GE(load, 5) << row;
        EXPECT_LE(load, 25) << row;
        // The bar has one mark for each full 5 percent: a load of 12 shows two.
        EXPECT_EQ(match[2].length(), load / 5) << row;
    }
}

// Several channels, as canbusload takes them: each second a line per
// channel, in the order given, each with its own bus's load (10 % on
// adapter 0's bus, 30 % on adapter 1's).
TEST(ToolBusload, OneLinePerChannelPerSecond) {
    // The channels are given out of sorted order on purpose, so a tool that sorted them or grouped
    // them by adapter would fail the name check.
    const ProcessResult result = runTool({"--emulator", "busload", "0:0", "1:0", "0:1", "-n", "3"},
                                         {{"VELMORA_EMULATOR",
                                           "adapters=2; gen=bus:a0,id:0x100,len:8,rate:400,bitrate:500000; "
                                           "gen=bus:a1,id:0x200,len:8,rate:1200,bitrate:500000"}});
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    const std::vector<std::string> rows = lines(result.out);
    ASSERT_EQ(rows.size(), 9u) << result.out;
    const struct {
        const char* name;
        int low, high;
    } expected[] = {{"velmora0.0", 5, 25}, {"velmora1.0", 22, 45}, {"velmora0.1", 5, 25}};
    static const std::regex pattern(R"(^(velmora\d\.\d) +(\d+)% \|#* *\|  bus state 0x00 \(none\)$)");
    for (size_t i = 0; i < rows.size(); ++i) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(rows[i], match, pattern)) << rows[i];
        // Row i belongs to channel i % 3: rows 0, 3 and 6 are velmora0.0. The first and third
        // channels share adapter 0's bus and so have the same range.
        EXPECT_EQ(match[1], expected[i % 3].name) << rows[i];
        EXPECT_GE(std::stoi(match[2]), expected[i % 3].low) << rows[i];
        EXPECT_LE(std::stoi(match[2]), expected[i % 3].high) << rows[i];
    }
    EXPECT_GE(result.elapsed, 3s);
}

TEST(ToolErrors, DecodesTheErrorRecord) {
    const struct {
        const char* peer;
        const char* expected;
    } cases[] = {
        {"gen=bus:a0,id:0x100,rate:200,bitrate:500000",
         R"(^velmora0\.1  status 0x0000 \(no error\)  state error-active  rx errors 0  tx errors 0  .*)"},
        // A peer at another bit rate: the adapter reports bus errors.
        {"gen=bus:a0,id:0x100,rate:200,bitrate:250000",
         R"(^velmora0\.1  status 0x00[0-9A-F][0-9A-F] \((error warning, )?(error passive, )?bus error\)  state error-(warning|passive|active)  rx errors [1-9]\d*  tx errors 0  error detail 0x00  lost arbitration at bit 0$)"},
    };
    // The first peer sends at the channel's own rate and must leave a clean record; the second, at
    // half that rate, must raise the receive counter while the transmit counter stays 0, as the
    // tool sends nothing.
    for (const auto& c : cases) {
        const ProcessResult result =
            runTool({"--emulator", "errors", "0:1", "-n", "2"}, {{"VELMORA_EMULATOR", c.peer}});
        ASSERT_EQ(result.exitStatus, 0) << result.err;
        const std::vector<std::string> rows = lines(result.out);
        ASSERT_EQ(rows.size(), 2u) << result.out;
        for (const std::string& row : rows) EXPECT_TRUE(std::regex_match(row, std::regex(c.expected))) << row;
    }
}

// Reads the number after a label in the demo's summary. The label goes into the pattern as it is,
// so it must hold no regex characters.
uint64_t summaryNumber(const std::string& out, const std::string& label) {
    const std::regex pattern("\n  " + label + " +(\\d+)");
    std::smatch match;
    // A missing label throws, which fails the test. Returning 0 instead would let the check for no
    // lost frames pass on a summary without that line.
    if (!std::regex_search(out, match, pattern)) throw std::runtime_error("no '" + label + "' in the summary");
    return std::stoull(match[1]);
}

// The demo sets up its own emulator, whatever VELMORA_EMULATOR says.
TEST(ToolDemo, LiveTrafficAndASensibleSummary) {
    // With no adapters the tool could do nothing, so success proves that the demo replaced the
    // setting.
    const ProcessResult result = runTool({"demo"}, {{"VELMORA_EMULATOR", "adapters=0"}});
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    const size_t summary = result.out.find("\nSummary\n");
    ASSERT_NE(summary, std::string::npos) << result.out;
    static const std::regex frameLine(
        R"(^\(\d{10}\.\d{6}\)  velmora0\.1  (100|101|102|103|104|105|106|107|321)   \[8\]  [0-9A-F]{2}( [0-9A-F]{2}){7}$)");
    static const std::regex loadLine(R"(^  \d+ s: \d+ frames received, load +\d+% \|#* *\|  bus state 0x00 \(none\)$)");
    int frameLines = 0;
    int loadLines = 0;
    // Only the part before the summary is counted. Lines that match neither pattern, such as
    // headings, are ignored.
    for (const std::string& line : lines(result.out.substr(0, summary))) {
        frameLines += std::regex_match(line, frameLine);
        loadLines += std::regex_match(line, loadLine);
    }
    EXPECT_GE(frameLines, 20) << result.out;
    EXPECT_GE(loadLines, 2) << result.out;
    const uint64_t sent = summaryNumber(result.out, "frames sent");
    const uint64_t received = summaryNumber(result.out, "frames received");
    EXPECT_GT(sent, 1000u);
    EXPECT_LE(received, sent);
    // Nine tenths of the frames sent, multiplied before the division so that little is lost to
    // rounding: 1005 sent requires 904.
    EXPECT_GE(received, sent * 9 / 10);
    EXPECT_EQ(summaryNumber(result.out, "frames lost"), 0u);
    // What the tool sent on channel 0 all came back on channel 1.
    std::smatch counts;
    // The groups are the frames sent by channel 0 and by the peer, then those received from each.
    // A dot does not match a line break, so the received line must directly follow the sent one.
    ASSERT_TRUE(std::regex_search(
        result.out, counts,
        std::regex(
            R"(\((\d+) by channel 0, (\d+) by the peer node\)\n.*\((\d+) from channel 0, (\d+) from the peer node\))")))
        << result.out;
    EXPECT_GT(std::stoull(counts[1]), 100u);
    EXPECT_EQ(counts[3], counts[1]);
    // The two received parts must add up to the total in the summary, so no frame is counted twice
    // or left without a sender.
    EXPECT_EQ(std::stoull(counts[3]) + std::stoull(counts[4]), received);
    const uint64_t load = summaryNumber(result.out, "bus load");
    EXPECT_GE(load, 10u);
    EXPECT_LE(load, 60u);
    EXPECT_NE(result.out.find("board            serial QX100000000, hardware type VM2CH, versions 1.02 1.03 1.00 1.01"),
              std::string::npos);
}

TEST(ToolBadInput, OneLineNamingTheProblemAndAnExitStatus) {
    // Status 2 is for a command line that is wrong in itself, 1 for a good one whose work failed.
    // The cases with status 2 run without --emulator, so the tool must complain before it looks
    // for a driver library, or the result would depend on the machine. A nullopt value removes the
    // variable from the child's environment.
    const struct {
        std::vector<std::string> arguments;
        Environment environment;
        int exitStatus;
        const char* message;
    } cases[] = {
        {{"frobnicate"}, {}, 2, "unknown subcommand 'frobnicate'"},
        {{"--frobnicate"}, {}, 2, "unknown subcommand '--frobnicate'"},
        {{"dump", "0:2"}, {}, 2, "bad DEV:CH '0:2': channel must be 0 or 1"},
        {{"busload", "16:0"}, {}, 2, "bad DEV:CH '16:0': device must be 0..15"},
        {{"errors"}, {}, 2, "missing DEV:CH"},
        {{"dump", "0:1", "0:1"}, {}, 2, "channel 0:1 given twice"},
        {{"send", "0:0"}, {}, 2, "missing FRAME"},
        {{"send", "0:0", "123#GG"}, {}, 2, "bad frame '123#GG'"},
        {{"send", "0:0", "1234#00"}, {}, 2, "bad frame '1234#00': identifier must be 3 (standard) or 8 (extended)"},
        {{"send", "0:0", "800#00"}, {}, 2, "bad frame '800#00': standard identifier above 7FF"},
        {{"send", "0:0", "123#R9"}, {}, 2, "bad frame '123#R9'"},
        {{"send", "0:0", "123#00", "--send-type", "9"}, {}, 2, "bad send type '9'"},
        {{"send", "0:0", "123#00", "--count", "0"}, {}, 2, "bad count '0'"},
        {{"dump", "0:1", "--bitrate", "300k"}, {}, 2, "bad bit rate '300k'"},
        {{"busload", "0:1", "-b", "0x100:0x1C"}, {}, 2, "bad bit rate '0x100:0x1C'"},
        {{"dump", "0:1", "--bogus"}, {}, 2, "unknown option '--bogus'"},
        {{"dump", "0:1", "-n"}, {}, 2, "option '-n' needs a value"},
        {{"list", "0:1"}, {}, 2, "unexpected argument '0:1'"},
        {{"--emulator", "dump", "3:0"}, {}, 1, "adapter 3 did not open: status 0x0600 (open failed, not open)"},
        {{"--emulator", "send", "1:0", "123#00"},
         {{"VELMORA_EMULATOR", "adapters=2; 1.answer=never"}},
         1,
         "adapter 1 did not open: status 0x0400 (not open)"},
        {{"--emulator", "busload", "0:0"}, {{"VELMORA_EMULATOR", "0.presence=0x01"}}, 1, "reports no second channel"},
        {{"--emulator", "dump", "0:1", "-l", "/nonexistent/directory/x.log"},
         {},
         1,
         "cannot write log file '/nonexistent/directory/x.log'"},
        {{"--emulator", "list"},
         {{"VELMORA_EMULATOR_LIBRARY", "/nonexistent/libCHUSBDLL64.so"}},
         1,
         "cannot load /nonexistent/libCHUSBDLL64.so"},
        {{"list"},
         {{"LD_LIBRARY_PATH", std::nullopt}},
         1,
         "cannot load the adapters' USB driver library libCHUSBDLL64.so, which libVelmora64.so needs"},
        {{"help", "frobnicate"}, {}, 2, "unknown subcommand 'frobnicate'"},
        {{"dump", "velmora0.2"}, {}, 2, "bad DEV:CH 'velmora0.2': channel must be 0 or 1"},
        {{"dump", "0:1", "-f", "123"}, {}, 2, "bad filter '123': expected ID:MASK"},
        {{"dump", "0:1", "--acceptance", "1"}, {}, 2, "bad acceptance pair '1'"},
        {{"dump", "0:1", "-b", "500001"}, {}, 2, "bad bit rate '500001'"},
        {{"demo", "now"}, {}, 2, "unexpected argument 'now'"},
        {{"gen", "0:0", "-L", "9"}, {}, 2, "bad length '9'"},
        {{"gen", "0:0", "-I", "800"}, {}, 2, "identifier above 7FF: add -e"},
        {{"gen", "0:0", "-D", "123"}, {}, 2, "bad data '123'"},
        {{"replay"}, {}, 2, "missing FILE"},
        {{"replay", "/nonexistent/bus.log"}, {}, 1, "cannot read '/nonexistent/bus.log'"},
        {{"replay", "/dev/null", "0:0"}, {}, 2, "bad mapping '0:0'"},
        {{"replay", "/dev/null"}, {}, 1, "no frame of /dev/null goes to a channel"},
        {{"sniff", "0:1", "-r", "10"}, {}, 2, "bad refresh '10'"},
        {{"dump", "0:1", "-t", "x"}, {}, 2, "bad timestamp style 'x'"},
        {{"dump", "0:1", "-t", "A", "--adapter-clock"}, {}, 2, "-t A shows a date"},
        {{"dump", "0:1", "-T", "0"}, {}, 2, "bad timeout '0'"},
    };
    for (const auto& c : cases) {
        // Names the case in a failure message by its first two arguments. front() needs at least
        // one, so a run without arguments cannot be added to this table; the help test has it.
        SCOPED_TRACE(c.arguments.front() + (c.arguments.size() > 1 ? " " + c.arguments[1] : ""));
        expectOneLineError(runTool(c.arguments, c.environment), c.exitStatus, c.message);
    }
}

}  // namespace
}  // namespace velmora::tool::test
