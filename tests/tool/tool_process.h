// SPDX-License-Identifier: MIT
// Runs the velmora tool (or another program) as a child process with its
// own environment, and collects its exit status and output.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmora::tool::test {

struct ProcessResult {
    int exitStatus = -1;    // -1 when it did not exit by itself
    int signal = 0;         // the signal that ended it, if one did
    bool timedOut = false;  // killed after the time allowed
    std::string out;
    std::string err;
    std::chrono::duration<double> elapsed{};
    uint64_t peakRssKiB = 0;  // the largest resident set the child had
};

// Environment changes for the child: a value sets a variable, nullopt
// removes it. VELMORA_EMULATOR is set empty unless given, so that the
// caller's environment cannot change a test and the tool keeps a world of
// its own instead of joining the default shared one.
using Environment = std::map<std::string, std::optional<std::string>>;

// Where the child's stdout goes: a file the test reads back, or a terminal
// (a pseudo-terminal in raw mode, for what a program shows only there).
enum class Stdout { kFile, kTerminal };

class ChildProcess {
public:
    ChildProcess(const std::string& program, const std::vector<std::string>& arguments, const Environment& environment,
                 Stdout out = Stdout::kFile);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // What the child has written to stdout and stderr so far.
    std::string outputSoFar();
    std::string errorsSoFar() const;
    void sendSignal(int signal);
    // Waits for the child to end; kills it once the time allowed is over.
    ProcessResult wait(std::chrono::seconds allowed);

private:
    void drainTerminal();

    pid_t pid_ = -1;
    int terminal_ = -1;  // the pseudo-terminal's master side, for Stdout::kTerminal
    std::string terminalOutput_;
    std::string outFile_;
    std::string errFile_;
    std::chrono::steady_clock::time_point started_;
};

// The tool built with these tests.
std::string toolPath();

ProcessResult runTool(const std::vector<std::string>& arguments, const Environment& environment = {},
                      std::chrono::seconds allowed = std::chrono::seconds(60));
ProcessResult runProgram(const std::string& program, const std::vector<std::string>& arguments,
                         std::chrono::seconds allowed = std::chrono::seconds(60));

// A file in a fresh directory of the test's own, removed with the process.
std::string temporaryFile(const std::string& name);
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text);
std::vector<std::string> lines(const std::string& text);

}  // namespace velmora::tool::test
