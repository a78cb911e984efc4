// SPDX-License-Identifier: MIT
// The POSIX side of the emulator's process services: pthread_atfork,
// SIGSTOP, the effective user id, and a process's state from /proc.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "process.h"

namespace vemu::process {

void atFork(void (*prepare)(), void (*parent)(), void (*child)()) { pthread_atfork(prepare, parent, child); }

bool stopSelf() { return raise(SIGSTOP) == 0; }

bool canStopSelf() { return true; }

uint32_t id() { return uint32_t(getpid()); }

std::string userTag() { return std::to_string(geteuid()); }

bool stopped(uint32_t processId) {
    // /proc/PID/stat: "PID (COMMAND) STATE ...", the command in parentheses
    // may hold any character, so the state follows the last ')'.
    const std::string path = "/proc/" + std::to_string(processId) + "/stat";
    FILE* file = std::fopen(path.c_str(), "re");
    if (!file) return false;
    char text[512];
    const size_t length = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    text[length] = '\0';
    const std::string line(text, length);
    const size_t close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return false;
    const char state = line[close + 2];
    return state == 'T' || state == 't';
}

}  // namespace vemu::process
