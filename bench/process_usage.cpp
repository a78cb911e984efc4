// SPDX-License-Identifier: MIT
// CPU time and peak memory of this process, its threads and child commands.
#include "process_usage.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

namespace velmora::bench {

namespace {
double seconds(const rusage& usage) {
    // For example, 1 s and 250000 us give 1.25.
    const auto toSeconds = [](const timeval& time) { return time.tv_sec + time.tv_usec * 1e-6; };
    return toSeconds(usage.ru_utime) + toSeconds(usage.ru_stime);
}
// A process's main thread's voluntary context switches, from /proc.
uint64_t voluntarySwitches(pid_t process) {
    // On Linux the main thread's task id equals the process id, hence the same number twice in the
    // path.
    std::ifstream status("/proc/" + std::to_string(process) + "/task/" + std::to_string(process) + "/status");
    const std::string key = "voluntary_ctxt_switches:";
    // The key has to match at the start of the line, because the nonvoluntary_ctxt_switches line
    // contains the same text further in. A process that is gone gives no lines and so 0.
    for (std::string line; std::getline(status, line);)
        if (line.rfind(key, 0) == 0) return std::stoull(line.substr(key.size()));
    return 0;
}

}  // namespace

double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return seconds(usage);
}

double threadCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return seconds(usage);
}

uint64_t threadWaits() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return static_cast<uint64_t>(usage.ru_nvcsw);
}

double threadCpuSeconds(std::thread& thread) {
    clockid_t clock;
    // The thread must not have been joined yet, since its handle is needed to find its clock. A
    // failed lookup reads as 0 seconds.
    if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0) return 0;
    timespec now{};
    clock_gettime(clock, &now);
    return now.tv_sec + now.tv_nsec * 1e-9;
}

TimedCommand runFor(const std::vector<std::string>& argv, double runSeconds, double settleSeconds) {
    using Clock = std::chrono::steady_clock;
    const auto after = [](Clock::time_point from, double seconds) {
        return from + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    };
    std::vector<char*> arguments;
    // The pointers borrow argv's strings, which outlive the fork. The cast is needed for execv's
    // signature; execv does not change the text.
    for (const auto& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);
    const auto start = Clock::now();
    const pid_t child = fork();
    if (child < 0) return {};
    if (child == 0) {
        execv(arguments[0], arguments.data());
        // Reached when execv fails. _exit skips the exit handlers and stdio flush, which would
        // otherwise write the parent's buffered output a second time.
        _exit(127);
    }
    clockid_t childCpu{};
    const bool cpuClock = clock_getcpuclockid(child, &childCpu) == 0;
    const auto cpuOfChild = [&] {
        timespec now{};
        if (!cpuClock || clock_gettime(childCpu, &now) != 0) return 0.0;
        return now.tv_sec + now.tv_nsec * 1e-9;
    };
    const auto settleAt = after(start, settleSeconds);
    const auto stopAt = after(start, runSeconds);
    timespec pause{0, 10'000'000};
    int status = 0;
    bool ended = false;
    bool settled = false;
    double settledCpu = 0;
    uint64_t settledWaits = 0;
    Clock::time_point settledAt{};
    while (Clock::now() < stopAt) {
        // This call also reaps the child, so its id must not be signalled or waited for
        // afterwards; ended guards that. In this case usage stays zero and cpuSeconds is 0.
        if (waitpid(child, &status, WNOHANG) == child) {
            ended = true;
            break;
        }
        if (!settled && Clock::now() >= settleAt) {
            settled = true;
            // The loop wakes about every 10 ms, so the settle point is passed a little late.
            // Taking the actual time keeps the CPU and wall spans equal.
            settledAt = Clock::now();
            settledCpu = cpuOfChild();
            settledWaits = voluntarySwitches(child);
        }
        nanosleep(&pause, nullptr);
    }
    rusage usage{};
    TimedCommand result{};
    if (!ended) {
        // Sampled before the interrupt, because the child's clock and /proc entry vanish once it
        // is reaped. The settled values mean something only if the settle point was reached, which
        // ran requires.
        result.settledCpuSeconds = cpuOfChild() - settledCpu;
        result.settledWallSeconds = std::chrono::duration<double>(Clock::now() - settledAt).count();
        result.settledMainThreadWaits = voluntarySwitches(child) - settledWaits;
        kill(child, SIGINT);
        // wait4 gives the usage of this one child, where RUSAGE_CHILDREN would add up all children
        // waited for so far.
        wait4(child, &status, 0, &usage);
    }
    result.wallSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    result.ran = settled && !ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    result.cpuSeconds = seconds(usage);
    return result;
}

CommandUsage runCommand(const std::string& command) {
    const int status = std::system(command.c_str());
    rusage usage{};
    // ru_maxrss is a maximum over the children waited for, in KiB on Linux: a small command run
    // after a larger one still reports the larger one's peak.
    getrusage(RUSAGE_CHILDREN, &usage);
    return {status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0, static_cast<uint64_t>(usage.ru_maxrss)};
}

}  // namespace velmora::bench
