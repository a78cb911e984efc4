// SPDX-License-Identifier: MIT
// Starting a Windows child process with redirected output and collecting its result.
#include "child_process.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

// The kernel32 calls used here, declared as the system documents them.
extern "C" {
// CreateFileW reads this through a pointer, so length must hold the struct's own size. A nonzero
// inheritHandle lets a child process inherit the handle that the call returns.
struct SecurityAttributes {
    unsigned long length;
    void* securityDescriptor;
    int inheritHandle;
};
// The field order and types must match what the system reads. On 64-bit Windows: size and padding
// take 8 bytes, three pointers bring it to 32, eight 4-byte fields to 64, two shorts and padding
// to 72, and four pointers to 104.
struct StartupInfoW {
    unsigned long size;
    wchar_t* reserved;
    wchar_t* desktop;
    wchar_t* title;
    unsigned long x, y, xSize, ySize, xCountChars, yCountChars, fillAttribute, flags;
    unsigned short showWindow;
    unsigned short reserved2Size;
    unsigned char* reserved2;
    void* stdInput;
    void* stdOutput;
    void* stdError;
};
struct ProcessInformation {
    void* process;
    void* thread;
    unsigned long processId;
    unsigned long threadId;
};
static_assert(sizeof(StartupInfoW) == 104, "STARTUPINFOW is 104 bytes");
static_assert(sizeof(ProcessInformation) == 24, "PROCESS_INFORMATION is 24 bytes");

__declspec(dllimport) int __stdcall CreateProcessW(const wchar_t* application, wchar_t* commandLine,
                                                   SecurityAttributes* processAttributes,
                                                   SecurityAttributes* threadAttributes, int inheritHandles,
                                                   unsigned long flags, void* environment, const wchar_t* directory,
                                                   StartupInfoW* startup, ProcessInformation* information);
__declspec(dllimport) void* __stdcall CreateFileW(const wchar_t* name, unsigned long access, unsigned long share,
                                                  SecurityAttributes* attributes, unsigned long disposition,
                                                  unsigned long flags, void* templateFile);
__declspec(dllimport) int __stdcall CloseHandle(void* handle);
__declspec(dllimport) unsigned long __stdcall WaitForSingleObject(void* handle, unsigned long milliseconds);
__declspec(dllimport) int __stdcall GetExitCodeProcess(void* process, unsigned long* exitCode);
__declspec(dllimport) int __stdcall TerminateProcess(void* process, unsigned int exitCode);
__declspec(dllimport) int __stdcall SetEnvironmentVariableW(const wchar_t* name, const wchar_t* value);
__declspec(dllimport) unsigned long __stdcall GetEnvironmentVariableW(const wchar_t* name, wchar_t* buffer,
                                                                      unsigned long size);
__declspec(dllimport) unsigned long __stdcall GetModuleFileNameW(void* module, wchar_t* buffer, unsigned long size);
__declspec(dllimport) unsigned long __stdcall GetTempPathW(unsigned long size, wchar_t* buffer);
__declspec(dllimport) int __stdcall CreateDirectoryW(const wchar_t* path, SecurityAttributes* attributes);
__declspec(dllimport) int __stdcall CopyFileW(const wchar_t* from, const wchar_t* to, int failIfExists);
__declspec(dllimport) unsigned long __stdcall GetCurrentProcessId();
__declspec(dllimport) int __stdcall MultiByteToWideChar(unsigned codePage, unsigned long flags, const char* text,
                                                        int length, wchar_t* wide, int wideLength);
__declspec(dllimport) int __stdcall WideCharToMultiByte(unsigned codePage, unsigned long flags, const wchar_t* wide,
                                                        int wideLength, char* text, int length, const char* defaultChar,
                                                        int* usedDefault);
}

namespace velmora::testing {

namespace {

constexpr unsigned kCodePageUtf8 = 65001;
constexpr unsigned long kGenericRead = 0x80000000;
constexpr unsigned long kGenericWrite = 0x40000000;
constexpr unsigned long kShareReadWrite = 0x3;
constexpr unsigned long kCreateAlways = 2;
constexpr unsigned long kOpenExisting = 3;
constexpr unsigned long kAttributeNormal = 0x80;
constexpr unsigned long kStartUseStdHandles = 0x100;
constexpr unsigned long kWaitObject0 = 0;
// CreateFileW reports failure with this value and not with null, so a check against nullptr would
// let a failed open through.
void* const kInvalidHandle = reinterpret_cast<void*>(static_cast<std::intptr_t>(-1));

// The first conversion call has no buffer and only returns the length needed; the second fills the
// string. Since the text's size is passed, no terminator is counted. Empty text returns early
// because the system call treats a zero length as an error.
std::wstring widen(const std::string& text) {
    if (text.empty()) return {};
    const int length = MultiByteToWideChar(kCodePageUtf8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(kCodePageUtf8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
    return wide;
}

std::string narrow(const std::wstring& wide) {
    if (wide.empty()) return {};
    const int size = static_cast<int>(wide.size());
    const int length = WideCharToMultiByte(kCodePageUtf8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<size_t>(length), '\0');
    WideCharToMultiByte(kCodePageUtf8, 0, wide.data(), size, text.data(), length, nullptr, nullptr);
    return text;
}

// One argument as the C runtime splits a command line: quoted when it has
// blanks or quotes, backslashes doubled before a quote.
std::wstring quoted(const std::wstring& argument) {
    // An empty argument has to be quoted too, or it would vanish from the command line and shift
    // those after it.
    if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) return argument;
    std::wstring result = L"\"";
    size_t backslashes = 0;
    for (const wchar_t c : argument) {
        // Backslashes are only counted here, since how many to write depends on whether a quote
        // follows them.
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Before a quote each backslash is doubled and one more escapes the quote itself: one
        // backslash and a quote become three backslashes and a quote. Before other characters the
        // count stays as it was.
        result.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        result += c;
    }
    result.append(backslashes * 2, L'\\');
    return result + L"\"";
}

// The first call returns the size with the terminator, the second the length without it: for "abc"
// 4, then 3, and the resize drops the terminator. A variable set to nothing gives size 1 and so an
// empty string, while 0 means it is not set.
std::optional<std::wstring> environmentValue(const std::wstring& name) {
    const unsigned long size = GetEnvironmentVariableW(name.c_str(), nullptr, 0);
    if (size == 0) return std::nullopt;
    std::wstring value(size, L'\0');
    value.resize(GetEnvironmentVariableW(name.c_str(), value.data(), size));
    return value;
}

// A null pointer removes the variable, whereas an empty string is passed on as a value, so nullopt
// and "" stay distinct.
void setEnvironmentValue(const std::wstring& name, const std::optional<std::wstring>& value) {
    SetEnvironmentVariableW(name.c_str(), value ? value->c_str() : nullptr);
}

// Drops a carriage return only directly before a newline; a lone one, also at the very end, is
// kept. "a\r\r\n" becomes "a\r\n".
std::string withoutCarriageReturns(std::string text) {
    std::string result;
    for (size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) result += text[i];
    return result;
}

int nextNumber() {
    static std::atomic<int> number{0};
    return ++number;
}

// Writing creates the file or empties an existing one; reading needs it to exist. On failure the
// result is kInvalidHandle, which the caller must not close.
void* inheritableFile(const std::string& path, bool write) {
    SecurityAttributes attributes{sizeof(SecurityAttributes), nullptr, 1};
    return CreateFileW(widen(path).c_str(), write ? kGenericWrite : kGenericRead, kShareReadWrite, &attributes,
                       write ? kCreateAlways : kOpenExisting, kAttributeNormal, nullptr);
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const ChildEnvironment& environment)
    : started_(std::chrono::steady_clock::now()) {
    const std::string base = scratchDirectory() + "\\child" + std::to_string(nextNumber());
    outFile_ = base + ".out";
    errFile_ = base + ".err";
    std::wstring commandLine = quoted(widen(program));
    for (const std::string& argument : arguments) commandLine += L" " + quoted(widen(argument));

    // The child inherits the environment as it is at creation; the test's
    // own is put back afterwards.
    ChildEnvironment changes = environment;
    // emplace leaves an entry the caller already gave untouched, even a nullopt that removes the
    // variable.
    changes.emplace("VELMORA_EMULATOR", "");  // a world of its own, not the default shared one
    std::map<std::wstring, std::optional<std::wstring>> saved;
    for (const auto& [name, value] : changes) {
        const std::wstring wideName = widen(name);
        // The old value must be read before the next line overwrites it; nullopt records that the
        // variable was unset, so putting it back removes it again.
        saved[wideName] = environmentValue(wideName);
        setEnvironmentValue(wideName, value ? std::optional<std::wstring>(widen(*value)) : std::nullopt);
    }

    void* out = inheritableFile(outFile_, true);
    void* err = inheritableFile(errFile_, true);
    // Reading from NUL gives end of file at once, so a child that reads its input does not wait
    // for a keyboard.
    void* in = inheritableFile("NUL", false);
    StartupInfoW startup{};
    startup.size = sizeof startup;
    // Without this flag the three handles below would be ignored.
    startup.flags = kStartUseStdHandles;
    startup.stdInput = in;
    startup.stdOutput = out;
    startup.stdError = err;
    ProcessInformation information{};
    // With no application name the system takes the program from the first part of the command
    // line, which is why it is quoted above. The buffer must be writable, since CreateProcessW may
    // change it. The 1 lets the child inherit the file handles, and the null environment gives it
    // this process's current one.
    const int created =
        CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, 1, 0, nullptr, nullptr, &startup, &information);
    // The child holds its own inherited copies, so these are closed whether or not it started.
    for (void* handle : {out, err, in})
        if (handle != kInvalidHandle) CloseHandle(handle);
    // Comes before the check for failure, so the environment is restored even when the constructor
    // throws.
    for (const auto& [name, value] : saved) setEnvironmentValue(name, value);
    if (created == 0) throw std::runtime_error("cannot start " + program);
    CloseHandle(information.thread);
    process_ = information.process;
}

// process_ is still set only when wait() has not collected the child. Termination merely begins
// with the call, so the destructor waits for the end before giving up the handle.
ChildProcess::~ChildProcess() {
    if (process_ != nullptr) {
        TerminateProcess(process_, 1);
        WaitForSingleObject(process_, 0xFFFFFFFF);
        CloseHandle(process_);
    }
}

// May be called once per child: it closes the handle and clears process_, which also leaves the
// destructor nothing to do.
ChildResult ChildProcess::wait(std::chrono::seconds allowed) {
    ChildResult result;
    const auto waitMs = std::chrono::duration_cast<std::chrono::milliseconds>(allowed).count();
    // Anything but a signalled handle counts as a timeout, a failed wait included.
    if (WaitForSingleObject(process_, static_cast<unsigned long>(waitMs)) != kWaitObject0) {
        TerminateProcess(process_, 1);
        // Until the process has really ended, its exit code is not final and its output files may
        // still change.
        WaitForSingleObject(process_, 0xFFFFFFFF);
        result.timedOut = true;
    }
    result.elapsed = std::chrono::steady_clock::now() - started_;
    GetExitCodeProcess(process_, &result.exitCode);
    CloseHandle(process_);
    process_ = nullptr;
    result.out = withoutCarriageReturns(readText(outFile_));
    result.err = withoutCarriageReturns(readText(errFile_));
    return result;
}

std::string programDirectory() {
    std::wstring path(32768, L'\0');
    // The call returns the length without the terminator, which trims the buffer to the path
    // itself.
    path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<unsigned long>(path.size())));
    return narrow(path.substr(0, path.find_last_of(L"\\/")));
}

// The directory is made on the first call and the same path is returned from then on. The process
// id keeps test programs running at the same time apart.
std::string scratchDirectory() {
    static const std::string directory = [] {
        std::wstring temp(1024, L'\0');
        temp.resize(GetTempPathW(static_cast<unsigned long>(temp.size()), temp.data()));
        const std::string path = narrow(temp) + "velmora-windows-test-" + std::to_string(GetCurrentProcessId());
        makeDirectory(path);
        return path;
    }();
    // Statics are destroyed in reverse order, so this one, declared after directory, still finds
    // the path intact at exit. The error code overload keeps a failed removal from throwing out of
    // the destructor.
    static const struct Remover {
        ~Remover() {
            std::error_code ignored;
            std::filesystem::remove_all(std::filesystem::path(widen(directory)), ignored);
        }
    } remover;
    return directory;
}

// The 0 lets an existing target be overwritten.
bool copyFile(const std::string& from, const std::string& to) {
    return CopyFileW(widen(from).c_str(), widen(to).c_str(), 0) != 0;
}

// Creates only the last part of the path, and also returns false when the directory already
// exists.
bool makeDirectory(const std::string& path) { return CreateDirectoryW(widen(path).c_str(), nullptr) != 0; }

// Binary mode keeps line ends as written, so wait() converts them itself. A file that cannot be
// opened reads as an empty string.
std::string readText(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// A final newline adds no empty line, but blank lines inside are kept: "a\n\nb\n" gives "a", ""
// and "b".
std::vector<std::string> textLines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) result.push_back(line);
    return result;
}

}  // namespace velmora::testing
