// SPDX-License-Identifier: MIT
// Everything the tool asks of the operating system: loading libraries at run
// time, finding its own directory, the environment, the stop signals and
// terminal checks.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

namespace velmora::tool::os {

// Loads a shared library for the rest of the process (it is never
// unloaded). exportSymbols makes its symbols satisfy libraries loaded later.
// On failure returns nullptr and sets error to the loader's message.
void* loadLibrary(const std::string& file, bool exportSymbols, std::string& error);
void* findSymbol(void* library, const char* name);

// The directory that holds the running executable.
std::string executableDirectory();

// The value of an environment variable, or nothing when it is not set.
std::optional<std::string> environmentVariable(const char* name);

// From now on Ctrl-C (SIGINT), SIGTERM and a reader that closed the pipe on
// stdout (SIGPIPE) only ask the tool to stop, so that it closes the adapter.
void catchStopSignals();
bool stopRequested();

bool isTerminal(std::FILE* stream);

}  // namespace velmora::tool::os
