// SPDX-License-Identifier: MIT
// What the emulator asks of the operating system about processes: hooks
// around fork(), stopping itself, its id and user, and whether another
// process is stopped (process_posix.cpp, process_windows.cpp).
#pragma once

#include <cstdint>
#include <string>

namespace vemu::process {

// Calls prepare before every fork() of this process, then parent in the
// parent and child in the child.
void atFork(void (*prepare)(), void (*parent)(), void (*child)());
// Stops the whole process as Ctrl-Z does, until it is continued; false
// where a process cannot stop itself so.
bool stopSelf();
bool canStopSelf();
uint32_t id();
// Names the user running the process, for the default shared world's name.
std::string userTag();
// True when the process exists and is stopped (by a signal or a tracer).
bool stopped(uint32_t processId);

}  // namespace vemu::process
