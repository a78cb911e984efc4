// SPDX-License-Identifier: MIT
// Helpers for tests of worlds shared between processes: forked children that
// join a world (as this user or as another, unprivileged one), stop, are
// killed or continued, and whose exit status and stderr the test reads; the
// fixture that names a world for each test and cleans up after it.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "emulator_fixture.h"
#include "shared_world.h"

namespace emutest {

using Clock = std::chrono::steady_clock;

constexpr auto kPatience = std::chrono::seconds(30);  // generous: the machine may be loaded
constexpr uint32_t kCode1M = 0;
constexpr uint32_t kCode20k = 12;

// Users that are not this one, for tests of what another local user can do
// to a shared world: unprivileged ids no account uses.
constexpr uid_t kOtherUser = 47011;
constexpr uid_t kThirdUser = 47012;
constexpr gid_t kSharedGroup = 47020;

// Eight data bytes: about 6 ms on the bus at 20 kbit/s.
inline Frame longFrame(uint32_t identifier) {
    Frame frame{identifier};
    frame.length = 8;
    return frame;
}

// Polls until done() holds or the patience runs out.
inline bool eventually(const std::function<bool()>& done, Clock::duration patience = kPatience) {
    const auto deadline = Clock::now() + patience;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

inline bool exists(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0;
}

// Who a child runs as: this process's user, or another one (with its group
// and supplementary groups), set before the child's part runs.
struct RunAs {
    uid_t user = 0;
    gid_t group = 0;
    std::vector<gid_t> groups;
    bool other = false;
};

inline RunAs asUser(uid_t user, gid_t group, std::vector<gid_t> groups = {}) {
    return RunAs{user, group, std::move(groups), true};
}

// True where this process may become another user (the tests run as root).
inline bool canBecomeAnotherUser() { return geteuid() == 0; }

// A forked child: it waits for the go byte, runs its part and exits 0 when
// the part returned true. Its stderr goes to a pipe the test reads.
class Child {
public:
    explicit Child(std::function<bool()> part, const RunAs& runAs = {}) {
        int go[2], err[2];
        EXPECT_EQ(pipe(go), 0);
        EXPECT_EQ(pipe(err), 0);
        pid_ = fork();
        if (pid_ == 0) {
            close(go[1]);
            close(err[0]);
            dup2(err[1], STDERR_FILENO);
            if (runAs.other && (setgroups(runAs.groups.size(), runAs.groups.data()) != 0 || setgid(runAs.group) != 0 ||
                                setuid(runAs.user) != 0))
                _exit(3);
            char byte = 0;
            const bool ok = ::read(go[0], &byte, 1) == 1 && part();
            std::fflush(stderr);
            std::exit(ok ? 0 : 1);  // a normal exit: the child leaves the world
        }
        close(go[0]);
        close(err[1]);
        go_ = go[1];
        err_ = err[0];
    }
    ~Child() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);  // a stopped child too
            waitpid(pid_, nullptr, 0);
        }
        close(go_);
        close(err_);
    }

    pid_t pid() const { return pid_; }
    void start() { ASSERT_EQ(::write(go_, "g", 1), 1); }
    void kill9() { kill(pid_, SIGKILL); }
    void resume() { kill(pid_, SIGCONT); }
    // True once the child has stopped itself (or been stopped).
    bool waitStopped() { return stopsWithin(kPatience); }
    // True when the child stops within patience; false when it does not,
    // or ends instead (then finish() tells how).
    bool stopsWithin(Clock::duration patience) {
        const auto deadline = Clock::now() + patience;
        while (!reaped_) {
            int status = 0;
            if (waitpid(pid_, &status, WUNTRACED | WNOHANG) == pid_) {
                if (WIFSTOPPED(status)) return true;
                reaped(status);
            } else if (Clock::now() > deadline) {
                return false;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        return false;
    }
    // The exit status, or -1 for a child ended by a signal.
    int finish() {
        if (!reaped_) {
            int status = 0;
            waitpid(pid_, &status, 0);
            reaped(status);
        }
        return exitStatus_;
    }
    // As finish, unless the child is still running after patience: then
    // nullopt, and the child is killed.
    std::optional<int> finishWithin(Clock::duration patience) {
        const auto deadline = Clock::now() + patience;
        while (!reaped_) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped(status);
            } else if (Clock::now() > deadline) {
                kill9();
                finish();
                return std::nullopt;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        return exitStatus_;
    }
    // The signal that ended the child, 0 when it exited.
    int signal() const { return lastSignal_; }
    std::string errors() {
        std::string text;
        char buffer[512];
        for (ssize_t got; (got = ::read(err_, buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(got));
        return text;
    }

private:
    void reaped(int status) {
        reaped_ = true;
        lastSignal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    pid_t pid_ = -1;
    int go_ = -1;
    int err_ = -1;
    bool reaped_ = false;
    int lastSignal_ = 0;
    int exitStatus_ = -1;
};

class SharedWorldTest : public EmulatorTest {
protected:
    void SetUp() override {
        // The test process stays in a world of its own until its children
        // exist, so that they do not inherit its membership.
        ASSERT_EQ(vemu_reset(nullptr), 1);
        static int counter = 0;
        name_ = "vemu-test-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
    }
    void TearDown() override {
        vemu_reset(nullptr);
        shm_unlink(("/velmora-emulator-" + name_).c_str());  // whatever a test planted or left
    }

    std::string text(const std::string& rest = "") const {
        return "shared=" + name_ + (rest.empty() ? "" : ";" + rest);
    }
    std::string object() const { return "/dev/shm/velmora-emulator-" + name_; }

    std::string name_;
};

// A child's part: join the world, open the adapter and start channel 0.
inline bool joinAndStart(const std::string& text, uint32_t adapter, uint32_t bitrateCode = kCode1M) {
    if (vemu_reset(text.c_str()) != 1 || CH375OpenDevice(adapter) == CH375_INVALID_HANDLE) return false;
    return write(adapter, command(0, CMD_SET_MODE, 0, 0x21)) == 1 &&
           write(adapter, command(0, CMD_SET_BITRATE, bitrateCode)) == 1;
}

inline bool onBus(uint32_t adapter, uint32_t channel = 0) {
    VemuChannelState state{};
    return vemu_channel_state(adapter, channel, &state) == 1 && state.on_bus == 1;
}

// Reads adapter's uploads until frames with all the given identifiers came.
inline bool receives(uint32_t adapter, std::vector<uint32_t> identifiers) {
    HostDecoder decoder;
    return eventually([&] {
        uint8_t buffer[4096];
        uint32_t length = sizeof buffer;
        if (CH375ReadData(adapter, buffer, &length) != 1) return false;
        for (const DecodedRecord& record : decoder.decodeRead(buffer, length)) std::erase(identifiers, record.codeWord);
        return identifiers.empty();
    });
}

// A field of a shared world's type, private ones too, found through the
// type's own field list: for tests that tamper with a world's bytes.
template <typename Field, typename T>
Field& fieldOf(T& object, std::string_view name) {
    for (const vemu::LayoutField& field : vemu::Layout<T>::kFields)
        if (field.name == name)
            return *reinterpret_cast<Field*>(reinterpret_cast<unsigned char*>(&object) + field.offset);
    ADD_FAILURE() << "no field " << name;
    return *reinterpret_cast<Field*>(&object);
}

inline uint32_t& busCountOf(vemu::SharedRegion& region) { return fieldOf<uint32_t>(region.world.buses, "busCount_"); }
inline vemu::Bus* busesOf(vemu::SharedRegion& region) {
    return fieldOf<vemu::Bus[vemu::kMaxBuses]>(region.world.buses, "buses_");
}
inline uint32_t& generatorCountOf(vemu::SharedRegion& region) {
    return fieldOf<uint32_t>(region.world.buses, "generatorCount_");
}
inline vemu::Generator* generatorsOf(vemu::SharedRegion& region) {
    return fieldOf<vemu::Generator[vemu::kMaxGenerators]>(region.world.buses, "generators_");
}

// A flag between the test and its children that needs no world: a file.
class Flag {
public:
    explicit Flag(const std::string& name) : path_("/tmp/vemu-flag-" + std::to_string(getpid()) + "-" + name) {
        unlink(path_.c_str());
    }
    ~Flag() { unlink(path_.c_str()); }
    void raise() const { close(open(path_.c_str(), O_CREAT | O_WRONLY, 0600)); }
    bool raised() const { return exists(path_); }
    bool await() const {
        return eventually([this] { return raised(); });
    }

private:
    std::string path_;
};

// Runs body in a child with a /dev/shm of its own, so that the user's real
// default world is never touched; its exit status, 77 where that cannot be.
inline int inPrivateShm(const std::function<bool()>& body) {
    const pid_t child = fork();
    if (child == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/dev/shm", "tmpfs", 0, nullptr) != 0)
            _exit(77);
        _exit(body() ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A member that stops itself holding the world at its next call; the call
// ends once the member is continued.
inline std::function<bool()> stoppingHolder(const std::string& text, uint32_t point = VEMU_STOP_LOCKED) {
    return [text, point] {
        if (vemu_reset(text.c_str()) != 1 || vemu_stop_at(point) != 1) return false;
        VemuAdapterState state{};
        return vemu_adapter_state(0, &state) == 1;
    };
}

// What vemu_world_error says, or "" when the world in use is the one asked for.
inline std::string worldError() {
    char message[512] = {};
    return vemu_world_error(message, sizeof message) == 1 ? std::string(message) : std::string();
}

inline std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

}  // namespace emutest
