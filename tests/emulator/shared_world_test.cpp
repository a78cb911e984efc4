// SPDX-License-Identifier: MIT
// Worlds shared between processes: every process sees the same adapters and
// buses, links are exclusive across processes, a killed process neither
// wedges nor corrupts the world, and the world's name goes with its last
// process. The children are forked from the test and join the world the
// test made; the test process joins only after forking.
#include <future>

#include "shared_world_fixture.h"

namespace emutest {
namespace {

TEST_F(SharedWorldTest, ThreeProcessesExchangeFramesEveryWay) {
    std::vector<std::unique_ptr<Child>> children;
    for (uint32_t adapter = 0; adapter < 3; ++adapter) {
        children.push_back(std::make_unique<Child>([this, adapter] {
            if (!joinAndStart(text(), adapter)) return false;
            if (!eventually([] { return onBus(0) && onBus(1) && onBus(2); })) return false;
            Frame frame{0x100 + adapter};
            frame.length = 1;
            frame.data[0] = uint8_t(adapter);
            std::vector<uint32_t> others;
            for (uint32_t other = 0; other < 3; ++other)
                if (other != adapter) others.push_back(0x100 + other);
            // Its own frame gone out too before it exits, which would discard it.
            return write(adapter, dataPacket(0, {frame})) == 1 && receives(adapter, others) &&
                   eventually([adapter] { return channelCounters(adapter, 0).frames_sent == 1; });
        }));
    }
    ASSERT_EQ(vemu_reset(text("adapters=3; bus.lab=0:0,1:0,2:0").c_str()), 1);
    for (auto& child : children) child->start();
    for (auto& child : children) EXPECT_EQ(child->finish(), 0) << child->errors();
    for (uint32_t adapter = 0; adapter < 3; ++adapter) {
        EXPECT_EQ(channelCounters(adapter, 0).frames_sent, 1u) << adapter;
        EXPECT_EQ(channelCounters(adapter, 0).frames_received, 2u) << adapter;
    }
}

TEST_F(SharedWorldTest, TheLowerIdentifierOfAnotherProcessWinsArbitration) {
    // Adapter 0 queues eight frames of 0x300 at 20 kbit/s (about 6 ms each);
    // while it still has four or more, adapter 1 queues eight of 0x100,
    // which win every round after the frame on the bus. Adapter 2 receives.
    // Each sender stays until its frames are out: an exit discards them.
    Child slow([this] {
        if (!joinAndStart(text(), 0, kCode20k) || !eventually([] { return onBus(1) && onBus(2); })) return false;
        for (int i = 0; i < 2; ++i)
            if (write(0, dataPacket(0, std::vector<Frame>(4, longFrame(0x300)))) != 1) return false;
        return eventually([] { return channelCounters(0, 0).frames_sent == 8; });
    });
    Child fast([this] {
        if (!joinAndStart(text(), 1, kCode20k)) return false;
        if (!eventually([] { return channelState(0, 0).tx_queue_depth >= 4; })) return false;
        for (int i = 0; i < 2; ++i)
            if (write(1, dataPacket(0, std::vector<Frame>(4, longFrame(0x100)))) != 1) return false;
        return eventually([] { return channelCounters(1, 0).frames_sent == 8; });
    });
    ASSERT_EQ(vemu_reset(text("adapters=3; bus.lab=0:0,1:0,2:0").c_str()), 1);
    openLink(2);
    startChannel(2, 0, kCode20k);  // acknowledges whoever is left sending
    slow.start();
    fast.start();
    EXPECT_EQ(slow.finish(), 0) << slow.errors();
    EXPECT_EQ(fast.finish(), 0) << fast.errors();
    std::vector<uint32_t> order;
    ASSERT_TRUE(eventually([&] {
        for (const DecodedRecord& record : drainFrames(2)) order.push_back(record.codeWord);
        return order.size() == 16;
    }));
    // Wherever adapter 1 came in, the frames of its first packet went out
    // back to back (its second packet may come late on a loaded machine).
    EXPECT_EQ(std::count(order.begin(), order.end(), 0x100u), 8);
    const auto first = std::find(order.begin(), order.end(), 0x100u);
    ASSERT_LE(first + 4, order.end());
    EXPECT_EQ(std::count(first, first + 4, 0x100u), 4) << "0x100 lost a round to 0x300";
    EXPECT_GE(first - order.begin(), 1) << "adapter 0's first frame was already on the bus";
    EXPECT_GE(channelCounters(0, 0).arbitration_lost, 1u);
    EXPECT_EQ(channelCounters(1, 0).arbitration_lost, 0u);
}

TEST_F(SharedWorldTest, ALinkOpenInOneProcessIsRefusedInAnother) {
    Child other([this] {
        return vemu_reset(text().c_str()) == 1 && CH375OpenDevice(0) == CH375_INVALID_HANDLE &&
               CH375OpenDevice(1) != CH375_INVALID_HANDLE && write(0, command(0, CMD_QUERY_INFO)) == 0 &&
               write(1, command(0, CMD_QUERY_INFO)) == 1;
    });
    Child later([this] { return vemu_reset(text().c_str()) == 1 && CH375OpenDevice(0) != CH375_INVALID_HANDLE; });
    ASSERT_EQ(vemu_reset(text("adapters=2").c_str()), 1);
    openLink(0);
    // The children join on their own; only their go comes from here.
    other.start();
    EXPECT_EQ(other.finish(), 0) << other.errors();
    CH375CloseDevice(0);
    later.start();
    EXPECT_EQ(later.finish(), 0) << later.errors();
}

TEST_F(SharedWorldTest, AJoinerReportsTheItemsItDidNotApplyInOneLine) {
    Child joiner(
        [this] { return vemu_reset(text("adapters=3; 0.ts=5").c_str()) == 0 && adapterState(2).attached == 0; });
    Child quiet([this] { return vemu_reset(text("adapters=2").c_str()) == 1; });  // what the world was built with
    ASSERT_EQ(vemu_reset(text("adapters=2").c_str()), 1);
    joiner.start();
    quiet.start();
    EXPECT_EQ(joiner.finish(), 0);
    EXPECT_EQ(quiet.finish(), 0);
    EXPECT_EQ(joiner.errors(),
              "velmora emulator: joined shared world \"" + name_ + "\"; not applied: adapters=3; 0.ts=5\n");
    EXPECT_EQ(quiet.errors(), "");
    EXPECT_EQ(adapterState(1).attached, 1u);
    EXPECT_EQ(adapterState(2).attached, 0u);
}

TEST_F(SharedWorldTest, AProcessKilledMidTransmitLeavesTheOthersGoingOn) {
    Child doomed([this] {
        if (!joinAndStart(text(), 0, kCode20k) || !eventually([] { return onBus(1); })) return false;
        for (int i = 0; i < 8; ++i)
            if (write(0, dataPacket(0, std::vector<Frame>(4, longFrame(0x200)))) != 1) return false;
        pause();  // killed here, its 32 frames still going out
        return false;
    });
    ASSERT_EQ(vemu_reset(text("adapters=2; bus.lab=0:0,1:0").c_str()), 1);
    openLink(1);
    startChannel(1, 0, kCode20k);
    doomed.start();
    ASSERT_TRUE(eventually([] { return channelState(0, 0).tx_queue_depth >= 16; }));
    doomed.kill9();
    EXPECT_EQ(doomed.finish(), -1);

    // Its link is released and its queue discarded; the adapter can be had.
    ASSERT_TRUE(eventually([] { return CH375OpenDevice(0) != CH375_INVALID_HANDLE; }));
    EXPECT_EQ(channelState(0, 0).tx_queue_depth, 0u);
    EXPECT_GE(channelCounters(0, 0).tx_dropped, 8u);
    const uint64_t delivered = channelCounters(1, 0).frames_received;
    EXPECT_LT(delivered, 32u);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(channelCounters(1, 0).frames_received, delivered) << "nothing of the dead process goes out later";

    // The survivors go on on the same bus.
    startChannel(0, 0, kCode20k);
    ASSERT_EQ(write(0, dataPacket(0, {Frame{0x321}})), 1);
    EXPECT_TRUE(receives(1, {0x321}));
}

TEST_F(SharedWorldTest, AProcessKilledWhileItHoldsTheLockWedgesNothing) {
    ASSERT_EQ(vemu_reset(text("adapters=2; bus.spare=0:1").c_str()), 1);
    // Rounds of a kill at a moment of the clock's choosing, and rounds of one
    // surely inside the lock: at a call's start, or in the middle of moving
    // a channel between buses.
    const uint32_t stopPoints[] = {
        0, VEMU_STOP_LOCKED, 0, VEMU_STOP_JOINING_BUS, 0, VEMU_STOP_LOCKED, VEMU_STOP_JOINING_BUS};
    for (int round = 0; round < int(std::size(stopPoints)); ++round) {
        // The child spends nearly all its time inside calls, so that the
        // kill mostly lands while it holds the world's lock.
        const uint32_t stopPoint = stopPoints[round];
        Child busy([this, stopPoint] {
            if (vemu_reset(text().c_str()) != 1 || (stopPoint && vemu_stop_at(stopPoint) != 1)) return false;
            for (;;) {
                VemuAdapterState state{};
                vemu_adapter_state(0, &state);
                vemu_wire(1, 1, "spare");
                vemu_wire(1, 1, "a1");
            }
        });
        busy.start();
        if (stopPoint) {
            ASSERT_TRUE(busy.waitStopped()) << "round " << round;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(30 + 7 * round));
        }
        busy.kill9();
        EXPECT_EQ(busy.finish(), -1);
        const auto before = Clock::now();
        char bus[VEMU_BUS_NAME_MAX + 1] = {};
        ASSERT_EQ(vemu_channel_bus(1, 1, bus, sizeof bus), 1) << "round " << round;
        EXPECT_LT(Clock::now() - before, kPatience);
        // The bus membership is whole: channel 1:1 hears the bus its record
        // names, once, and no other. (Killed between leaving a bus and
        // naming the next, it is on none, and hears nothing to check.)
        openLink(0);
        openLink(1);
        startChannel(0, 1);
        startChannel(1, 0);
        startChannel(1, 1);
        const std::string onBus = bus;
        ASSERT_TRUE(onBus == "spare" || onBus == "a1" || onBus.empty()) << onBus;
        if (!onBus.empty()) {
            const bool onSpare = onBus == "spare";
            ASSERT_EQ(write(onSpare ? 0 : 1, dataPacket(onSpare ? 1 : 0, {Frame{0x8}})), 1);
            std::vector<DecodedRecord> heard;
            EXPECT_TRUE(eventually(
                [&] {
                    for (const DecodedRecord& record : drainFrames(1)) heard.push_back(record);
                    return !heard.empty();
                },
                std::chrono::seconds(3)))
                << "round " << round << ": 1:1 does not hear its bus " << onBus;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            for (const DecodedRecord& record : drainFrames(1)) heard.push_back(record);
            ASSERT_EQ(heard.size(), 1u) << "round " << round;
            EXPECT_EQ(heard[0].codeWord, 0x8u);
            EXPECT_EQ(heard[0].channel, 1u);
        }
        CH375CloseDevice(0);
        ASSERT_EQ(vemu_wire(1, 1, "a1"), 1);
        openLink(1);
        startChannel(1, 0);
        startChannel(1, 1);
        ASSERT_EQ(write(1, dataPacket(0, {Frame{0x7}})), 1);
        EXPECT_TRUE(receives(1, {0x7})) << "round " << round;
        CH375CloseDevice(1);
    }
    // The lock still locks: while another member holds it, a call here
    // cannot have the world.
    Child holder(stoppingHolder(text()));
    holder.start();
    ASSERT_TRUE(holder.waitStopped());
    std::future<int32_t> call = std::async(std::launch::async, [] {
        VemuAdapterState state{};
        return vemu_adapter_state(0, &state);
    });
    EXPECT_EQ(call.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the wait for the lock never ended";
    holder.resume();
    EXPECT_EQ(call.get(), 0) << "the call went ahead while another process held the lock";
    EXPECT_EQ(holder.finish(), 0);
    VemuAdapterState state{};
    EXPECT_EQ(vemu_adapter_state(0, &state), 1);
}

TEST_F(SharedWorldTest, AChildForkedFromAMemberLeavesNothingOfItWhenItExits) {
    ASSERT_EQ(vemu_reset(text().c_str()), 1);
    openLink(0);
    Child forked([] { return true; });  // inherits this process's world, exits normally
    forked.start();
    EXPECT_EQ(forked.finish(), 0);
    EXPECT_EQ(adapterState(0).open, 1u);
    EXPECT_EQ(write(0, command(0, CMD_QUERY_INFO)), 1) << "the link is still this process's";
    EXPECT_TRUE(exists(object()));
}

TEST_F(SharedWorldTest, TheWorldGoesWithItsLastProcess) {
    Child member([this] { return vemu_reset(text().c_str()) == 1; });
    ASSERT_EQ(vemu_reset(text().c_str()), 1);
    EXPECT_TRUE(exists(object()));
    member.start();
    EXPECT_EQ(member.finish(), 0);
    EXPECT_TRUE(exists(object())) << "this process is still in it";
    ASSERT_EQ(vemu_reset(nullptr), 1);
    EXPECT_FALSE(exists(object()));
}

TEST_F(SharedWorldTest, AWorldLeftByAKilledLastProcessIsBuiltAnew) {
    Child last([this] {
        if (vemu_reset(text("adapters=4").c_str()) != 1) return false;
        pause();
        return false;
    });
    last.start();
    ASSERT_TRUE(eventually([this] { return exists(object()); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    last.kill9();
    last.finish();
    ASSERT_EQ(vemu_reset(text("adapters=2").c_str()), 1) << "built from this text, not joined";
    EXPECT_EQ(adapterState(1).attached, 1u);
    EXPECT_EQ(adapterState(3).attached, 0u);
}

TEST_F(SharedWorldTest, WaitsEndAsInAWorldOfOnesOwn) {
    ASSERT_EQ(vemu_reset(text("adapters=2; bus.lab=0:0,1:0").c_str()), 1);
    openLink(0);
    openLink(1);
    // A hung read, ended by its abort from another thread.
    ASSERT_EQ(vemu_hang_reads(0, 1), 1);
    std::thread reader([] {
        uint8_t buffer[4096];
        uint32_t length = sizeof buffer;
        EXPECT_EQ(CH375ReadData(0, buffer, &length), 0);
    });
    ASSERT_TRUE(eventually([] { return adapterState(0).hung_reads == 1; }));
    CH375AbortRead(0);
    reader.join();
    EXPECT_EQ(adapterState(0).hung_reads, 0u);
    // A write that finds the transmit queue full waits for the bus on the
    // wall clock: 36 frames of about 6 ms at 20 kbit/s, the ninth packet
    // waiting for four of them.
    startChannel(0, 0, kCode20k);
    startChannel(1, 0, kCode20k);
    const auto start = Clock::now();
    for (int i = 0; i < 9; ++i) ASSERT_EQ(write(0, dataPacket(0, std::vector<Frame>(4, longFrame(0x55)))), 1);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(20)) << "the ninth packet waited for room";
    EXPECT_TRUE(eventually([] { return channelCounters(1, 0).frames_received == 36; }));
}

TEST_F(SharedWorldTest, ASharedWorldRunsOnTheWallClockOnly) {
    EXPECT_EQ(vemu_reset(text("clock=virtual").c_str()), 0);
    EXPECT_EQ(vemu_advance_time_us(10), 0) << "the clock is not virtual";
    EXPECT_EQ(vemu_set_virtual_time(1), 0);
    EXPECT_EQ(vemu_configure("clock=virtual"), 0);
    EXPECT_EQ(vemu_set_virtual_time(0), 1);
    const uint64_t start = vemu_now_us();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GT(vemu_now_us(), start);
}

TEST_F(SharedWorldTest, ABadNameGivenToConfigureLeavesTheProcessInItsWorld) {
    ASSERT_EQ(vemu_reset(text().c_str()), 1);
    EXPECT_EQ(vemu_configure("shared=has space"), 0);
    EXPECT_EQ(vemu_set_virtual_time(1), 0) << "still in the shared world";
    EXPECT_TRUE(exists(object()));
}

TEST_F(SharedWorldTest, BadNamesAreRefusedAndTheWorldStaysPrivate) {
    for (const char* item :
         {"shared=", "shared=has space", "shared=a/b", "shared=0123456789012345678901234567890123"}) {
        EXPECT_EQ(vemu_reset(item), 0) << item;
        EXPECT_EQ(vemu_set_virtual_time(1), 1) << item << ": still a world of this process";
        EXPECT_EQ(vemu_set_virtual_time(0), 1);
    }
}

}  // namespace
}  // namespace emutest
