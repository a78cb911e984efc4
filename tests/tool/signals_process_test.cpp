// SPDX-License-Identifier: MIT
// The tool's process against the signals of the world it runs in: every stop
// signal closes the adapter properly, a second one ends a command stuck in a
// hung driver call at once, and a reader that leaves the pipe is no error.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <regex>
#include <string>
#include <thread>

#include "shared_world.h"
#include "tool_checks.h"
#include "tool_process.h"

namespace velmora::tool::test {
namespace {

using namespace std::chrono_literals;

// Ctrl-C, a termination request, the terminal closing and Ctrl-\ all end a
// dump through its own exit: every line whole, the shutdown command sent to
// the adapter and its link closed, so that a real adapter's channels leave
// the bus instead of acknowledging frames for nobody.
TEST(ToolSignals, EveryStopSignalShutsTheAdapterDown) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(strsignal(signal));
        SharedWorld world(kPeerTraffic);
        ChildProcess dump(toolPath(), {"--emulator", "dump", "0:1", "-L"}, {{"VELMORA_EMULATOR", world.joinText()}});
        ASSERT_TRUE(SharedWorld::waitUntil([&] { return lines(dump.outputSoFar()).size() >= 3; }));
        dump.sendSignal(signal);
        const ProcessResult result = dump.wait(30s);
        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(result.exitStatus, 0) << result.err;
        EXPECT_EQ(result.err, "");
        ASSERT_FALSE(result.out.empty());
        EXPECT_EQ(result.out.back(), '\n');
        expectPeerSequence(parseLog(result.out));
        const std::vector<uint32_t> commands = world.commandsWritten(0);
        ASSERT_FALSE(commands.empty());
        EXPECT_EQ(commands.back(), kShutdownCommand);
        EXPECT_TRUE(world.closedAfterLastCommand(0));
    }
}

// A driver write that never returns keeps the first stop request from being
// carried out; the second ends the process at once with 130, as shells
// report Ctrl-C. The dump hangs in its open's identity query, the send in a
// frame packet once it is under way: writes that hang until aborted.
TEST(ToolSignals, ASecondStopEndsACommandHungInTheDriver) {
    const struct {
        const char* name;
        const char* configuration;
        std::vector<std::string> arguments;
        uint64_t writesBeforeTheHang;  // 0: hung from the start
        int firstSignal;
        int secondSignal;
    } cases[] = {
        {"dump opening", "0.hang_writes=always", {"--emulator", "dump", "0:1"}, 0, SIGINT, SIGINT},
        {"send sending", kPeerTraffic, {"--emulator", "send", "0:0", "123#11", "-n", "1000000"}, 20, SIGTERM, SIGINT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SharedWorld world(c.configuration);
        ChildProcess tool(toolPath(), c.arguments, {{"VELMORA_EMULATOR", world.joinText()}});
        if (c.writesBeforeTheHang != 0) {
            ASSERT_TRUE(SharedWorld::waitUntil([&] { return world.adapter(0).writes >= c.writesBeforeTheHang; }));
            vemu_hang_writes(0, VEMU_ALWAYS);
        }
        ASSERT_TRUE(SharedWorld::waitUntil([&] { return world.adapter(0).hung_writes != 0; }));
        tool.sendSignal(c.firstSignal);
        std::this_thread::sleep_for(300ms);
        EXPECT_NE(world.adapter(0).hung_writes, 0u) << "the write ended after the first stop";
        const auto signalled = std::chrono::steady_clock::now();
        tool.sendSignal(c.secondSignal);
        const ProcessResult result = tool.wait(15s);
        EXPECT_LT(std::chrono::steady_clock::now() - signalled, 2s);
        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(result.exitStatus, 130) << result.err;
    }
}

// A reader that takes what it wants and closes the pipe (head) ends the dump
// like Ctrl-C: exit 0 and nothing on stderr, so that a pipeline under
// pipefail succeeds.
TEST(ToolSignals, AReaderThatLeavesThePipeIsNoError) {
    for (const char* format : {"-L", "-tz"}) {
        const ProcessResult result = runShell(std::string("set -o pipefail; \"$VELMORA\" --emulator dump 0:1 ") +
                                                  format + " | head -n 2; echo \"status $?\" >&2",
                                              {{"VELMORA_EMULATOR", kPeerTraffic}}, 60s, "/bin/bash");
        EXPECT_EQ(result.exitStatus, 0) << result.err;
        EXPECT_EQ(result.err, "status 0\n") << format;
        EXPECT_EQ(lines(result.out).size(), 2u) << result.out;
    }
}

// The help says what a second Ctrl-C does.
TEST(ToolSignals, TheHelpSaysWhatASecondCtrlCDoes) {
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{"--help"}, {"dump", "--help"}}) {
        const ProcessResult help = runTool(arguments);
        EXPECT_EQ(help.exitStatus, 0);
        EXPECT_TRUE(std::regex_search(
            help.out, std::regex(R"(second (Ctrl-C|one) ends the tool\s+at once\s+with exit status 130)")))
            << help.out;
    }
}

}  // namespace
}  // namespace velmora::tool::test
