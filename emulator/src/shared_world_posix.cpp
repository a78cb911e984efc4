// SPDX-License-Identifier: MIT
// The POSIX side of shared worlds: a POSIX shared-memory object under the
// world's name, a robust process-shared mutex in it, a futex on its wake
// word, and one locked byte per member that the kernel releases when the
// member's process ends, however it ends.
#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "shared_world.h"

namespace vemu {
namespace {

static_assert(sizeof(pthread_mutex_t) <= sizeof(SharedRegion::lock), "the region's lock storage");
static_assert(alignof(pthread_mutex_t) <= 64, "the region's lock alignment");

// Member marks are record locks on bytes past the end of the object.
constexpr off_t kMarkBase = off_t(1) << 40;
constexpr int kReadyWaitMs = 2000;

std::string objectName(const std::string& name) { return "/velmora-emulator-" + name; }

pthread_mutex_t* mutexIn(SharedRegion* region) { return reinterpret_cast<pthread_mutex_t*>(region->lock); }

struct flock markLock(short type, unsigned member) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = kMarkBase + member;
    lock.l_len = 1;
    return lock;
}

void sleepMs(long ms) {
    const timespec pause{0, ms * 1000000};
    nanosleep(&pause, nullptr);
}

}  // namespace

bool SharedWorld::available() { return true; }

bool SharedWorld::mapRegion(bool& created, std::string& error) {
    const std::string object = objectName(name_);
    int fd = shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    created = fd >= 0;
    if (created) {
        if (ftruncate(fd, sizeof(SharedRegion)) != 0) {
            error = std::string("cannot size the shared memory: ") + std::strerror(errno);
            close(fd);
            shm_unlink(object.c_str());
            return false;
        }
    } else {
        if (errno != EEXIST) {
            error = std::string("cannot create the shared memory: ") + std::strerror(errno);
            return false;
        }
        fd = shm_open(object.c_str(), O_RDWR | O_CLOEXEC, 0);
        if (fd < 0) {
            if (errno != ENOENT) error = std::string("cannot open the shared memory: ") + std::strerror(errno);
            return false;  // gone meanwhile: try again
        }
        // The creator sizes the object right after making it.
        struct stat status {};
        for (int waited = 0; fstat(fd, &status) == 0 && status.st_size == 0 && waited < kReadyWaitMs; ++waited)
            sleepMs(1);
        if (status.st_size != off_t(sizeof(SharedRegion))) {
            close(fd);
            if (status.st_size != 0) {
                error = "a world of that name made by another build of the emulator exists";
                return false;
            }
            shm_unlink(object.c_str());  // its creator died before sizing it
            return false;
        }
    }
    void* base = mmap(nullptr, sizeof(SharedRegion), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) {
        error = std::string("cannot map the shared memory: ") + std::strerror(errno);
        close(fd);
        if (created) shm_unlink(object.c_str());
        return false;
    }
    region_ = static_cast<SharedRegion*>(base);
    handle_ = fd;
    if (created) return true;
    // ready is atomic in the mapping; the creator sets it once the lock exists.
    int waited = 0;
    while (region_->ready.load(std::memory_order_acquire) == 0 && waited++ < kReadyWaitMs) sleepMs(1);
    if (region_->ready.load(std::memory_order_acquire) == 0) {
        unmapRegion();
        shm_unlink(object.c_str());  // its creator died before making the lock
        return false;
    }
    return true;
}

void SharedWorld::unmapRegion() {
    munmap(region_, sizeof(SharedRegion));
    close(int(handle_));
    region_ = nullptr;
    handle_ = -1;
}

bool SharedWorld::removeName() { return shm_unlink(objectName(name_).c_str()) == 0; }

void SharedWorld::initLock() {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(mutexIn(region_), &attributes);
    pthread_mutexattr_destroy(&attributes);
}

bool SharedWorld::lockRegion() {
    if (pthread_mutex_lock(mutexIn(region_)) != EOWNERDEAD) return false;
    pthread_mutex_consistent(mutexIn(region_));
    return true;
}

void SharedWorld::unlock() { pthread_mutex_unlock(mutexIn(region_)); }

void SharedWorld::wait(uint32_t seen, uint64_t timeoutNs) {
    const timespec timeout{time_t(timeoutNs / 1000000000), long(timeoutNs % 1000000000)};
    // Not FUTEX_PRIVATE: the word is in memory shared with other processes.
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&region_->wake), FUTEX_WAIT, seen, &timeout, nullptr, 0);
}

void SharedWorld::wake() {
    region_->wake.fetch_add(1, std::memory_order_release);
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&region_->wake), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

bool SharedWorld::holdMark(unsigned member) {
    struct flock lock = markLock(F_WRLCK, member);
    return fcntl(int(handle_), F_SETLK, &lock) == 0;
}

void SharedWorld::dropMark() {
    struct flock lock = markLock(F_UNLCK, member_);
    fcntl(int(handle_), F_SETLK, &lock);
}

bool SharedWorld::markHeld(unsigned member) const {
    // Another process's record lock shows; this process's own never does.
    struct flock lock = markLock(F_WRLCK, member);
    return fcntl(int(handle_), F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

uint32_t SharedWorld::processId() { return uint32_t(getpid()); }

void SharedWorld::pause() { sleepMs(1); }

}  // namespace vemu
