// SPDX-License-Identifier: MIT
// The lock of a shared world against processes that stop, die or fork in
// the middle of a call: a stopped holder is named once and every wait for
// it ends, an abort, a close and an exit end without the world, a holder
// killed at a chosen point leaves a world that locks and is whole, a member
// that leaves ends its own hung reads, and a child forked mid-stream never
// waits for what its parent's threads held.
#include <future>
#include <memory>

#include "shared_world_fixture.h"

namespace emutest {
namespace {

using namespace std::chrono_literals;

using WorldLockTest = SharedWorldTest;

std::string busOf(uint32_t adapter, uint32_t channel) {
    char name[VEMU_BUS_NAME_MAX + 1] = {};
    return vemu_channel_bus(adapter, channel, name, sizeof name) == 1 ? std::string(name) : std::string("?");
}

TEST_F(WorldLockTest, AStoppedHolderIsNamedOnceAndEveryWaitForItEnds) {
    const Flag joined("joined"), stopped("stopped"), checked("checked"), resumed("resumed");
    Child waiter([&] {
        if (vemu_reset(text().c_str()) != 1) return false;
        joined.raise();
        if (!stopped.await()) return false;
        VemuChannelState state{};
        const auto start = Clock::now();
        const bool gaveUp = vemu_channel_state(0, 0, &state) == 0;
        const auto waited = Clock::now() - start;
        // The world is known to be held now: each call tries once, briefly.
        bool brief = true;
        for (int i = 0; i < 5; ++i) {
            const auto before = Clock::now();
            brief = brief && vemu_channel_state(0, 0, &state) == 0 && Clock::now() - before < 500ms;
        }
        checked.raise();
        if (!resumed.await()) return false;
        return gaveUp && waited >= 900ms && waited < 10s && brief &&
               eventually([&] { return vemu_channel_state(0, 0, &state) == 1; });
    });
    Child holder(stoppingHolder(text()));
    ASSERT_EQ(vemu_reset(text().c_str()), 1);
    waiter.start();
    ASSERT_TRUE(joined.await());
    holder.start();
    ASSERT_TRUE(holder.waitStopped());
    stopped.raise();
    ASSERT_TRUE(checked.await());
    holder.resume();
    EXPECT_EQ(holder.finish(), 0);
    resumed.raise();
    EXPECT_EQ(waiter.finish(), 0);
    EXPECT_EQ(linesOf(waiter.errors()),
              std::vector<std::string>{"velmora emulator: shared world \"" + name_ + "\" is held by process " +
                                       std::to_string(holder.pid()) +
                                       ", which is stopped; reads wait for it, other calls give up"});
}

TEST_F(WorldLockTest, AReadWaitsOutAStoppedHolderAndGoesOn) {
    // A read waits for the world as a driver read waits for data, so that
    // the host does not take the stop for a broken link.
    const Flag joined("joined"), stopped("stopped");
    Child reader([&] {
        if (vemu_reset(text().c_str()) != 1 || CH375OpenDevice(0) == CH375_INVALID_HANDLE) return false;
        joined.raise();
        if (!stopped.await()) return false;
        uint8_t buffer[4096];
        uint32_t length = sizeof buffer;
        const auto start = Clock::now();
        const int32_t read = CH375ReadData(0, buffer, &length);
        return read == 1 && Clock::now() - start >= 1s;
    });
    Child holder(stoppingHolder(text()));
    ASSERT_EQ(vemu_reset(text().c_str()), 1);
    reader.start();
    ASSERT_TRUE(joined.await());
    holder.start();
    ASSERT_TRUE(holder.waitStopped());
    stopped.raise();
    std::this_thread::sleep_for(1500ms);
    holder.resume();
    EXPECT_EQ(holder.finish(), 0);
    EXPECT_EQ(reader.finish(), 0);
    EXPECT_EQ(linesOf(reader.errors()),
              std::vector<std::string>{"velmora emulator: shared world \"" + name_ + "\" is held by process " +
                                       std::to_string(holder.pid()) +
                                       ", which is stopped; reads wait for it, other calls give up"});
}

TEST_F(WorldLockTest, AnAbortACloseAndAnExitEndWhileAStoppedMemberHoldsTheWorld) {
    const Flag joined("joined"), exiterJoined("exiter"), stopped("stopped"), checked("checked"), resumed("resumed");
    Child member([&] {
        if (vemu_reset(text().c_str()) != 1 || CH375OpenDevice(0) == CH375_INVALID_HANDLE) return false;
        std::atomic<bool> readEnded{false};
        Clock::time_point endedAt;
        std::thread reader([&] {
            uint8_t buffer[4096];
            for (uint32_t length = sizeof buffer; CH375ReadData(0, buffer, &length) == 1; length = sizeof buffer) {}
            endedAt = Clock::now();
            readEnded = true;
        });
        joined.raise();
        if (!stopped.await()) return false;
        std::this_thread::sleep_for(100ms);  // the reader waits for the world now
        const bool waiting = !readEnded;
        const auto abortAt = Clock::now();
        CH375AbortRead(0);
        reader.join();
        const bool readEndedByTheAbort = waiting && endedAt - abortAt < 300ms;
        const auto closeAt = Clock::now();
        CH375CloseDevice(0);
        const bool closeBrief = Clock::now() - closeAt < 500ms;
        checked.raise();
        if (!resumed.await()) return false;
        // The close given up on for want of the world is done at the next call.
        VemuAdapterState state{};
        return readEndedByTheAbort && closeBrief && vemu_adapter_state(0, &state) == 1 && state.open == 0;
    });
    Child exiter([&] {
        if (vemu_reset(text().c_str()) != 1 || CH375OpenDevice(1) == CH375_INVALID_HANDLE) return false;
        exiterJoined.raise();
        return stopped.await();  // then exits, leaving the world without having it
    });
    Child holder(stoppingHolder(text("adapters=2")));
    ASSERT_EQ(vemu_reset(text("adapters=2").c_str()), 1);
    member.start();
    exiter.start();
    ASSERT_TRUE(joined.await());
    ASSERT_TRUE(exiterJoined.await());
    holder.start();
    ASSERT_TRUE(holder.waitStopped());
    stopped.raise();
    EXPECT_EQ(exiter.finishWithin(3s), std::optional<int>(0)) << "an exit waits for a stopped member";
    ASSERT_TRUE(checked.await());
    holder.resume();
    EXPECT_EQ(holder.finish(), 0);
    resumed.raise();
    EXPECT_EQ(member.finish(), 0) << member.errors();
    // Both links are free: one closed late, one left by a process gone.
    EXPECT_TRUE(eventually([] { return CH375OpenDevice(0) != CH375_INVALID_HANDLE; }));
    EXPECT_TRUE(eventually([] { return CH375OpenDevice(1) != CH375_INVALID_HANDLE; }));
}

TEST_F(WorldLockTest, AMemberKilledMidUpdateLeavesEveryChannelOnExactlyOneBus) {
    ASSERT_EQ(vemu_reset(text("adapters=2; bus.spare=0:1").c_str()), 1);
    // Killed as it moves 1:1 from a1 to spare: off a1's list, spare on its
    // record, not yet on spare's list.
    Child mover([&] {
        return vemu_reset(text().c_str()) == 1 && vemu_stop_at(VEMU_STOP_JOINING_BUS) == 1 &&
               vemu_wire(1, 1, "spare") == 1;
    });
    mover.start();
    ASSERT_TRUE(mover.waitStopped());
    mover.kill9();
    EXPECT_EQ(mover.finish(), -1);
    EXPECT_EQ(busOf(1, 1), "spare");
    openLink(0);
    openLink(1);
    startChannel(0, 1);
    startChannel(1, 0);
    startChannel(1, 1);
    ASSERT_EQ(write(0, dataPacket(1, {Frame{0x42}})), 1);
    // Acknowledged and received once, by 1:1 alone.
    ASSERT_TRUE(eventually([] { return channelCounters(0, 1).frames_sent == 1; }, 3s));
    std::vector<DecodedRecord> frames;
    ASSERT_TRUE(eventually([&] {
        for (const DecodedRecord& record : drainFrames(1)) frames.push_back(record);
        return !frames.empty();
    }));
    std::this_thread::sleep_for(20ms);
    for (const DecodedRecord& record : drainFrames(1)) frames.push_back(record);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].codeWord, 0x42u);
    EXPECT_EQ(frames[0].channel, 1u);
    EXPECT_EQ(channelCounters(1, 0).frames_received, 0u);
}

TEST_F(WorldLockTest, TheLockOfAHolderThatDiedGoesToOneWaiterOnly) {
    // Two waiters that stop as soon as they have the world: while the one
    // that took the lock over is stopped, the other cannot have it.
    const Flag firstJoined("first"), secondJoined("second"), call("call");
    const auto waiter = [&](const Flag& joined) {
        return [&] {
            if (vemu_reset(text().c_str()) != 1 || vemu_stop_at(VEMU_STOP_LOCKED) != 1) return false;
            joined.raise();
            VemuAdapterState state{};
            return call.await() && vemu_adapter_state(0, &state) == 1;
        };
    };
    Child first(waiter(firstJoined)), second(waiter(secondJoined));
    Child doomed(stoppingHolder(text()));
    ASSERT_EQ(vemu_reset(text().c_str()), 1);
    first.start();
    second.start();
    ASSERT_TRUE(firstJoined.await());
    ASSERT_TRUE(secondJoined.await());
    doomed.start();
    ASSERT_TRUE(doomed.waitStopped());
    call.raise();
    std::this_thread::sleep_for(100ms);  // both wait for the lock
    doomed.kill9();
    EXPECT_EQ(doomed.finish(), -1);
    const bool firstStopped = first.stopsWithin(3s);
    const bool secondStopped = second.stopsWithin(firstStopped ? 2s : 3s);
    ASSERT_NE(firstStopped, secondStopped) << "both or neither of the waiters had the lock";
    // The other gave up waiting; the one stopped holding the lock ends once continued.
    Child& holder = firstStopped ? first : second;
    Child& other = firstStopped ? second : first;
    EXPECT_EQ(other.finishWithin(kPatience), std::optional<int>(1));
    holder.resume();
    EXPECT_EQ(holder.finish(), 0);
}

TEST_F(WorldLockTest, AMemberBlockedWritingToStderrHoldsNothing) {
    // The member's stderr is a pipe nobody reads, full: the line its call
    // says blocks it, and must not block the world with it.
    const Flag calling("calling");
    Child member([&] {
        if (vemu_reset(text().c_str()) != 1) return false;
        fcntl(STDERR_FILENO, F_SETFL, fcntl(STDERR_FILENO, F_GETFL) | O_NONBLOCK);
        while (::write(STDERR_FILENO, "x", 1) == 1) {}
        fcntl(STDERR_FILENO, F_SETFL, fcntl(STDERR_FILENO, F_GETFL) & ~O_NONBLOCK);
        calling.raise();
        return vemu_configure("bogus") == 0;
    });
    ASSERT_EQ(vemu_reset(text().c_str()), 1);
    member.start();
    ASSERT_TRUE(calling.await());
    std::this_thread::sleep_for(100ms);  // the member is blocked writing now
    VemuAdapterState state{};
    const auto start = Clock::now();
    EXPECT_EQ(vemu_adapter_state(0, &state), 1);
    EXPECT_LT(Clock::now() - start, 500ms);
    const std::string errors = member.errors();  // reads the pipe empty, so the member goes on
    EXPECT_NE(errors.find("velmora emulator: ignoring \"bogus\""), std::string::npos);
    EXPECT_EQ(member.finish(), 0);
}

// A member's part: send count frames of identifier 0x100 + adapter, each
// with its sequence number, while receiving the other member's, which must
// come exactly once each, in order.
bool exchange(const std::string& text, uint32_t adapter, uint32_t other, uint32_t count) {
    if (!joinAndStart(text, adapter) || !eventually([other] { return onBus(other); })) return false;
    std::atomic<bool> sent{true};
    std::thread writer([&] {
        for (uint32_t sequence = 0; sequence < count && sent; sequence += 4) {
            std::vector<Frame> frames;
            for (uint32_t k = sequence; k < std::min(count, sequence + 4); ++k) {
                Frame frame{0x100 + adapter};
                frame.length = 4;
                std::memcpy(frame.data, &k, 4);
                frames.push_back(frame);
            }
            if (write(adapter, dataPacket(0, frames)) != 1) sent = false;
        }
    });
    HostDecoder decoder;
    uint32_t next = 0;
    bool inOrder = true;
    const bool received = eventually([&] {
        uint8_t buffer[4096];
        uint32_t length = sizeof buffer;
        if (CH375ReadData(adapter, buffer, &length) != 1) return false;
        for (const DecodedRecord& record : decoder.decodeRead(buffer, length)) {
            if (record.codeWord & 0x40000000) continue;  // a response
            uint32_t sequence = 0;
            std::memcpy(&sequence, record.data, 4);
            inOrder = inOrder && record.codeWord == 0x100 + other && sequence == next;
            ++next;
        }
        return next >= count;
    });
    writer.join();
    // Its own frames all out before it exits, which would discard them.
    const bool out = eventually([&] { return channelCounters(adapter, 0).frames_sent == count; });
    std::this_thread::sleep_for(50ms);
    return sent && received && inOrder && next == count && out && channelCounters(adapter, 0).frames_received == count;
}

TEST_F(WorldLockTest, AfterAHolderWasKilledTwoMembersExchangeTenThousandFramesEachWay) {
    constexpr uint32_t kFrames = 10000;
    Child doomed(stoppingHolder(text()));
    Child first([&] { return exchange(text(), 0, 1, kFrames); });
    Child second([&] { return exchange(text(), 1, 0, kFrames); });
    ASSERT_EQ(vemu_reset(text("adapters=2; bus.lab=0:0,1:0").c_str()), 1);
    doomed.start();
    ASSERT_TRUE(doomed.waitStopped());
    doomed.kill9();
    EXPECT_EQ(doomed.finish(), -1);
    first.start();
    second.start();
    EXPECT_EQ(first.finish(), 0) << first.errors();
    EXPECT_EQ(second.finish(), 0) << second.errors();
}

TEST_F(WorldLockTest, AMemberThatLeavesEndsItsOwnHungRead) {
    const Flag left("left");
    Child observer([&] {
        if (vemu_reset(text().c_str()) != 1 || !left.await()) return false;
        return eventually([] {
            const VemuAdapterState state = adapterState(0);
            return state.hung_reads == 0 && state.open == 0;
        });
    });
    ASSERT_EQ(vemu_reset(text().c_str()), 1);
    observer.start();
    openLink(0);
    ASSERT_EQ(vemu_hang_reads(0, 1), 1);
    // The reader may outlive a failing test: what it touches is its own.
    auto ended = std::make_shared<std::promise<int32_t>>();
    std::future<int32_t> result = ended->get_future();
    std::thread([ended] {
        uint8_t buffer[64];
        uint32_t length = sizeof buffer;
        ended->set_value(CH375ReadData(0, buffer, &length));
    }).detach();
    ASSERT_TRUE(eventually([] { return adapterState(0).hung_reads == 1; }));
    ASSERT_EQ(vemu_reset(nullptr), 1);
    ASSERT_EQ(result.wait_for(2s), std::future_status::ready) << "the hung read outlived the world it was in";
    EXPECT_EQ(result.get(), 0);
    left.raise();
    EXPECT_EQ(observer.finish(), 0);
}

TEST_F(WorldLockTest, AMemberThatExitsWithAHungReadEndsAndLeavesNothingHung) {
    Child member([&] {
        if (vemu_reset(text().c_str()) != 1 || CH375OpenDevice(0) == CH375_INVALID_HANDLE || vemu_hang_reads(0, 1) != 1)
            return false;
        std::thread([] {
            uint8_t buffer[64];
            uint32_t length = sizeof buffer;
            CH375ReadData(0, buffer, &length);
        }).detach();
        return eventually([] { return adapterState(0).hung_reads == 1; });  // then exits
    });
    ASSERT_EQ(vemu_reset(text().c_str()), 1);
    member.start();
    EXPECT_EQ(member.finishWithin(3s), std::optional<int>(0));
    EXPECT_TRUE(eventually([] {
        const VemuAdapterState state = adapterState(0);
        return state.hung_reads == 0 && state.open == 0;
    }));
    EXPECT_NE(CH375OpenDevice(0), CH375_INVALID_HANDLE);
}

// Threads of the parent in calls of every kind all the time: reads, writes
// waiting for room, a hung read, inspection.
class Stream {
public:
    Stream() {
        threads_.emplace_back([this] {
            uint8_t buffer[4096];
            while (!stop_) {
                uint32_t length = sizeof buffer;
                CH375ReadData(1, buffer, &length);
            }
        });
        threads_.emplace_back([this] {
            while (!stop_) write(0, dataPacket(0, std::vector<Frame>(4, Frame{0x77})));
        });
        threads_.emplace_back([this] {
            while (!stop_) {
                VemuAdapterState state{};
                vemu_adapter_state(0, &state);
            }
        });
        threads_.emplace_back([] {
            uint8_t buffer[64];
            uint32_t length = sizeof buffer;
            CH375ReadData(2, buffer, &length);  // hangs until the stream ends
        });
    }
    ~Stream() {
        stop_ = true;
        CH375AbortRead(2);
        CH375AbortWrite(0);
        for (std::thread& thread : threads_) thread.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// A forked child exits with what its parent's threads had allocated still
// allocated; the leak checker, where one is built in, is told so.
std::atomic<bool> inForkedChild{false};

}  // namespace
}  // namespace emutest

extern "C" int __lsan_is_turned_off() { return emutest::inForkedChild.load() ? 1 : 0; }

namespace emutest {
namespace {

// Forks count children while the stream runs; each calls into the emulator
// and exits. Returns how many did not end within a second.
int forksThatHang(int count) {
    int hung = 0;
    for (int i = 0; i < count; ++i) {
        const pid_t child = fork();
        if (child == 0) {
            inForkedChild = true;
            uint8_t buffer[4096];
            uint32_t length = sizeof buffer;
            VemuAdapterState state{};
            CH375ReadData(1, buffer, &length);
            CH375CloseDevice(0);
            vemu_adapter_state(0, &state);
            vemu_wire(1, 1, "elsewhere");
            std::exit(0);  // the emulator's exit handler runs too
        }
        const auto deadline = Clock::now() + 1s;
        int status = 0;
        while (waitpid(child, &status, WNOHANG) != child) {
            if (Clock::now() > deadline) {
                ++hung;
                kill(child, SIGKILL);
                waitpid(child, &status, 0);
                break;
            }
            std::this_thread::sleep_for(200us);
        }
    }
    return hung;
}

// The parent's world: two adapters on one bus, a generator at line rate, a
// third adapter whose reads hang.
constexpr const char* kStreamWorld = "adapters=3; bus.lab=0:0,1:0; gen=bus:lab,rate:max,len:8; 2.hang_reads=always";

void startStreamLinks() {
    for (uint32_t adapter = 0; adapter < 3; ++adapter) ASSERT_NE(CH375OpenDevice(adapter), CH375_INVALID_HANDLE);
    for (uint32_t adapter = 0; adapter < 2; ++adapter) {
        ASSERT_EQ(write(adapter, command(0, CMD_SET_MODE, 0, 0x21)), 1);
        ASSERT_EQ(write(adapter, command(0, CMD_SET_BITRATE, kCode1M)), 1);
    }
}

TEST_F(WorldLockTest, ChildrenForkedMidStreamFromAProcessOfItsOwnWorldNeverWait) {
    ASSERT_EQ(vemu_reset(kStreamWorld), 1);
    startStreamLinks();
    int hung = 0;
    {
        Stream stream;
        std::this_thread::sleep_for(20ms);
        hung = forksThatHang(300);
    }
    EXPECT_EQ(hung, 0) << "children that did not end within a second";
}

TEST_F(WorldLockTest, ChildrenForkedMidStreamFromAMemberNeverWaitAndLeaveItsLinksAlone) {
    ASSERT_EQ(vemu_reset(text(kStreamWorld).c_str()), 1);
    startStreamLinks();
    int hung = 0;
    {
        Stream stream;
        std::this_thread::sleep_for(20ms);
        hung = forksThatHang(300);
        EXPECT_EQ(adapterState(0).open, 1u) << "a child's close closed its parent's link";
        EXPECT_EQ(busOf(1, 1), "a1") << "a child's wiring reached its parent's world";
    }
    EXPECT_EQ(hung, 0) << "children that did not end within a second";
}

}  // namespace
}  // namespace emutest
