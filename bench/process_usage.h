// SPDX-License-Identifier: MIT
// What the benchmarks measure of the operating system: CPU time and peak
// memory. The only benchmark file that talks to the OS.
#pragma once

#include <cstdint>
#include <string>

namespace velmora::bench {

// CPU time (user + system) of the whole process and of the calling thread.
double processCpuSeconds();
double threadCpuSeconds();

struct CommandUsage {
    bool exitedCleanly;   // ran and returned 0
    uint64_t peakRssKiB;  // largest resident set of any child so far
};
// Runs a shell command to its end.
CommandUsage runCommand(const std::string& command);

}  // namespace velmora::bench
