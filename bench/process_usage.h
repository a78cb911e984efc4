// SPDX-License-Identifier: MIT
// What the benchmarks measure of the operating system: CPU time and peak
// memory. The only benchmark file that talks to the OS.
#pragma once

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace velmora::bench {

// CPU time (user + system) of the whole process and of the calling thread.
double processCpuSeconds();
double threadCpuSeconds();
// CPU time of another running thread.
double threadCpuSeconds(std::thread& thread);
// How often the calling thread has given up the CPU to wait (each such wait
// ends in a wake-up).
uint64_t threadWaits();

struct CommandUsage {
    bool exitedCleanly;   // ran and returned 0
    uint64_t peakRssKiB;  // largest resident set of any child so far
};
// Runs a shell command to its end.
CommandUsage runCommand(const std::string& command);

struct TimedCommand {
    bool ran;           // started and ended by the interrupt, exit code 0
    double cpuSeconds;  // CPU of the command's process, start-up included
    double wallSeconds;
    // From settleSeconds after the start up to the interrupt: the process's
    // CPU, the time, and how often its main thread gave up the CPU to wait.
    double settledCpuSeconds;
    double settledWallSeconds;
    uint64_t settledMainThreadWaits;
};
// Runs a program for the given time, then interrupts it as Ctrl-C would.
TimedCommand runFor(const std::vector<std::string>& argv, double seconds, double settleSeconds);

}  // namespace velmora::bench
