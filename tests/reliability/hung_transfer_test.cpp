// SPDX-License-Identifier: MIT
// Driver transfers that end only when aborted, and transmits racing a close,
// through the real library and its real poll timer: the emulator's reads and
// writes hang until CH375AbortRead / CH375AbortWrite, as a driver without a
// time-out does when its device stalls. Closes, reopens and process exit
// must still return, and no driver call may follow a link's close. Bounds
// are generous (seconds for what takes milliseconds): they only tell a hang.
#include <vector>

#include "reliability_fixture.h"

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace reliability {
namespace {

constexpr auto kPrompt = 10s;

// Milliseconds a call takes, measured on the wall clock.
template <typename Call>
Clock::duration timed(Call call) {
    const auto start = Clock::now();
    call();
    return Clock::now() - start;
}

// The driver calls logged for an adapter since its last log clear.
std::vector<VemuLogEntry> driverLog(uint32_t adapter) {
    std::vector<VemuLogEntry> entries(vemu_log_count(adapter));
    entries.resize(vemu_log_read(adapter, 0, entries.data(), static_cast<uint32_t>(entries.size())));
    return entries;
}

// Nothing is read or written on the link after the close that released it.
void expectNoTransferAfterClose(uint32_t adapter) {
    const auto entries = driverLog(adapter);
    bool closed = false;
    for (const auto& entry : entries) {
        if (entry.call == VEMU_CALL_CLOSE) closed = true;
        if (closed) {
            EXPECT_NE(entry.call, VEMU_CALL_WRITE) << "a write after the link's close";
            EXPECT_NE(entry.call, VEMU_CALL_READ) << "a read after the link's close";
        }
    }
    EXPECT_TRUE(closed);
}

class HungTransfer : public ReliabilityTest {
protected:
    const char* emulatorConfig() const override { return "adapters=3"; }
    void hangEveryRead(uint32_t adapter) {
        ASSERT_EQ(vemu_hang_reads(adapter, VEMU_ALWAYS), 1);
        ASSERT_TRUE(eventually([adapter] { return adapterState(adapter).hung_reads == 1; }));
    }
};

// A close whose read hangs returns within the abort and a few poll periods,
// and so does the close of a second, healthy adapter afterwards (the last
// close, which stops the timer).
TEST_F(HungTransfer, CloseWithItsReadHangingReturnsPromptly) {
    openAndStart(0);
    openAndStart(1);
    hangEveryRead(0);
    vemu_log_clear(0);
    EXPECT_LT(timed([] { EXPECT_EQ(VCI_CloseDevice(kDeviceType, 0), 1u); }), kPrompt);
    EXPECT_EQ(adapterState(0).hung_reads, 0u);
    EXPECT_EQ(adapterState(0).open, 0u);
    expectNoTransferAfterClose(0);
    EXPECT_LT(timed([] { EXPECT_EQ(VCI_CloseDevice(kDeviceType, 1), 1u); }), kPrompt);
}

// Opens and closes of another adapter meanwhile return as usual; the open
// goes unanswered, since the one poll cycle waits in the hung read until its
// adapter is closed, and succeeds once it is.
TEST_F(HungTransfer, OtherAdaptersOpenAndCloseWhileOneReadHangs) {
    openAndStart(0);
    hangEveryRead(0);
    for (int round = 0; round < 2; ++round) {
        EXPECT_LT(timed([] { VCI_OpenDevice(kDeviceType, 2, 0); }), kPrompt);
        EXPECT_LT(timed([] { EXPECT_EQ(VCI_CloseDevice(kDeviceType, 2), 1u); }), kPrompt);
    }
    EXPECT_LT(timed([] { EXPECT_EQ(VCI_CloseDevice(kDeviceType, 0), 1u); }), kPrompt);
    EXPECT_EQ(VCI_OpenDevice(kDeviceType, 2, 0), 1u);
}

// A reopen aborts the hung read, reopens the link and is answered again;
// frames sent afterwards arrive.
TEST_F(HungTransfer, ReopenWithItsReadHangingAnswersAgain) {
    openAndStart(0);
    ASSERT_EQ(vemu_hang_reads(0, 1), 1);
    ASSERT_TRUE(eventually([] { return adapterState(0).hung_reads == 1; }));
    EXPECT_LT(timed([] { EXPECT_EQ(VCI_OpenDevice(kDeviceType, 0, 0), 1u); }), kPrompt);
    EXPECT_EQ(adapterState(0).hung_reads, 0u);
    startChannel(0, 0);
    startChannel(0, 1);
    const uint32_t generator = addGenerator(0, 0x321, 1000, 20);
    std::vector<CanFrame> frames;
    receiveUntil(0, 0, 20, frames);
    EXPECT_EQ(sequencesOf(frames, 0x321).size(), 20u);
    vemu_remove_generator(generator);
}

// Transmits from another thread race a close: every call returns, none
// writes after the link's close, and a failed one says so.
TEST_F(HungTransfer, TransmitRacingCloseNeverWritesOnAReleasedLink) {
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        openAndStart(0);
        vemu_log_clear(0);
        std::atomic<bool> running{true};
        std::atomic<uint32_t> calls{0};
        std::thread sender([&] {
            CanFrame frames[20] = {};
            for (uint32_t k = 0; k < 20; ++k) frames[k].identifier = 0x100 + k;
            while (running) {
                VCI_Transmit(kDeviceType, 0, 0, frames, 20);
                ++calls;
            }
        });
        ASSERT_TRUE(eventually([&] { return calls.load() > static_cast<uint32_t>(round % 5); }));
        EXPECT_EQ(VCI_CloseDevice(kDeviceType, 0), 1u);
        running = false;
        sender.join();
        expectNoTransferAfterClose(0);
    }
}

// A write that hangs is ended by the close's abort; the transmit reports the
// failure and the close waits for it before releasing the link.
TEST_F(HungTransfer, CloseEndsAHungWrite) {
    openAndStart(0);
    ASSERT_EQ(vemu_hang_writes(0, 1), 1);
    std::atomic<uint32_t> sent{99};
    std::thread sender([&] {
        CanFrame frame{};
        frame.identifier = 0x55;
        sent = VCI_Transmit(kDeviceType, 0, 0, &frame, 1);
    });
    ASSERT_TRUE(eventually([] { return adapterState(0).hung_writes == 1; }));
    vemu_log_clear(0);
    EXPECT_LT(timed([] { EXPECT_EQ(VCI_CloseDevice(kDeviceType, 0), 1u); }), kPrompt);
    sender.join();
    EXPECT_EQ(sent.load(), 0u);
    EXPECT_EQ(adapterState(0).hung_writes, 0u);
    expectNoTransferAfterClose(0);
}

#ifndef _WIN32
// A process that ends with an adapter open and its read hung still ends: the
// library's unload aborts the read before it joins the timer thread.
TEST_F(HungTransfer, ProcessExitWithAHungReadFinishes) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (VCI_OpenDevice(kDeviceType, 0, 0) != 1) _exit(2);
        vemu_hang_reads(0, VEMU_ALWAYS);
        if (!eventually([] { return adapterState(0).hung_reads == 1; })) _exit(3);
        exit(0);  // runs the library's unload, with the read hung
    }
    int status = -1;
    const bool ended = eventually([&] { return waitpid(child, &status, WNOHANG) == child; }, kPrompt);
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    EXPECT_TRUE(ended) << "the process did not end with a read hung";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}
#endif

}  // namespace
}  // namespace reliability
