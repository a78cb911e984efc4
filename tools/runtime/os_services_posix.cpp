// SPDX-License-Identifier: MIT
// The tool's OS layer on Linux and other POSIX systems.
#include "runtime/os_services.h"

#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>

namespace velmora::tool::os {

namespace {

volatile sig_atomic_t gStopRequested = 0;

// The signals a user (or a closing terminal, or a service manager) sends to
// end a command. The first asks the tool to stop, so that it closes the
// adapter; the second ends the process at once, for a tool stuck in a driver
// call that never returns.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void requestStop(int) {
    if (gStopRequested != 0) _exit(kExitAtSecondStop);
    gStopRequested = 1;
}

// A reader that closed the pipe ends the command like Ctrl-C, but the next
// write's SIGPIPE is no second request.
void readerGone(int) { gStopRequested = 1; }

}  // namespace

void* loadLibrary(const std::string& file, bool exportSymbols, std::string& error) {
    void* library = dlopen(file.c_str(), RTLD_NOW | (exportSymbols ? RTLD_GLOBAL : RTLD_LOCAL));
    if (library == nullptr) {
        const char* message = dlerror();
        error = message ? message : "unknown loader error";
    }
    return library;
}

void* findSymbol(void* library, const char* name) { return dlsym(library, name); }

std::string executableDirectory() {
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return ".";
    const std::string file(path, static_cast<size_t>(length));
    const size_t slash = file.rfind('/');
    return slash == std::string::npos ? "." : file.substr(0, slash);
}

namespace {

// In lib/ beside the bin/ that holds the tool.
std::string besideTool(const char* file) {
    return (std::filesystem::path(executableDirectory()) / ".." / "lib" / file).lexically_normal().string();
}

}  // namespace

const char* libraryFileName() { return "libVelmora64.so"; }

const char* driverFileName() { return "libCHUSBDLL64.so"; }

std::string bundledLibraryFile() { return besideTool("libVelmora64.so"); }

// An installed tree keeps it in lib/velmora/emulator, the build tree in lib/.
std::string bundledEmulatorFile() {
    const std::string installed = besideTool("velmora/emulator/libCHUSBDLL64.so");
    std::error_code ignored;
    return std::filesystem::exists(installed, ignored) ? installed : besideTool("libCHUSBDLL64.so");
}

std::optional<std::string> environmentVariable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

void catchStopSignals() {
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = requestStop;
    for (const int signal : kStopSignals) sigaction(signal, &action, nullptr);
    action.sa_handler = readerGone;
    sigaction(SIGPIPE, &action, nullptr);
}

bool stopRequested() { return gStopRequested != 0; }

long readSome(std::FILE* file, char* buffer, size_t size) { return long(read(fileno(file), buffer, size)); }

bool isTerminal(std::FILE* stream) { return isatty(fileno(stream)) == 1; }

std::tm localTime(int64_t seconds) {
    const time_t time = static_cast<time_t>(seconds);
    std::tm local{};
    localtime_r(&time, &local);
    return local;
}

}  // namespace velmora::tool::os
