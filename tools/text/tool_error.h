// SPDX-License-Identifier: MIT
// The one kind of failure the tool reports: a one-line message for the user
// and the exit status that goes with it.
#pragma once

#include <stdexcept>
#include <string>
#include <system_error>

namespace velmora::tool {

constexpr int kExitFailure = 1;  // the command was understood but did not work
constexpr int kExitUsage = 2;    // the command line was wrong

class ToolError : public std::runtime_error {
public:
    ToolError(int exitStatus, const std::string& message) : std::runtime_error(message), exitStatus_(exitStatus) {}
    int exitStatus() const { return exitStatus_; }

private:
    int exitStatus_;
};

inline ToolError usageError(const std::string& message) { return ToolError(kExitUsage, message); }
inline ToolError failure(const std::string& message) { return ToolError(kExitFailure, message); }
// A failure whose one line was said already, by the library or the emulator.
inline ToolError reportedFailure() { return ToolError(kExitFailure, std::string()); }
// The system's words for an errno value, as strerror gives them, but safe
// while other threads ask too.
inline std::string errnoText(int error) { return std::generic_category().message(error); }

}  // namespace velmora::tool
