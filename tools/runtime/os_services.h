// SPDX-License-Identifier: MIT
// Everything the tool asks of the operating system: loading libraries at run
// time, where its own copies of the library and the emulator are, the
// environment, the stop signals and terminal checks. os_services_posix.cpp and
// os_services_windows.cpp each implement all of it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>

namespace velmora::tool::os {

// 128 + SIGINT, as shells report a command ended by Ctrl-C.
constexpr int kExitAtSecondStop = 130;

// Loads a shared library for the rest of the process (it is never
// unloaded). exportSymbols makes its symbols satisfy libraries loaded later
// (on Windows a loaded DLL satisfies later imports of its name anyway).
// File names are UTF-8. On failure returns nullptr and sets error to the
// loader's message.
void* loadLibrary(const std::string& file, bool exportSymbols, std::string& error);
void* findSymbol(void* library, const char* name);

// The directory that holds the running executable.
std::string executableDirectory();

// The library's file name, as the system's library search looks for it.
const char* libraryFileName();
// The adapters' USB driver library, which the library imports.
const char* driverFileName();
// The tool's own copy of the library: lib/ beside the tool's bin/ on POSIX,
// beside velmora.exe on Windows.
std::string bundledLibraryFile();
// The emulator --emulator loads, in a folder of its own so that it never
// shadows the vendor's driver for an application: on POSIX
// lib/velmora/emulator/libCHUSBDLL64.so beside bin/ (lib/ itself in the build tree),
// on Windows emulator\CHUSBDLL64.dll beside velmora.exe.
std::string bundledEmulatorFile();

// The value of an environment variable, or nothing when it is not set.
std::optional<std::string> environmentVariable(const char* name);

// From now on Ctrl-C (SIGINT), SIGTERM, SIGHUP (the terminal closed), SIGQUIT
// and a reader that closed the pipe on stdout (SIGPIPE), or on Windows Ctrl-C,
// Ctrl-Break and closing the console, only ask the tool to stop, so that it
// closes the adapter. A second request (not a second SIGPIPE) ends the
// process at once with exit status kExitAtSecondStop, whatever it waits for.
void catchStopSignals();
bool stopRequested();

// Reads up to size bytes of an open file or pipe as they come, past the
// stream's own buffer (which must not be used on it): the count, 0 at the
// end, -1 with errno set (EINTR when a stop signal ended the wait).
long readSome(std::FILE* file, char* buffer, size_t size);

// True for a terminal or console window, false for a file, pipe or NUL.
bool isTerminal(std::FILE* stream);

// Seconds since the epoch as the local date and time.
std::tm localTime(int64_t seconds);

}  // namespace velmora::tool::os
