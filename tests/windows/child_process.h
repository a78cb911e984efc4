// SPDX-License-Identifier: MIT
// Runs a Windows program as a child process, its stdout and stderr going to
// files, and collects its exit code and output (line ends as "\n").
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmora::testing {

struct ChildResult {
    unsigned long exitCode = 0;
    bool timedOut = false;  // ended by the test after the time allowed
    std::string out;
    std::string err;
    std::chrono::duration<double> elapsed{};
};

// Environment changes for the child: a value sets a variable, nullopt
// removes it. VELMORA_EMULATOR is empty unless given, so that each child's
// emulator has a world of its own.
using ChildEnvironment = std::map<std::string, std::optional<std::string>>;

class ChildProcess {
public:
    // program and arguments are UTF-8; arguments are quoted as the C
    // runtime's command-line parser expects.
    ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                 const ChildEnvironment& environment);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    ChildResult wait(std::chrono::seconds allowed);

private:
    void* process_ = nullptr;
    std::string outFile_;
    std::string errFile_;
    std::chrono::steady_clock::time_point started_;
};

// The directory of the running test program (bin/, where velmora.exe is).
std::string programDirectory();
// A fresh directory of the test's own under the system's temporary folder.
std::string scratchDirectory();
bool copyFile(const std::string& from, const std::string& to);
bool makeDirectory(const std::string& path);
std::string readText(const std::string& path);
std::vector<std::string> textLines(const std::string& text);

}  // namespace velmora::testing
