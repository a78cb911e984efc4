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
    const auto toSeconds = [](const timeval& time) { return time.tv_sec + time.tv_usec * 1e-6; };
    return toSeconds(usage.ru_utime) + toSeconds(usage.ru_stime);
}
// A process's main thread's voluntary context switches, from /proc.
uint64_t voluntarySwitches(pid_t process) {
    std::ifstream status("/proc/" + std::to_string(process) + "/task/" + std::to_string(process) + "/status");
    const std::string key = "voluntary_ctxt_switches:";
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
    if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0) return 0;
    timespec now{};
    clock_gettime(clock, &now);
    return now.tv_sec + now.tv_nsec * 1e-9;
}

TimedCommand runFor(const std::vector<std::string>& argv, double runSeconds) {
    std::vector<char*> arguments;
    for (const auto& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child < 0) return {false, 0, 0, 0};
    if (child == 0) {
        execv(arguments[0], arguments.data());
        _exit(127);
    }
    const auto stopAt = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                    std::chrono::duration<double>(runSeconds));
    timespec pause{0, 10'000'000};
    int status = 0;
    bool ended = false;
    while (std::chrono::steady_clock::now() < stopAt)
        if (waitpid(child, &status, WNOHANG) == child) {
            ended = true;
            break;
        } else {
            nanosleep(&pause, nullptr);
        }
    rusage usage{};
    const uint64_t mainThreadWaits = ended ? 0 : voluntarySwitches(child);
    if (!ended) {
        kill(child, SIGINT);
        wait4(child, &status, 0, &usage);
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const bool interrupted = !ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return {interrupted, seconds(usage), wall, mainThreadWaits};
}

CommandUsage runCommand(const std::string& command) {
    const int status = std::system(command.c_str());
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return {status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0, static_cast<uint64_t>(usage.ru_maxrss)};
}

}  // namespace velmora::bench
