// SPDX-License-Identifier: MIT
// The Windows side of the emulator's process services: no fork, no stopping
// a process as a signal does; the process id, and the session's own
// namespace standing for the user.
#include "process.h"

extern "C" {
__declspec(dllimport) unsigned long __stdcall GetCurrentProcessId();
}

namespace vemu::process {

void atFork(void (*)(), void (*)(), void (*)()) {}

bool stopSelf() { return false; }

bool canStopSelf() { return false; }

uint32_t id() { return GetCurrentProcessId(); }

// Named objects live in the session's Local namespace, which is the user's.
std::string userTag() { return {}; }

bool stopped(uint32_t) { return false; }

}  // namespace vemu::process
