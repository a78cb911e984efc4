// SPDX-License-Identifier: MIT
// The velmora tool in shared worlds: a send into a world it cannot join
// says which and why in one line and fails, never sending into a world
// nobody listens to; and Ctrl-C ends a dump while a stopped member holds
// the world.
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>

#include "shared_world.h"
#include "shared_world_fixture.h"

namespace emutest {
namespace {

using namespace std::chrono_literals;

// Runs the command-line tool as a process of its own against shared worlds that a test has
// prepared, and judges it by exit status, signal and written text. Tool forks and executes the
// binary with both output streams sent to files under /tmp; its wait polls for the end and gathers
// a ToolResult, which the tests check. The other members of a world are Child processes. Flags,
// stops and polled state order the steps between processes: members have joined before a send
// starts, and the dump is on the bus before the holder stops.
std::string readAll(const std::string& path) {
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

struct ToolResult {
    int exitStatus = -1;  // -1 when ended by a signal or killed for taking too long
    // Stays 0 as well when wait killed the tool at its deadline, so 0 alone does not show a normal
    // exit; check exitStatus with it.
    int signal = 0;
    std::string out;
    std::string err;
};

// The tool as a process; VELMORA_EMULATOR as given (nullopt: unset).
class Tool {
public:
    // The words of prefix go before the tool's path, so that another program can start it. The
    // first word of the whole must be a path, as execv does not search PATH.
    Tool(const std::vector<std::string>& arguments, const std::optional<std::string>& emulatorConfig,
         const std::vector<std::string>& prefix = {}) {
        // The counter tells the Tools of one process apart and the process id tells processes
        // apart, so no two running Tools share their output files.
        static int counter = 0;
        const std::string base = "/tmp/vemu-tool-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
        outFile_ = base + ".out";
        errFile_ = base + ".err";
        pid_ = fork();
        if (pid_ == 0) {
            // Redirected before execv, which keeps open descriptors, so the tool's own output
            // lands in the files.
            freopen(outFile_.c_str(), "w", stdout);
            freopen(errFile_.c_str(), "w", stderr);
            if (emulatorConfig) {
                setenv("VELMORA_EMULATOR", emulatorConfig->c_str(), 1);
            } else {
                // Removes a value the test process itself may have inherited, which would
                // otherwise choose the tool's world.
                unsetenv("VELMORA_EMULATOR");
            }
            std::vector<std::string> command = prefix;
            command.push_back(VELMORA_TOOL_PATH);
            command.insert(command.end(), arguments.begin(), arguments.end());
            // The pointers lead into the strings of command, which must not change from here on.
            // The list ends with a null pointer, as execv requires.
            std::vector<char*> argv;
            for (std::string& word : command) argv.push_back(word.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // Reached only when execv failed. _exit skips the exit handlers copied from the test
            // process, and the failure shows as exit status 127.
            _exit(127);
        }
    }
    ~Tool() {
        // Once reaped, the process id may belong to another process, so it is signalled only while
        // the tool is still unreaped.
        if (!reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        unlink(outFile_.c_str());
        unlink(errFile_.c_str());
    }

    void signal(int number) { kill(pid_, number); }
    // Polls without blocking, so that a tool that hangs is killed at the deadline instead of
    // hanging the test. Call it once per Tool: it reaps the process, and a later waitpid would not
    // find it.
    ToolResult wait(Clock::duration allowed) {
        ToolResult result;
        int status = 0;
        const auto deadline = Clock::now() + allowed;
        while (waitpid(pid_, &status, WNOHANG) != pid_) {
            if (Clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                reaped_ = true;
                result.out = readAll(outFile_);
                result.err = readAll(errFile_) + "(killed: it took too long)";
                return result;
            }
            std::this_thread::sleep_for(2ms);
        }
        reaped_ = true;
        result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        result.out = readAll(outFile_);
        result.err = readAll(errFile_);
        return result;
    }
    std::string errorsSoFar() const { return readAll(errFile_); }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    std::string outFile_;
    std::string errFile_;
};

using WorldToolTest = SharedWorldTest;

// The text must be one line that starts with the world's name and holds the cause somewhere after.
// Searching backwards from position 0 can match only at the start, so a result of 0 means the line
// has that prefix.
void expectRefusedSend(const ToolResult& result, const std::string& world, const std::string& cause) {
    EXPECT_EQ(result.exitStatus, 1) << result.err;
    EXPECT_EQ(result.out, "");
    const std::vector<std::string> lines = linesOf(result.err);
    ASSERT_EQ(lines.size(), 1u) << result.err;
    EXPECT_EQ(lines[0].rfind("velmora emulator: cannot join shared world \"" + world + "\": ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(cause), std::string::npos) << lines[0];
}

const std::vector<std::string> kSend = {"--emulator", "send", "0:0", "123#DEADBEEF"};

TEST_F(WorldToolTest, ASendIntoAWorldItCannotJoinSaysWhyInOneLineAndFails) {
    struct Case {
        const char* what;
        int members;   // processes in the world before the send
        RunAs runAs;   // who they are
        bool corrupt;  // a count of the world broken meanwhile
        const char* cause;
    };
    const std::vector<Case> cases = {
        {"another user's world", 1, asUser(kOtherUser, kOtherUser), false, "it belongs to uid 47011"},
        {"a full world", 16, RunAs{}, false, "the world has its 16 processes already"},
        {"a corrupt world", 1, RunAs{}, true, "it is corrupt (bus count 5000)"},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.what);
        if (each.runAs.other && !canBecomeAnotherUser()) continue;
        std::vector<std::unique_ptr<Child>> members;
        std::vector<std::unique_ptr<Flag>> joined;
        for (int i = 0; i < each.members; ++i) {
            joined.push_back(std::make_unique<Flag>("member" + std::to_string(i)));
            // The Flag lives on the heap behind its unique_ptr, so this reference, which the
            // member's lambda uses, stays valid while the vector grows.
            const Flag& in = *joined.back();
            members.push_back(std::make_unique<Child>(
                [&] {
                    if (vemu_reset(text("adapters=2").c_str()) != 1) return false;
                    in.raise();
                    // Keeps the process, and with it its place in the world, until it is ended
                    // from outside.
                    pause();
                    return false;
                },
                each.runAs));
            members.back()->start();
        }
        // The send may start only when every member is in: with 15 of 16 joined the world would
        // still have room.
        for (const auto& in : joined) ASSERT_TRUE(in->await());
        if (each.corrupt) {
            const int fd = open(object().c_str(), O_RDWR);
            // MAP_SHARED makes the change below reach the object that the send will open; a
            // private mapping would alter a copy. The mapping outlives the close of its
            // descriptor.
            auto* region = static_cast<vemu::SharedRegion*>(
                mmap(nullptr, sizeof(vemu::SharedRegion), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
            close(fd);
            busCountOf(*region) = 5000;
            munmap(region, sizeof(vemu::SharedRegion));
        }
        Tool send(kSend, text("adapters=2"));
        expectRefusedSend(send.wait(30s), name_, each.cause);
        // The cases share one world name, so members and object go before the next case creates
        // the world afresh, perhaps under another owner.
        members.clear();
        shm_unlink(("/velmora-emulator-" + name_).c_str());
    }
}

TEST_F(WorldToolTest, ASendIntoASquattedDefaultWorldSaysWhyInOneLineAndFails) {
    if (!canBecomeAnotherUser()) GTEST_SKIP() << "needs root to act as another user";
    const std::string world = "velmora-" + std::to_string(geteuid());
    ToolResult result;
    const int status = inPrivateShm([&] {
        Child squatter(
            [&] {
                // O_EXCL makes sure that the squatter creates the object and so owns it. The
                // fchmod is needed because the umask trims the mode given to shm_open.
                const int fd = shm_open(("/velmora-emulator-" + world).c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
                return fd >= 0 && fchmod(fd, 0666) == 0;
            },
            asUser(kOtherUser, kOtherUser));
        squatter.start();
        // The object outlives its creator, so the squatter can be gone before the send starts.
        if (squatter.finish() != 0) return false;
        Tool send(kSend, std::nullopt);
        result = send.wait(30s);
        // Reported back through the exit status: the child's expectations
        // do not reach the test.
        const std::vector<std::string> lines = linesOf(result.err);
        return result.exitStatus == 1 && result.out.empty() && lines.size() == 1 &&
               lines[0] == "velmora emulator: cannot join shared world \"" + world +
                               "\": it belongs to uid 47011, not to this user (a world for several users is named "
                               "with ,mode=group)";
    });
    if (status == 77) GTEST_SKIP() << "no mount namespace for a /dev/shm of the test's own";
    EXPECT_EQ(status, 0);
}

TEST_F(WorldToolTest, CtrlCEndsADumpWhileAStoppedMemberHoldsTheWorld) {
    Child holder(stoppingHolder(text()));
    ASSERT_EQ(vemu_reset(text("adapters=2").c_str()), 1);
    Tool dump({"--emulator", "dump", "0:0"}, text());
    ASSERT_TRUE(eventually([] { return onBus(0); })) << dump.errorsSoFar();
    holder.start();
    ASSERT_TRUE(holder.waitStopped());
    std::this_thread::sleep_for(1500ms);  // past the second after which the dump says who holds the world
    const auto interrupted = Clock::now();
    dump.signal(SIGINT);
    const ToolResult result = dump.wait(30s);
    // The wait above allows far more than this bound, so a slow end is reported with its output
    // rather than cut short.
    EXPECT_LT(Clock::now() - interrupted, 3s) << "Ctrl-C did not end the dump at once";
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    const std::string stopped = "velmora emulator: shared world \"" + name_ + "\" is held by process " +
                                std::to_string(holder.pid()) +
                                ", which is stopped; reads wait for it, other calls give up";
    const std::vector<std::string> lines = linesOf(result.err);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), stopped), 1) << result.err;
    // Resumed only after the dump has ended, so the dump cannot owe its end to the world coming
    // free.
    holder.resume();
    EXPECT_EQ(holder.finish(), 0);
    // The dump's link is released once it is gone.
    EXPECT_TRUE(eventually([] { return CH375OpenDevice(0) != CH375_INVALID_HANDLE; }));
}

}  // namespace
}  // namespace emutest
