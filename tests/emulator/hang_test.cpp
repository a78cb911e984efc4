// SPDX-License-Identifier: MIT
// Reads and writes that hang until aborted: only the abort of their own
// direction, a close, an unplug or a reset ends them, and then they fail
// without effect.
#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "emulator_fixture.h"

namespace emutest {
namespace {

// Makes USB reads and writes of adapter 0 block on purpose and checks what releases them. A test
// arms a number of hangs for one direction, starts the blocking call on a second thread, waits
// until the emulator reports it as hung, and then ends it from the test's own thread. The released
// call returns 0, and a call that goes through returns 1. Waiting for the hung count before ending
// anything matters, because the other thread may not have entered its call yet.
enum class Direction { Read, Write };

uint32_t hungNow(Direction direction) {
    const VemuAdapterState state = adapterState(0);
    return direction == Direction::Read ? state.hung_reads : state.hung_writes;
}

// Waits for real until the number of hung calls is hung; generous, since the
// calling thread may be slow to start on a loaded machine.
bool waitForHung(Direction direction, uint32_t hung) {
    // Real time is needed here: the emulator's clock is virtual, while the thread being waited for
    // is scheduled by the system.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (hungNow(direction) != hung) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

int32_t call(Direction direction) {
    // The mode command is used because its effect shows: has_mode turns 1 only if the write got
    // through.
    if (direction == Direction::Write) return write(0, command(0, CMD_SET_MODE, 4, 0x30));
    uint8_t buffer[4096];
    uint32_t length = sizeof buffer;
    // A read with nothing pending still returns 1, so 0 means that the call failed and not that it
    // found no data.
    return CH375ReadData(0, buffer, &length);
}

class HangTest : public EmulatorTest {
protected:
    void SetUp() override {
        EmulatorTest::SetUp();
        openLink();
    }

    static int32_t setHang(Direction direction, uint32_t count) {
        return direction == Direction::Read ? vemu_hang_reads(0, count) : vemu_hang_writes(0, count);
    }
};

TEST_F(HangTest, AHungCallEndsOnlyByItsOwnAbortCloseUnplugOrReset) {
    struct Case {
        const char* name;
        Direction direction;
        std::function<void()> end;
        bool reopen;  // the end closed the link
    };
    const Case cases[] = {
        {"read, abort read", Direction::Read, [] { CH375AbortRead(0); }, false},
        {"read, close", Direction::Read, [] { CH375CloseDevice(0); }, true},
        {"read, unplug", Direction::Read,
         [] {
             vemu_unplug(0);
             // The adapter must be back before the loop can open the link again; the unplug alone
             // ends the read.
             vemu_replug(0);
         },
         true},
        {"read, reset", Direction::Read, [] { vemu_reset("clock=virtual"); }, true},
        {"write, abort write", Direction::Write, [] { CH375AbortWrite(0); }, false},
        {"write, close", Direction::Write, [] { CH375CloseDevice(0); }, true},
        {"write, detach", Direction::Write,
         [] {
             vemu_detach(0);
             vemu_attach(0, nullptr, 0x03);
         },
         true},
    };
    for (const Case& c : cases) {
        // Arms a single hang, so the first call uses it up and the later call in the same round
        // goes through.
        ASSERT_EQ(setHang(c.direction, 1), 1) << c.name;
        std::future<int32_t> hung = std::async(std::launch::async, call, c.direction);
        ASSERT_TRUE(waitForHung(c.direction, 1)) << c.name;
        // The aborts of the other direction and of the interrupt pipe leave it.
        if (c.direction == Direction::Read) CH375AbortWrite(0);
        if (c.direction == Direction::Write) CH375AbortRead(0);
        CH375AbortInter(0);
        // A timeout here is the wanted result: the call is still blocked after 50 ms, although the
        // unrelated aborts have run.
        EXPECT_EQ(hung.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout) << c.name;
        EXPECT_EQ(hungNow(c.direction), 1u) << c.name;

        c.end();
        // get blocks until the thread returns, so it has to come after the step that ends the
        // hang.
        EXPECT_EQ(hung.get(), 0) << c.name;
        EXPECT_EQ(hungNow(c.direction), 0u) << c.name;
        EXPECT_EQ(channelState(0, 0).has_mode, 0u) << c.name << ": the hung write had no effect";
        if (c.reopen) openLink();
        EXPECT_EQ(call(c.direction), 1) << c.name << ": one call hung, the next goes through";
        if (c.direction == Direction::Write) {
            // The write that went through has set channel 0's mode. The reset clears it, so that
            // the has_mode check of the next round starts from 0.
            ASSERT_EQ(write(0, command(0, CMD_RESET_CHANNEL)), 1);
        }
    }
}

TEST_F(HangTest, CountedAndAlwaysHangsWhileTheOtherDirectionWorks) {
    struct Case {
        Direction direction;
        uint32_t count;
        unsigned hangs;  // calls that hang before one goes through
    };
    // With a count of 2 the first two reads hang and the third goes through. VEMU_ALWAYS is not
    // used up by calls, so its 4 is simply how many are tried.
    const Case cases[] = {
        {Direction::Read, 2, 2},
        {Direction::Write, 3, 3},
        {Direction::Read, VEMU_ALWAYS, 4},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(setHang(c.direction, c.count), 1);
        const Direction other = c.direction == Direction::Read ? Direction::Write : Direction::Read;
        for (unsigned i = 0; i < c.hangs; ++i) {
            std::future<int32_t> hung = std::async(std::launch::async, call, c.direction);
            ASSERT_TRUE(waitForHung(c.direction, 1)) << "call " << i;
            // Runs on the test's own thread while the other call is still blocked, so it would
            // stall the test if a hang in one direction held up the other.
            EXPECT_EQ(call(other), 1) << "meanwhile the link works the other way";
            if (c.direction == Direction::Read) CH375AbortRead(0);
            if (c.direction == Direction::Write) CH375AbortWrite(0);
            EXPECT_EQ(hung.get(), 0);
        }
        // A counted hang has run out by now, but an endless one has to be cleared with a count of
        // 0 before a call can go through.
        if (c.count == VEMU_ALWAYS) {
            ASSERT_EQ(setHang(c.direction, 0), 1);
        }
        EXPECT_EQ(call(c.direction), 1) << "after " << c.hangs << " hung calls";
    }
}

TEST_F(HangTest, TwoHungReadsEndTogether) {
    ASSERT_EQ(vemu_hang_reads(0, VEMU_ALWAYS), 1);
    std::future<int32_t> first = std::async(std::launch::async, call, Direction::Read);
    std::future<int32_t> second = std::async(std::launch::async, call, Direction::Read);
    // Both reads must be inside the call before the close. One that came later would return 0 as
    // well, but because the link was closed and not because its hang was ended.
    ASSERT_TRUE(waitForHung(Direction::Read, 2));
    CH375CloseDevice(0);
    EXPECT_EQ(first.get(), 0);
    EXPECT_EQ(second.get(), 0);
    EXPECT_EQ(adapterState(0).hung_reads, 0u);
    // Each failed read has a log entry of its own, unlike idle reads that succeed, which are
    // merged.
    const std::vector<VemuLogEntry> log = logOf(0);
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const VemuLogEntry& e) { return e.call == VEMU_CALL_READ && e.result == 0; }),
              2);
}

TEST_F(HangTest, NoHangForABadAdapterOrAClosedLink) {
    EXPECT_EQ(vemu_hang_reads(1, 1), 0) << "adapter 1 is not attached";
    EXPECT_EQ(vemu_hang_writes(VEMU_MAX_ADAPTERS, 1), 0);
    ASSERT_EQ(vemu_hang_reads(0, VEMU_ALWAYS), 1);
    ASSERT_EQ(vemu_hang_writes(0, VEMU_ALWAYS), 1);
    CH375CloseDevice(0);
    // Called directly and not on another thread: the armed hang must not take hold on a closed
    // link, or this line would not return.
    EXPECT_EQ(call(Direction::Read), 0) << "fails at once on a closed link";
    EXPECT_EQ(call(Direction::Write), 0);
    EXPECT_EQ(hungNow(Direction::Read) + hungNow(Direction::Write), 0u);
}

}  // namespace
}  // namespace emutest
