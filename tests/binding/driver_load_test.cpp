// SPDX-License-Identifier: MIT
// Loading the library beside a driver library that lacks one of the ten
// functions it imports: the load itself fails, naming the function, instead
// of the process ending at the first call into it; velmora and the python
// package say which library lacks which function. And velmora's message when
// no thread can be created, so the library cannot start its poll thread.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr std::array<const char*, 10> kDriverFunctions = {
    "CH375OpenDevice", "CH375CloseDevice", "CH375SetExclusive", "CH375SetBufUpload", "CH375SetBufDownload",
    "CH375WriteData",  "CH375ReadData",    "CH375AbortWrite",   "CH375AbortRead",    "CH375AbortInter",
};
constexpr uid_t kNobody = 65534;

// The directory of the driver library lacking the function ("complete": none).
std::string driverDirectory(const std::string& lacking) { return std::string(VELMORA_PARTIAL_DRIVERS) + "/" + lacking; }
std::string driverFile(const std::string& lacking) { return driverDirectory(lacking) + "/libCHUSBDLL64.so"; }

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

std::string drain(int fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(got));
    close(fd);
    return text;
}

// Runs work in a child process whose stdout and stderr are collected.
template <typename Work>
Outcome inChild(Work work) {
    int out[2];
    int err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return {};
    const pid_t child = fork();
    if (child == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
        work();
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    Outcome outcome;
    outcome.out = drain(out[0]);
    outcome.err = drain(err[0]);
    waitpid(child, &outcome.status, 0);
    return outcome;
}

int exitCode(const Outcome& outcome) { return WIFEXITED(outcome.status) ? WEXITSTATUS(outcome.status) : -1; }

// In the child: the driver loaded first with its symbols global, as an
// application or the tool does, then the library, lazily: only the
// library's own -z now binds every driver function now.
void loadBoth(const std::string& driver) {
    if (dlopen(driver.c_str(), RTLD_NOW | RTLD_GLOBAL) == nullptr) {
        std::fprintf(stderr, "driver: %s", dlerror());
        _exit(2);
    }
    if (dlopen(VELMORA_LIBRARY_FILE, RTLD_LAZY | RTLD_LOCAL) == nullptr) {
        std::fprintf(stderr, "%s", dlerror());
        _exit(1);
    }
    _exit(0);
}

TEST(DriverLoad, ADriverLackingAnyOfTheTenFunctionsFailsTheLoadNamingIt) {
    for (const char* function : kDriverFunctions) {
        SCOPED_TRACE(function);
        const Outcome outcome = inChild([&] { loadBoth(driverFile(std::string("without_") + function)); });
        EXPECT_EQ(exitCode(outcome), 1) << outcome.err;
        EXPECT_NE(outcome.err.find(function), std::string::npos) << outcome.err;
        EXPECT_NE(outcome.err.find("libVelmora64"), std::string::npos) << outcome.err;
    }
    const Outcome complete = inChild([] { loadBoth(driverFile("complete")); });
    EXPECT_EQ(exitCode(complete), 0) << "a complete driver loads: " << complete.err;
}

// Runs a program with extra environment variables.
Outcome runProgram(const std::vector<std::string>& command, const std::vector<std::string>& environment,
                   bool withoutThreads = false) {
    return inChild([&] {
        for (const std::string& assignment : environment) putenv(const_cast<char*>(assignment.c_str()));
        if (withoutThreads) {
            // As under a used-up ulimit -u: not even one more thread. The
            // limit does not bind root, so root runs the program as nobody.
            if (getuid() == 0 && setuid(kNobody) != 0) _exit(125);
            const rlimit none{0, 0};
            if (setrlimit(RLIMIT_NPROC, &none) != 0) _exit(125);
        }
        std::vector<char*> argv;
        for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(126);
    });
}

TEST(DriverLoad, VelmoraNamesTheDriverAndTheFunctionItLacks) {
    for (const char* function : {"CH375OpenDevice", "CH375ReadData", "CH375AbortInter"}) {
        SCOPED_TRACE(function);
        const std::string directory = driverDirectory(std::string("without_") + function);
        const Outcome outcome = runProgram({VELMORA_TOOL_FILE, "list"}, {"LD_LIBRARY_PATH=" + directory});
        EXPECT_EQ(exitCode(outcome), 1) << outcome.err;
        EXPECT_NE(outcome.err.find("libCHUSBDLL64.so"), std::string::npos) << outcome.err;
        EXPECT_NE(outcome.err.find(function), std::string::npos) << outcome.err;
        EXPECT_NE(outcome.err.find("libVelmora64.so"), std::string::npos) << outcome.err;
        EXPECT_EQ(outcome.err.find("symbol lookup error"), std::string::npos) << outcome.err;
    }
}

TEST(DriverLoad, PythonNamesTheDriverAndTheFunctionItLacks) {
    const std::string driver = driverFile("without_CH375AbortRead");
    const Outcome outcome =
        runProgram({"/usr/bin/python3", "-c", "from velmora_can import library\nlibrary.open_library()"},
                   {"PYTHONPATH=" VELMORA_PYTHON_DIR, "VELMORA_LIBRARY=" VELMORA_LIBRARY_FILE,
                    "VELMORA_DRIVER_LIBRARY=" + driver});
    EXPECT_EQ(exitCode(outcome), 1) << outcome.err;
    EXPECT_NE(outcome.err.find("CanInterfaceNotImplementedError"), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.err.find(driver), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.err.find("CH375AbortRead"), std::string::npos) << outcome.err;
}

// velmora dump when no thread can be created: the adapter does not open,
// and the one line says why.
TEST(ThreadCreation, VelmoraNamesTheCauseWhenNoThreadCanBeCreated) {
    namespace fs = std::filesystem;
    std::string tool = VELMORA_TOOL_FILE;
    std::string directory = driverDirectory("complete");
    // Root runs it as nobody, who may not reach the build tree (a checkout
    // under a private directory): the tool, the library beside it and the
    // driver are copied where nobody may.
    char scratchName[] = "/tmp/velmora-threads-XXXXXX";
    const bool copied = getuid() == 0 && mkdtemp(scratchName) != nullptr;
    const fs::path scratch = copied ? fs::path(scratchName) : fs::path();
    if (copied) {
        fs::create_directories(scratch / "bin");
        fs::create_directories(scratch / "lib");
        fs::copy_file(tool, scratch / "bin" / "velmora");
        for (const fs::directory_entry& entry : fs::directory_iterator(fs::path(VELMORA_LIBRARY_FILE).parent_path()))
            if (entry.path().filename().string().rfind("libVelmora64.so", 0) == 0)
                fs::copy(entry.path(), scratch / "lib" / entry.path().filename(), fs::copy_options::copy_symlinks);
        fs::copy_file(driverFile("complete"), scratch / "libCHUSBDLL64.so");
        fs::permissions(scratch, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
        tool = (scratch / "bin" / "velmora").string();
        directory = scratch.string();
    }
    const Outcome outcome =
        runProgram({tool, "dump", "0:0"}, {"LD_LIBRARY_PATH=" + directory}, /*withoutThreads=*/true);
    if (copied) fs::remove_all(scratch);
    if (exitCode(outcome) == 125) GTEST_SKIP() << "cannot run a program without threads here";
    EXPECT_EQ(exitCode(outcome), 1) << outcome.err;
    EXPECT_NE(outcome.err.find("open failed"), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.err.find("no thread can be created"), std::string::npos) << outcome.err;

    // With threads the same adapter is merely silent: no word of threads.
    const Outcome silent = runProgram({VELMORA_TOOL_FILE, "dump", "0:0"}, {"LD_LIBRARY_PATH=" + directory});
    EXPECT_EQ(exitCode(silent), 1) << silent.err;
    EXPECT_EQ(silent.err.find("thread"), std::string::npos) << silent.err;
}

}  // namespace
