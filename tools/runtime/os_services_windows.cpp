// SPDX-License-Identifier: MIT
// The tool's OS layer on Windows: the loader, the module's own path, the
// environment and the console, all through the wide-character calls with
// UTF-8 strings on the tool's side.
#include <io.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>

#include "runtime/os_services.h"

// The few kernel32 calls the tool makes, declared here as the system
// documents them.
extern "C" {
using WinBool = int;
using WinDword = unsigned long;
using CtrlHandler = WinBool(__stdcall*)(WinDword);

__declspec(dllimport) void* __stdcall LoadLibraryExW(const wchar_t* file, void* reserved, WinDword flags);
__declspec(dllimport) void* __stdcall GetProcAddress(void* module, const char* name);
__declspec(dllimport) WinDword __stdcall GetModuleFileNameW(void* module, wchar_t* buffer, WinDword size);
__declspec(dllimport) WinDword __stdcall GetEnvironmentVariableW(const wchar_t* name, wchar_t* buffer, WinDword size);
__declspec(dllimport) WinBool __stdcall SetConsoleCtrlHandler(CtrlHandler handler, WinBool add);
__declspec(dllimport) WinBool __stdcall GetConsoleMode(void* console, WinDword* mode);
__declspec(dllimport) WinBool __stdcall SetConsoleOutputCP(unsigned codePage);
__declspec(dllimport) unsigned __stdcall GetConsoleOutputCP();
__declspec(dllimport) WinDword __stdcall GetLastError();
__declspec(dllimport) void* __stdcall GetCurrentProcess();
__declspec(dllimport) WinBool __stdcall TerminateProcess(void* process, unsigned exitCode);
__declspec(dllimport) WinDword
    __stdcall FormatMessageW(WinDword flags, const void* source, WinDword message, WinDword language, wchar_t* buffer,
                             WinDword size, void* arguments);
__declspec(dllimport) int __stdcall MultiByteToWideChar(unsigned codePage, WinDword flags, const char* text, int length,
                                                        wchar_t* wide, int wideLength);
__declspec(dllimport) int __stdcall WideCharToMultiByte(unsigned codePage, WinDword flags, const wchar_t* wide,
                                                        int wideLength, char* text, int length, const char* defaultChar,
                                                        int* usedDefault);
}

namespace velmora::tool::os {

namespace {

constexpr unsigned kCodePageUtf8 = 65001;
// Dependencies of a DLL loaded by path are looked for in its own folder first.
constexpr WinDword kLoadWithAlteredSearchPath = 0x00000008;
constexpr WinDword kFormatMessageFromSystem = 0x00001000;
constexpr WinDword kFormatMessageIgnoreInserts = 0x00000200;
constexpr WinDword kErrorInsufficientBuffer = 122;
constexpr WinDword kErrorEnvironmentVariableNotFound = 203;
constexpr WinDword kCtrlCEvent = 0;
constexpr WinDword kCtrlBreakEvent = 1;
constexpr WinDword kCtrlCloseEvent = 2;

std::atomic<bool> gStopRequested{false};

std::wstring widen(const std::string& text) {
    if (text.empty()) return {};
    const int length = MultiByteToWideChar(kCodePageUtf8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(kCodePageUtf8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
    return wide;
}

std::string narrow(const wchar_t* wide, size_t size) {
    if (size == 0) return {};
    const int wideLength = static_cast<int>(size);
    const int length = WideCharToMultiByte(kCodePageUtf8, 0, wide, wideLength, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<size_t>(length), '\0');
    WideCharToMultiByte(kCodePageUtf8, 0, wide, wideLength, text.data(), length, nullptr, nullptr);
    return text;
}

std::string systemMessage(WinDword code) {
    wchar_t buffer[512];
    WinDword length = FormatMessageW(kFormatMessageFromSystem | kFormatMessageIgnoreInserts, nullptr, code, 0, buffer,
                                     sizeof buffer / sizeof buffer[0], nullptr);
    while (length > 0 && (buffer[length - 1] == L'\r' || buffer[length - 1] == L'\n' || buffer[length - 1] == L' '))
        --length;
    const std::string codeText = "error " + std::to_string(code);
    return length == 0 ? codeText : narrow(buffer, length) + " (" + codeText + ")";
}

// Runs on a thread of its own that the system starts for the event;
// returning true keeps the process alive so that the command closes the
// adapter. For closing the console the system ends the process soon after.
// A second event ends it at once: the command may be stuck in a driver call
// that never returns, and an ordinary exit would wait for that call.
WinBool __stdcall onConsoleEvent(WinDword event) {
    if (event != kCtrlCEvent && event != kCtrlBreakEvent && event != kCtrlCloseEvent) return 0;
    if (gStopRequested.exchange(true, std::memory_order_relaxed))
        TerminateProcess(GetCurrentProcess(), kExitAtSecondStop);
    return 1;
}

// Messages carry UTF-8 (file names); the console shows them as such while
// the tool runs. The code page belongs to the console, which outlives the
// tool: the one it had is put back at exit.
class ConsoleCodePage {
public:
    ConsoleCodePage() : previous_(GetConsoleOutputCP()) {
        if (previous_ != 0) SetConsoleOutputCP(kCodePageUtf8);
    }
    ~ConsoleCodePage() {
        if (previous_ != 0) SetConsoleOutputCP(previous_);
    }
    ConsoleCodePage(const ConsoleCodePage&) = delete;
    ConsoleCodePage& operator=(const ConsoleCodePage&) = delete;

private:
    unsigned previous_;  // 0: no console
};
const ConsoleCodePage gConsoleCodePage;

std::string besideTool(const char* file) { return executableDirectory() + "\\" + file; }

}  // namespace

void* loadLibrary(const std::string& file, bool, std::string& error) {
    // The altered search is defined for a full path only: C:\... or \\server\...
    const auto isSeparator = [](char c) { return c == '\\' || c == '/'; };
    const bool fullPath = (file.size() >= 3 && file[1] == ':' && isSeparator(file[2])) ||
                          (file.size() >= 2 && isSeparator(file[0]) && isSeparator(file[1]));
    void* library = LoadLibraryExW(widen(file).c_str(), nullptr, fullPath ? kLoadWithAlteredSearchPath : 0);
    if (library == nullptr) error = systemMessage(GetLastError());
    return library;
}

void* findSymbol(void* library, const char* name) { return GetProcAddress(library, name); }

std::string executableDirectory() {
    std::wstring path(260, L'\0');
    for (;;) {
        const WinDword length = GetModuleFileNameW(nullptr, path.data(), static_cast<WinDword>(path.size()));
        if (length == 0) return ".";
        if (length < path.size() || GetLastError() != kErrorInsufficientBuffer) {
            path.resize(length);
            break;
        }
        path.resize(path.size() * 2);
    }
    const size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? "." : narrow(path.data(), slash);
}

const char* libraryFileName() { return "Velmora64.dll"; }

const char* driverFileName() { return "CHUSBDLL64.dll"; }

std::string bundledLibraryFile() { return besideTool("Velmora64.dll"); }

std::string bundledEmulatorFile() { return besideTool("emulator\\CHUSBDLL64.dll"); }

std::optional<std::string> environmentVariable(const char* name) {
    const std::wstring wideName = widen(name);
    const WinDword size = GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
    if (size == 0) {
        if (GetLastError() == kErrorEnvironmentVariableNotFound) return std::nullopt;
        return std::string();
    }
    std::wstring value(size, L'\0');
    const WinDword length = GetEnvironmentVariableW(wideName.c_str(), value.data(), size);
    if (length >= size) return std::nullopt;
    return narrow(value.data(), length);
}

void catchStopSignals() { SetConsoleCtrlHandler(onConsoleEvent, 1); }

bool stopRequested() { return gStopRequested.load(std::memory_order_relaxed); }

long readSome(std::FILE* file, char* buffer, size_t size) {
    constexpr size_t kLargestRead = 1 << 30;
    return _read(_fileno(file), buffer, static_cast<unsigned>(std::min(size, kLargestRead)));
}

// _isatty is also true for NUL; only a console has a console mode.
bool isTerminal(std::FILE* stream) {
    WinDword mode = 0;
    const intptr_t handle = _get_osfhandle(_fileno(stream));
    return handle != -1 && GetConsoleMode(reinterpret_cast<void*>(handle), &mode) != 0;
}

std::tm localTime(int64_t seconds) {
    const __time64_t time = seconds;
    std::tm local{};
    _localtime64_s(&local, &time);
    return local;
}

}  // namespace velmora::tool::os
