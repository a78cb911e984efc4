// SPDX-License-Identifier: MIT
// Child processes for the tool tests: start, feed, signal, collect output and status.
#include "tool_process.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace velmora::tool::test {

namespace {

// Starts programs as child processes, captures what they print and reports how they ended. The
// constructor forks with stderr going to a scratch file and stdout to another or to a
// pseudo-terminal; wait then polls until the child ends or its time is up and collects the
// results. A child that was not waited for is killed by the destructor. The files live in one
// directory per test process, made on first use and removed at exit.
std::filesystem::path scratchDirectory() {
    static const std::filesystem::path directory = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "velmora-tool-test-XXXXXX").string();
        // mkdtemp writes the final name over the X's, so the path is built from pattern
        // afterwards.
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        return std::filesystem::path(pattern);
    }();
    // Statics are destroyed in reverse order, so the remover, made after directory, still finds
    // the path intact.
    static const struct Remover {
        ~Remover() { std::filesystem::remove_all(directory); }
    } remover;
    return directory;
}

int nextFileNumber() {
    static int number = 0;
    return ++number;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const Environment& environment, Stdout out)
    : started_(std::chrono::steady_clock::now()) {
    const int number = nextFileNumber();
    outFile_ = temporaryFile("out" + std::to_string(number));
    errFile_ = temporaryFile("err" + std::to_string(number));
    // execv wants writable strings. The vector is filled completely before pointers are taken,
    // since growing it could move them.
    std::vector<std::string> argumentStore{program};
    argumentStore.insert(argumentStore.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : argumentStore) argv.push_back(argument.data());
    argv.push_back(nullptr);

    int terminalSide = -1;
    if (out == Stdout::kTerminal) {
        termios raw{};
        // Raw mode keeps the terminal from turning each newline into carriage return and newline.
        cfmakeraw(&raw);
        if (openpty(&terminal_, &terminalSide, nullptr, &raw, nullptr) != 0)
            throw std::runtime_error("no pseudo-terminal");
        // Without this, drainTerminal would block in read once the terminal is empty.
        fcntl(terminal_, F_SETFL, fcntl(terminal_, F_GETFL) | O_NONBLOCK);
    }
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        const int out = terminalSide >= 0 ? terminalSide : open(outFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(errFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int in = open("/dev/null", O_RDONLY);
        // _exit skips static destructors; a normal exit would have the child delete the scratch
        // directory its parent still uses.
        if (out < 0 || err < 0 || in < 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        setenv("VELMORA_EMULATOR", "", 1);  // a world of its own, not the default shared one
        for (const auto& [name, value] : environment) {
            // The caller's entries come last, so they can override the setting above; one without
            // a value removes the variable.
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        execv(program.c_str(), argv.data());
        // Reached only when execv fails; 127 is also what shells report for a command not found.
        _exit(127);
    }
    if (terminalSide >= 0) close(terminalSide);
}

// After wait, pid_ is -1 and there is nothing to kill. Otherwise waitpid reaps the killed child,
// so no zombie stays behind.
ChildProcess::~ChildProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (terminal_ >= 0) close(terminal_);
}

// Takes what the terminal holds, so that the child never blocks on a full one.
void ChildProcess::drainTerminal() {
    if (terminal_ < 0) return;
    char buffer[4096];
    for (ssize_t got; (got = read(terminal_, buffer, sizeof buffer)) > 0;) terminalOutput_.append(buffer, size_t(got));
}

std::string ChildProcess::outputSoFar() {
    if (terminal_ < 0) return readFile(outFile_);
    drainTerminal();
    return terminalOutput_;
}

std::string ChildProcess::errorsSoFar() const { return readFile(errFile_); }

// To be called before wait, which sets pid_ to -1, and kill does not take that as a single
// process.
void ChildProcess::sendSignal(int signal) { kill(pid_, signal); }

ProcessResult ChildProcess::wait(std::chrono::seconds allowed) {
    ProcessResult result;
    int status = 0;
    rusage usage{};
    for (;;) {
        drainTerminal();
        // Polling instead of blocking lets the loop keep emptying the terminal; wait4 also yields
        // this child's own resource usage.
        const pid_t done = wait4(pid_, &status, WNOHANG, &usage);
        if (done == pid_) break;
        // The limit runs from the constructor, not from the call to wait.
        if (std::chrono::steady_clock::now() - started_ > allowed) {
            kill(pid_, SIGKILL);
            // This one blocks, so status holds the real end: normally signal SIGKILL, alongside
            // timedOut.
            wait4(pid_, &status, 0, &usage);
            result.timedOut = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    result.peakRssKiB = static_cast<uint64_t>(usage.ru_maxrss);
    result.elapsed = std::chrono::steady_clock::now() - started_;
    if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    // Fetches what the child wrote between the last round and its end.
    drainTerminal();
    result.out = terminal_ >= 0 ? terminalOutput_ : readFile(outFile_);
    result.err = readFile(errFile_);
    return result;
}

std::string toolPath() { return VELMORA_TOOL_PATH; }

ProcessResult runTool(const std::vector<std::string>& arguments, const Environment& environment,
                      std::chrono::seconds allowed) {
    return ChildProcess(toolPath(), arguments, environment).wait(allowed);
}

ProcessResult runProgram(const std::string& program, const std::vector<std::string>& arguments,
                         std::chrono::seconds allowed) {
    // The empty Environment does not clear the child's variables: entries are only changes to the
    // inherited ones.
    return ChildProcess(program, arguments, {}).wait(allowed);
}

std::string temporaryFile(const std::string& name) { return (scratchDirectory() / name).string(); }

// A file that cannot be opened reads as empty, so errorsSoFar works even before the child has
// created its file.
std::string readFile(const std::string& path) {
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Replaces earlier content; the temporary stream closes at the end of the statement, so the text
// is written on return.
void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// A final newline adds no empty line: "a\n" gives one entry, "a\n\n" two.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) result.push_back(line);
    return result;
}

}  // namespace velmora::tool::test
