// SPDX-License-Identifier: MIT
// The POSIX side of shared worlds: a POSIX shared-memory object under the
// world's name that only its user (or, asked for, its group) may use, a
// lock word in it that a waiter takes over from a holder that died, futexes
// on its words, record locks that the kernel releases when their process
// ends, however it ends (one byte held by every process that uses the
// world, one mark per member), and a bus-error handler for memory cut short
// under the process.
#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <mutex>
#include <system_error>
#include <vector>

#include "shared_world.h"

namespace vemu {
namespace {

// Record locks on bytes past the end of the object, the one part of a
// world's layout that every build keeps: the in-use byte, held shared by
// every process that uses the world and exclusively by the one that builds
// it; then one mark per member, held exclusively while it is a member.
constexpr off_t kMarkBase = off_t(1) << 40;
constexpr off_t kInUseByte = kMarkBase - 1;
constexpr off_t kMarkRange = 64;  // room for the marks of builds with more members

std::string objectName(const std::string& name) { return "/velmora-emulator-" + name; }

// strerror's words, without its buffer shared between threads.
std::string errnoText(int error) { return std::generic_category().message(error); }

struct flock rangeLock(short type, off_t start, off_t length) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = length;
    return lock;
}

bool setLock(int fd, short type, off_t start, off_t length = 1) {
    struct flock lock = rangeLock(type, start, length);
    return fcntl(fd, F_SETLK, &lock) == 0;
}

// The process, other than this one, that holds a lock in the range; 0 for none.
pid_t otherHolder(int fd, off_t start, off_t length) {
    struct flock lock = rangeLock(F_WRLCK, start, length);
    if (fcntl(fd, F_GETLK, &lock) != 0 || lock.l_type == F_UNLCK) return 0;
    return lock.l_pid > 0 ? lock.l_pid : 1;
}

void sleepMs(long ms) {
    const timespec pause{0, ms * 1000000};
    nanosleep(&pause, nullptr);
}

bool inGroup(gid_t group) {
    if (group == getegid()) return true;
    const int count = getgroups(0, nullptr);
    std::vector<gid_t> groups(size_t(count > 0 ? count : 0));
    if (count > 0 && getgroups(count, groups.data()) == count)
        for (gid_t each : groups)
            if (each == group) return true;
    return false;
}

std::string modeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "0%03o", unsigned(mode & 0777));
    return text;
}

// Why this process must not use what is under the name; empty when it may.
std::string accessRefusal(const struct stat& status, bool group) {
    if (!S_ISREG(status.st_mode)) return "something other than a world is under its name";
    if (group) {
        if (status.st_mode & 0007) return "it is open to every user (mode " + modeText(status.st_mode) + ")";
        if (!inGroup(status.st_gid))
            return "it belongs to group " + std::to_string(status.st_gid) + ", which this user is not in";
        return {};
    }
    if (status.st_uid != geteuid())
        return "it belongs to uid " + std::to_string(status.st_uid) +
               ", not to this user (a world for several users is named with ,mode=group)";
    if (status.st_mode & 0077)
        return "it is open to other users (mode " + modeText(status.st_mode) +
               "; a world for several users is named "
               "with ,mode=group)";
    return {};
}

std::string foreignWorld(int fd) {
    const pid_t user = otherHolder(fd, kInUseByte, 1 + kMarkRange);
    return "a world of that name made by another build of the emulator is in use" +
           (user ? " by process " + std::to_string(user) : std::string());
}

}  // namespace

// A region this process mapped, as the bus-error handler sees it; never
// freed, so that the handler can read the list at any time without a lock.
struct Mapping {
    std::atomic<uintptr_t> base{0};  // 0 while nothing is mapped
    std::atomic<bool> lost{false};
    Mapping* next = nullptr;
};

namespace {

std::atomic<Mapping*> mappings{nullptr};
struct sigaction previousBusError;

void onBusError(int signal, siginfo_t* info, void* context) {
    const uintptr_t address = reinterpret_cast<uintptr_t>(info->si_addr);
    for (Mapping* mapping = mappings.load(std::memory_order_acquire); mapping; mapping = mapping->next) {
        const uintptr_t base = mapping->base.load(std::memory_order_acquire);
        if (base == 0 || address - base >= sizeof(SharedRegion)) continue;
        // Another process cut the memory short: the process goes on on zero
        // pages of its own there, and leaves the world at its next call.
        // NOLINTNEXTLINE(performance-no-int-to-ptr): the world's own address
        if (mmap(reinterpret_cast<void*>(base), sizeof(SharedRegion), PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
            mapping->lost.store(true, std::memory_order_release);
            return;
        }
        // No pages to be had: returning would fault again for ever, so the
        // fault goes where any other would.
        break;
    }
    // Not a world's memory: whatever was to happen happens.
    if (previousBusError.sa_flags & SA_SIGINFO) {
        previousBusError.sa_sigaction(signal, info, context);
    } else if (previousBusError.sa_handler != SIG_DFL && previousBusError.sa_handler != SIG_IGN) {
        previousBusError.sa_handler(signal);
    } else {
        sigaction(SIGBUS, &previousBusError, nullptr);  // the fault comes again, to the default action
    }
}

// Records where region is mapped, the handler installed with the first.
Mapping* watch(Mapping* mapping, const void* region) {
    static std::once_flag installed;
    std::call_once(installed, [] {
        struct sigaction action {};
        action.sa_sigaction = onBusError;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        sigaction(SIGBUS, &action, &previousBusError);
    });
    if (!mapping) {
        mapping = new Mapping;
        Mapping* head = mappings.load(std::memory_order_relaxed);
        do {
            mapping->next = head;
        } while (!mappings.compare_exchange_weak(head, mapping, std::memory_order_acq_rel));
    }
    mapping->base.store(reinterpret_cast<uintptr_t>(region), std::memory_order_release);
    return mapping;
}

}  // namespace

bool SharedWorld::available() { return true; }

bool SharedWorld::mapRegion(bool& created, std::string& error) {
    const std::string object = objectName(name_);
    const mode_t mode = group_ ? 0660 : 0600;
    created = false;
    bool build = true;
    int fd = shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
        // A new object: this process builds the world in it, holding the
        // in-use byte exclusively until it is built. A joiner that took the
        // byte first has found it unbuilt and builds it itself.
        if (fchmod(fd, mode) != 0 || !setLock(fd, F_WRLCK, kInUseByte)) {
            close(fd);
            return false;
        }
    } else {
        if (errno != EEXIST) {
            error = std::string("cannot create its shared memory: ") + errnoText(errno);
            return false;
        }
        fd = shm_open(object.c_str(), O_RDWR | O_CLOEXEC, 0);
        if (fd < 0) {
            if (errno == ENOENT) return false;  // gone meanwhile: try again
            struct stat status {};
            if (errno == EACCES && stat(("/dev/shm" + object).c_str(), &status) == 0)
                error = "it belongs to uid " + std::to_string(status.st_uid) + " and is closed to this user";
            else
                error = std::string("cannot open its shared memory: ") + errnoText(errno);
            return false;
        }
        struct stat status {};
        if (fstat(fd, &status) != 0 || !(error = accessRefusal(status, group_)).empty()) {
            if (error.empty()) error = std::string("cannot look at its shared memory: ") + errnoText(errno);
            close(fd);
            return false;
        }
        // From here on nobody builds the world anew under this process; a
        // builder at work holds the byte, and the name is tried again.
        if (!setLock(fd, F_RDLCK, kInUseByte) || fstat(fd, &status) != 0 || status.st_nlink == 0) {
            close(fd);
            return false;
        }
        // No other process uses it: whatever it holds (a world whose members
        // all died, one made by another build, bytes from anywhere), it is
        // built anew. Otherwise it is joined, if it is a world of this build.
        const bool alone = setLock(fd, F_WRLCK, kInUseByte) && otherHolder(fd, kMarkBase, kMarkRange) == 0;
        if (!alone) {
            setLock(fd, F_RDLCK, kInUseByte);
            build = false;
            if (status.st_size != off_t(sizeof(SharedRegion))) {
                error = foreignWorld(fd);
                close(fd);
                return false;
            }
        }
    }
    if (build && ftruncate(fd, off_t(sizeof(SharedRegion))) != 0) {
        error = std::string("cannot size its shared memory: ") + errnoText(errno);
        close(fd);
        return false;
    }
    void* base = mmap(nullptr, sizeof(SharedRegion), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) {
        error = std::string("cannot map its shared memory: ") + errnoText(errno);
        close(fd);
        return false;
    }
    region_ = static_cast<SharedRegion*>(base);
    handle_ = fd;
    mapping_ = watch(mapping_, region_);
    created = build;
    // Its builder held the in-use byte until the world was ready, so a world
    // in use that is not ready was never one of this build.
    if (!build && (region_->ready.load(std::memory_order_acquire) == 0 || !madeByThisBuild())) {
        error = foreignWorld(fd);
        unmapRegion();
        return false;
    }
    return true;
}

bool SharedWorld::lost() const { return mapping_ && mapping_->lost.load(std::memory_order_acquire); }

void SharedWorld::finishBuild() { setLock(int(handle_), F_RDLCK, kInUseByte); }

void SharedWorld::unmapRegion() {
    mapping_->base.store(0, std::memory_order_release);
    munmap(region_, sizeof(SharedRegion));
    close(int(handle_));
    region_ = nullptr;
    handle_ = -1;
}

void SharedWorld::removeName() {
    // Only while no other process uses the world or is joining it.
    if (!setLock(int(handle_), F_WRLCK, kInUseByte)) return;
    shm_unlink(objectName(name_).c_str());
}

void SharedWorld::releaseName() { setLock(int(handle_), F_UNLCK, kInUseByte); }

// The lock is a word in the world, written with the holder's member slot
// and that slot's generation, so that a waiter can tell a holder that died
// (its mark gone, or the slot taken again since) and take the lock over. It
// is waited for on a futex whose errors, as on memory cut short, only end
// the wait.
namespace {

constexpr uint32_t kLockWaiters = 1u << 31;
constexpr uint32_t kSlotBits = 5;  // the slot + 1, so that 0 is free
constexpr uint32_t kSlotMask = (1u << kSlotBits) - 1;
constexpr uint32_t kGenerationMask = (1u << 22) - 1;

uint64_t monotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1000000000 + uint64_t(now.tv_nsec);
}

void futexWait(std::atomic<uint32_t>& word, uint32_t seen, uint64_t timeoutNs) {
    const timespec timeout{time_t(timeoutNs / 1000000000), long(timeoutNs % 1000000000)};
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT, seen, &timeout, nullptr, 0);
}

void futexWake(std::atomic<uint32_t>& word, int count) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE, count, nullptr, nullptr, 0);
}

}  // namespace

unsigned SharedWorld::reserveSlot() {
    for (unsigned slot = 0; slot < kMaxMembers; ++slot) {
        if (!holdMark(slot)) continue;
        // Only the process that holds the slot's mark writes its generation.
        std::atomic_ref<uint32_t> generation(region_->slotGeneration[slot]);
        const uint32_t next = (generation.load() + 1) & kGenerationMask;
        generation.store(next ? next : 1);
        lockToken_ = (generation.load() << kSlotBits) | (slot + 1);
        return slot;
    }
    return kMaxMembers + 1;
}

void SharedWorld::initLock() {}

bool SharedWorld::holderAlive(uint32_t token) const {
    const uint32_t slot = (token & kSlotMask) - 1;
    if (slot >= kMaxMembers) return false;  // no holder this build writes
    // This process's slot: one of its threads holds the lock, or the slot's
    // last process, dead.
    if (slot == member_) return (token & ~kLockWaiters) == lockToken_;
    const uint32_t generation = std::atomic_ref<uint32_t>(region_->slotGeneration[slot]).load();
    return markHeld(slot) && generation == ((token & ~kLockWaiters) >> kSlotBits);
}

SharedWorld::LockResult SharedWorld::lockRegion(uint64_t timeoutNs) {
    std::atomic<uint32_t>& word = region_->lockWord;
    uint32_t seen = 0;
    if (word.compare_exchange_strong(seen, lockToken_, std::memory_order_acquire)) return LockResult::Locked;
    const uint64_t deadline = monotonicNs() + timeoutNs;
    for (;;) {
        // Taken while others may wait, so that its release wakes the next.
        if (seen == 0) {
            if (word.compare_exchange_strong(seen, lockToken_ | kLockWaiters, std::memory_order_acquire))
                return LockResult::Locked;
            continue;
        }
        if (!(seen & kLockWaiters)) {
            if (!word.compare_exchange_strong(seen, seen | kLockWaiters, std::memory_order_relaxed)) continue;
            seen |= kLockWaiters;
        }
        const uint64_t now = monotonicNs();
        if (now >= deadline) {
            if (holderAlive(seen)) return LockResult::Busy;
            // Its holder died in the middle of an update: the lock is taken
            // over, and maintain() brings the world back in range.
            if (word.compare_exchange_strong(seen, lockToken_ | kLockWaiters, std::memory_order_acquire))
                return LockResult::HolderDied;
            continue;
        }
        futexWait(word, seen, deadline - now);
        seen = word.load(std::memory_order_relaxed);
    }
}

void SharedWorld::unlockRegion() {
    if (region_->lockWord.exchange(0, std::memory_order_release) & kLockWaiters) futexWake(region_->lockWord, 1);
}

// Not FUTEX_PRIVATE: the words are in memory shared with other processes.
void SharedWorld::wait(uint32_t seen, uint64_t timeoutNs) { futexWait(region_->wake, seen, timeoutNs); }

void SharedWorld::wake() {
    region_->wake.fetch_add(1, std::memory_order_release);
    futexWake(region_->wake, INT_MAX);
}

bool SharedWorld::holdMark(unsigned member) { return setLock(int(handle_), F_WRLCK, kMarkBase + member); }

void SharedWorld::dropMark() { setLock(int(handle_), F_UNLCK, kMarkBase + member_); }

bool SharedWorld::markHeld(unsigned member) const {
    // Another process's record lock shows; this process's own never does.
    return otherHolder(int(handle_), kMarkBase + member, 1) != 0;
}

void SharedWorld::pause() { sleepMs(1); }

}  // namespace vemu
