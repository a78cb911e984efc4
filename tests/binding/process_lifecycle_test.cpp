// SPDX-License-Identifier: MIT
// The library on its real POSIX platform in the life of a process, over a
// fake driver defined here whose reads take about 300 us and stream frames:
// forks while a read is in flight (held there, or wherever a fork lands in a
// stream), exit() from a SIGTERM handler while the poll thread is inside a
// read and from the poll thread itself, and a timer thread that cannot be
// created. Every child process must end within a second.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "ch375_driver_abi.h"
#include "lifecycle/open_close.h"
#include "registry/adapter_table.h"
#include "velmora.h"
#include "wire_bytes.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint32_t kDeviceType = 4;
constexpr uint32_t kAdapter = 0;
constexpr long kReadNanos = 300'000;
constexpr auto kChildPatience = 1s;

enum ReadAction : int { kNothing, kExitInRead, kRaiseSigtermInRead };

std::atomic<bool> gAnswerPending{false};
std::atomic<bool> gStreaming{false};
std::atomic<bool> gHoldReads{false};
std::atomic<int> gReadAction{kNothing};
std::atomic<uint32_t> gReadAborts{0};
std::atomic<uint32_t> gReadsInFlight{0};
std::atomic<uint32_t> gReadsHeld{0};
std::atomic<uint32_t> gCloses{0};
std::atomic<uint32_t> gSequence{0};
std::atomic<pid_t> gReadingThread{0};
std::atomic<bool> gFailThreadCreation{false};

pid_t threadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

void sleepNanos(long nanos) {
    timespec duration{0, nanos};
    while (nanosleep(&duration, &duration) == -1 && errno == EINTR) {}
}

void putRecord(uint8_t* at, const std::vector<uint8_t>& record) { std::memcpy(at, record.data(), record.size()); }

}  // namespace

// The fake driver: one adapter at every link index, answering its identity
// query with a presence answer and, while streaming, handing out two frames
// per read. A read takes about 300 us; held, it lasts until aborted.
extern "C" {
void* CH375_CALL CH375OpenDevice(uint32_t) { return &gAnswerPending; }
void CH375_CALL CH375CloseDevice(uint32_t) {
    ++gCloses;
    ++gReadAborts;
}
int32_t CH375_CALL CH375SetExclusive(uint32_t, uint32_t) { return 1; }
int32_t CH375_CALL CH375SetBufUpload(uint32_t, uint32_t) { return 1; }
int32_t CH375_CALL CH375SetBufDownload(uint32_t, uint32_t) { return 1; }
int32_t CH375_CALL CH375WriteData(uint32_t, void* buffer, uint32_t* length) {
    const auto* packet = static_cast<const uint8_t*>(buffer);
    if (*length == 14 && (packet[0] & 0x80) &&
        velmora::testing::le32At({packet, packet + 14}, 1) == velmora::testing::CMD_QUERY_INFO)
        gAnswerPending = true;
    return 1;
}
int32_t CH375_CALL CH375ReadData(uint32_t, void* buffer, uint32_t* length) {
    ++gReadsInFlight;
    gReadingThread = threadId();
    const uint32_t abortsBefore = gReadAborts.load();
    if (gReadAction == kExitInRead) exit(0);
    if (gReadAction == kRaiseSigtermInRead) kill(getpid(), SIGTERM);
    sleepNanos(kReadNanos);
    if (gHoldReads) {
        ++gReadsHeld;
        while (gHoldReads && gReadAborts.load() == abortsBefore) sleepNanos(100'000);
        --gReadsHeld;
    }
    auto* out = static_cast<uint8_t*>(buffer);
    uint32_t records = 0;
    if (gAnswerPending.exchange(false)) {
        putRecord(out, velmora::testing::uploadRecord(velmora::testing::RSP_PRESENCE, 0, {0, 0x03}, 0));
        records = 1;
    } else if (gStreaming) {
        for (; records < 2; ++records) {
            std::vector<uint8_t> data;
            velmora::testing::appendLe32(data, gSequence++);
            putRecord(out + 16 * records, velmora::testing::uploadRecord(0x100, 8, data, records % 2));
        }
    }
    *length = 16 * records;
    --gReadsInFlight;
    return 1;
}
int32_t CH375_CALL CH375AbortWrite(uint32_t) { return 1; }
int32_t CH375_CALL CH375AbortRead(uint32_t) {
    ++gReadAborts;
    return 1;
}
int32_t CH375_CALL CH375AbortInter(uint32_t) { return 1; }

// Thread creation as the platform layer's own call sees it (the test links
// with --wrap=pthread_create): it fails, as under a used-up ulimit -u, while
// the test says so.
int __real_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
int __wrap_pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*), void* argument) {
    if (gFailThreadCreation) return EAGAIN;
    return __real_pthread_create(thread, attributes, start, argument);
}
}

namespace {

// Waits for a child up to the patience; kills it if it is still there.
// Returns its wait status, or -1 when it had to be killed.
int awaitChild(pid_t child, Clock::duration patience = kChildPatience) {
    const auto deadline = Clock::now() + patience;
    int status = 0;
    while (waitpid(child, &status, WNOHANG) != child) {
        if (Clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(200us);
    }
    return status;
}

bool exitedWith(int status, int code) { return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == code; }

class ProcessLifecycle : public ::testing::Test {
protected:
    void SetUp() override {
        gReadAction = kNothing;
        gHoldReads = false;
        gStreaming = false;
        ASSERT_EQ(VCI_OpenDevice(kDeviceType, kAdapter, 0), 1u);
    }
    void TearDown() override {
        gHoldReads = false;
        gStreaming = false;
        EXPECT_EQ(VCI_CloseDevice(kDeviceType, kAdapter), 1u);
        EXPECT_FALSE(velmora::lifecycle::pollTimerRunning());
    }

    static bool awaitHeldRead() {
        const auto deadline = Clock::now() + 10s;
        while (gReadsHeld.load() == 0)
            if (Clock::now() > deadline) return false;
        return true;
    }
};

// A child forked while the poll thread is inside a driver read (held there):
// the child has no poll thread and that read is not its own, so its close
// and its exit() return at once instead of waiting for the read to end.
TEST_F(ProcessLifecycle, ChildForkedMidReadClosesAndExits) {
    for (const bool closeFirst : {true, false}) {
        SCOPED_TRACE(closeFirst ? "close, then exit()" : "exit() alone");
        gHoldReads = true;
        ASSERT_TRUE(awaitHeldRead());
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (closeFirst && VCI_CloseDevice(kDeviceType, kAdapter) != 1) _exit(2);
            exit(0);  // runs the library's unload
        }
        const int status = awaitChild(child);
        gHoldReads = false;
        EXPECT_TRUE(exitedWith(status, 0)) << "the child did not end within a second: " << status;
    }
}

// A child forked while a receive of the parent's holds a ring's slots: its
// reopen of the adapter does not wait for that copy, which goes on only in
// the parent; the child polls with a timer thread of its own and is answered.
TEST_F(ProcessLifecycle, ChildReopensWhileAParentReceiveHoldsTheRing) {
    velmora::ReceiveRing& ring = velmora::channelAt(kAdapter, 0).ring;
    ASSERT_TRUE(ring.hold(ring.cursor()));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (VCI_OpenDevice(kDeviceType, kAdapter, 0) != 1) _exit(2);
        if (VCI_CloseDevice(kDeviceType, kAdapter) != 1) _exit(3);
        exit(0);
    }
    const int status = awaitChild(child);
    ring.release();
    EXPECT_TRUE(exitedWith(status, 0)) << status;
}

// 300 forks while frames stream (reads of about 300 us, one every
// millisecond, a receiving thread taking them): every child, whatever its
// fork landed in, closes the adapter or not and exits within a second.
TEST_F(ProcessLifecycle, ForksMidStreamEveryChildEndsWithinASecond) {
    constexpr int kForks = 300;
    constexpr int kLandedInARead = 10;  // exit code of a child forked mid-read
    gStreaming = true;
    std::atomic<bool> receiving{true};
    std::atomic<uint64_t> received{0};
    std::thread receiver([&] {
        CanFrame frames[64];
        while (receiving) received += VCI_Receive(kDeviceType, kAdapter, 0, frames, 64, 20 * 10);
    });
    int late = 0;
    int midRead = 0;
    for (int k = 0; k < kForks; ++k) {
        std::this_thread::sleep_for(std::chrono::microseconds(300 + 137 * (k % 7)));
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const bool inRead = gReadsInFlight.load() != 0;
            if (k % 2 == 0 && VCI_CloseDevice(kDeviceType, kAdapter) != 1) _exit(2);
            exit(inRead ? kLandedInARead : 0);
        }
        const int status = awaitChild(child);
        if (status == -1) ++late;
        if (exitedWith(status, kLandedInARead)) ++midRead;
        EXPECT_TRUE(exitedWith(status, 0) || exitedWith(status, kLandedInARead)) << "fork " << k << ": " << status;
    }
    receiving = false;
    receiver.join();
    std::printf("fork probe: %d forks, %d inside a driver read, %d children later than a second\n", kForks, midRead,
                late);
    EXPECT_EQ(late, 0);
    EXPECT_GT(midRead, 0) << "no fork landed inside a read: the probe proved nothing";
    EXPECT_GT(received.load(), 0u) << "the stream ran in the parent";
}

// A SIGTERM raised while the poll thread is inside a driver read, at a time
// when every application thread blocks it: the timer thread blocks every
// signal, so the signal waits for an application thread instead of running
// the handler, and its exit(), on the poll thread in the middle of the read.
// Once the main thread lets it in, the handler's exit() there waits for the
// read as an unload from any application thread does, and the process ends.
TEST_F(ProcessLifecycle, SigtermDuringAReadIsHandledOffThePollThread) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGTERM, [](int) { exit(threadId() == gReadingThread.load() ? 3 : 0); });
        // The child's own poll thread, which the reopen starts from this
        // thread, SIGTERM not blocked yet.
        VCI_OpenDevice(kDeviceType, kAdapter, 0);
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &term, nullptr);
        gReadAction = kRaiseSigtermInRead;
        sleepNanos(50'000'000);
        pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
        for (;;) pause();
    }
    const int status = awaitChild(child);
    EXPECT_TRUE(exitedWith(status, 0)) << "3: the handler ran on the poll thread; -1: no end within a second; "
                                       << status;
}

// exit() on the poll thread itself, inside a driver read (a driver, or a
// handler of the application's, ending the process there): the unload runs
// on the timer thread and does not wait for its own read or join itself.
TEST_F(ProcessLifecycle, ExitOnThePollThreadInsideAReadFinishes) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        gReadAction = kExitInRead;
        VCI_OpenDevice(kDeviceType, kAdapter, 0);
        for (;;) pause();
    }
    const int status = awaitChild(child);
    EXPECT_TRUE(exitedWith(status, 0)) << status;
}

// No thread can be created: the open fails at once with STATUS_OPEN_FAILED,
// the link closed again and no timer left; once threads can be created the
// adapter opens.
TEST(ThreadCreation, OpenFailsWhenTheTimerThreadCannotStart) {
    constexpr uint32_t kOther = 3;
    const uint32_t closesBefore = gCloses.load();
    gFailThreadCreation = true;
    const auto start = Clock::now();
    const uint32_t opened = VCI_OpenDevice(kDeviceType, kOther, 0);
    const auto took = Clock::now() - start;
    gFailThreadCreation = false;
    EXPECT_EQ(opened, 0u);
    EXPECT_LT(took, 400ms) << "the open asked on for an answer nothing could see";
    ErrorInfo info{};
    ASSERT_EQ(VCI_ReadErrInfo(kDeviceType, kOther, 0, &info), 1u);
    EXPECT_EQ(info.status_word, static_cast<uint32_t>(STATUS_OPEN_FAILED | STATUS_NOT_OPEN));
    EXPECT_FALSE(velmora::lifecycle::pollTimerRunning());
    EXPECT_EQ(gCloses.load(), closesBefore + 1) << "the link is closed again";

    EXPECT_EQ(VCI_OpenDevice(kDeviceType, kOther, 0), 1u);
    EXPECT_EQ(VCI_CloseDevice(kDeviceType, kOther), 1u);
    EXPECT_FALSE(velmora::lifecycle::pollTimerRunning());
}

}  // namespace
