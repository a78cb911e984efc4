// SPDX-License-Identifier: MIT
#include "process_usage.h"

#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdlib>

namespace velmora::bench {

namespace {
double seconds(const rusage& usage) {
    const auto toSeconds = [](const timeval& time) { return time.tv_sec + time.tv_usec * 1e-6; };
    return toSeconds(usage.ru_utime) + toSeconds(usage.ru_stime);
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

CommandUsage runCommand(const std::string& command) {
    const int status = std::system(command.c_str());
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return {status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0, static_cast<uint64_t>(usage.ru_maxrss)};
}

}  // namespace velmora::bench
