// SPDX-License-Identifier: MIT
// Faults injected with the emulator while the library runs for real: failing
// writes, failing reads, an adapter pulled out mid-stream, invalid records in
// the stream, a flood that overruns a receive ring, reads that report more
// than they wrote. Each test states what the application must see.
#include <functional>

#include "reliability_fixture.h"
#include "wire_bytes.h"

namespace reliability {
namespace {

constexpr uint32_t kStreamId = 0x100;
constexpr uint32_t kLibraryBits = 0xFF00;
// Far above the longest documented wait of a call (660 ms, an open that is
// never answered), far below forever.
constexpr auto kNoHang = 5s;

// Asserts that the sequence numbers rise by one from first on.
void expectConsecutive(const std::vector<uint32_t>& sequences, uint32_t first) {
    for (size_t i = 0; i < sequences.size(); ++i)
        ASSERT_EQ(sequences[i], first + i) << "frame " << i << " of " << sequences.size();
}

template <typename Call>
uint32_t timed(Call call, Clock::duration& took) {
    const auto start = Clock::now();
    const uint32_t result = call();
    took = Clock::now() - start;
    return result;
}

using FaultInjection = ReliabilityTest;

// With every write failing, each export reports the failure as documented
// and returns within its documented waits; the receive side keeps working,
// and the adapter opens again once writes succeed.
TEST_F(FaultInjection, EveryWriteFailing) {
    openAndStart(0);
    ASSERT_NE(addGenerator(0, kStreamId, 1000, 0), 0u);
    ASSERT_EQ(vemu_fail_writes(0, VEMU_ALWAYS), 1);

    InitConfig config{};
    config.acceptance_mask = 0xFFFFFFFF;
    config.timing0 = kTiming1M[0];
    config.timing1 = kTiming1M[1];
    CanFrame frame{};
    frame.identifier = 0x55;
    frame.data_length = 1;
    CanFrame selfReceived = frame;
    selfReceived.send_type = SEND_TYPE_SELF_RECEPTION;
    struct Case {
        const char* call;
        std::function<uint32_t()> run;
        uint32_t result;
    };
    const Case cases[] = {
        {"InitCAN keeps the configuration", [&] { return VCI_InitCAN(kDeviceType, 0, 1, &config); }, 1},
        {"StartCAN", [] { return VCI_StartCAN(kDeviceType, 0, 1); }, 0},
        {"ResetCAN", [] { return VCI_ResetCAN(kDeviceType, 0, 0); }, 0},
        {"Transmit", [&] { return VCI_Transmit(kDeviceType, 0, 0, &frame, 1); }, 0},
        {"Transmit with a new send type", [&] { return VCI_Transmit(kDeviceType, 0, 1, &selfReceived, 1); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        Clock::duration took{};
        EXPECT_EQ(timed(c.run, took), c.result);
        EXPECT_LT(took, kNoHang);
        // The failure shows in channel 0's word only, and stays.
        EXPECT_EQ(statusWord(0, 0) & kLibraryBits, STATUS_LINK_FAILED);
        EXPECT_EQ(statusWord(0, 1) & kLibraryBits, 0u);
    }

    std::vector<CanFrame> received;
    receiveUntil(0, 0, 50, received);
    EXPECT_EQ(received.size(), 50u) << "frames still arrive while writes fail";

    Clock::duration took{};
    EXPECT_EQ(timed([] { return VCI_CloseDevice(kDeviceType, 0); }, took), 1u);
    EXPECT_LT(took, kNoHang);
    EXPECT_EQ(timed([] { return VCI_OpenDevice(kDeviceType, 0, 0); }, took), 0u) << "the first query cannot go out";
    EXPECT_LT(took, kNoHang);
    EXPECT_EQ(statusWord(0, 0) & kLibraryBits, STATUS_OPEN_FAILED | STATUS_NOT_OPEN);
    EXPECT_EQ(VCI_CloseDevice(kDeviceType, 0), 1u);

    ASSERT_EQ(vemu_fail_writes(0, 0), 1);
    EXPECT_EQ(VCI_OpenDevice(kDeviceType, 0, 0), 1u);
    EXPECT_EQ(statusWord(0, 0) & kLibraryBits, 0u) << "the open clears the record";
}

// Reads failing for a while: records wait in the adapter, and what it had to
// drop meanwhile is one contiguous stretch; everything it kept arrives once
// reads work again, in order and once, and the stream goes on.
TEST_F(FaultInjection, ReadsFailingForAWhileThenRecovering) {
    struct Case {
        uint32_t failedReads;
        bool adapterDrops;  // the outage outlasts the adapter's upload queue
    };
    // 1000 frames/s on each channel make 2000 records/s, and the adapter
    // holds 4096: 300 missed poll cycles fit, 3000 do not.
    const Case cases[] = {{300, false}, {3000, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failedReads);
        ASSERT_EQ(vemu_reset(""), 1);
        openAndStart(0);
        const uint32_t generator = addGenerator(0, kStreamId, 1000, 0);
        ASSERT_NE(generator, 0u);
        Consumer consumers[2] = {{0, 0}, {0, 1}};
        ASSERT_TRUE(consumers[0].waitFor(200));

        const uint64_t readsBefore = adapterState(0).reads;
        ASSERT_EQ(vemu_fail_reads(0, c.failedReads), 1);
        // Recovered once reads succeed again; then the stream runs on a while.
        ASSERT_TRUE(eventually([&] { return adapterState(0).reads > readsBefore + 300; }));
        ASSERT_TRUE(stopGenerator(generator, 0));

        for (uint32_t channel = 0; channel < 2; ++channel) {
            SCOPED_TRACE(channel);
            const VemuChannelCounters counters = channelCounters(0, channel);
            EXPECT_EQ(counters.rx_dropped != 0, c.adapterDrops);
            consumers[channel].waitFor(counters.frames_received);
            const std::vector<CanFrame>& received = consumers[channel].stop();
            ASSERT_EQ(received.size(), counters.frames_received) << "every frame the adapter kept arrives";

            const std::vector<uint32_t> sequences = sequencesOf(received, kStreamId);
            ASSERT_EQ(sequences.size(), received.size());
            // One gap at most, exactly as long as what the adapter dropped.
            size_t gapAt = sequences.size();
            for (size_t i = 1; i < sequences.size(); ++i) {
                ASSERT_GT(sequences[i], sequences[i - 1]) << "in order, each once";
                if (sequences[i] != sequences[i - 1] + 1) {
                    ASSERT_EQ(gapAt, sequences.size()) << "a second gap at frame " << i;
                    gapAt = i;
                }
            }
            EXPECT_EQ(sequences.front(), 0u);
            EXPECT_EQ(sequences.back() + 1 - sequences.size(), counters.rx_dropped);
            EXPECT_EQ(gapAt < sequences.size(), c.adapterDrops);
            EXPECT_EQ(statusWord(0, channel) & STATUS_RX_OVERFLOW, 0u) << "the rings never overflowed";
        }
        ASSERT_EQ(VCI_CloseDevice(kDeviceType, 0), 1u);
    }
}

// An adapter pulled out mid-stream: the library keeps running, sends fail,
// and once the adapter is back and opened again (with or without a close in
// between) the stream resumes in order.
TEST_F(FaultInjection, UnpluggedMidStreamReplugged) {
    for (const bool closeFirst : {false, true}) {
        SCOPED_TRACE(closeFirst ? "closed before the reopen" : "reopened while open");
        ASSERT_EQ(vemu_reset(""), 1);
        openAndStart(0);
        ASSERT_NE(addGenerator(0, kStreamId, 2000, 0), 0u);
        std::vector<CanFrame> before;
        receiveUntil(0, 0, 300, before);
        ASSERT_EQ(before.size(), 300u);

        ASSERT_EQ(vemu_unplug(0), 1);
        CanFrame frame{};
        frame.identifier = 0x55;
        EXPECT_EQ(VCI_Transmit(kDeviceType, 0, 0, &frame, 1), 0u);
        EXPECT_EQ(statusWord(0, 0) & kLibraryBits, STATUS_LINK_FAILED);
        // What was in the ring at the unplug is still handed out, then nothing.
        receiveWaiting(0, 0, before);
        EXPECT_EQ(VCI_Receive(kDeviceType, 0, 0, &frame, 1, kWait50Ms), 0u);

        if (closeFirst) {
            EXPECT_EQ(VCI_CloseDevice(kDeviceType, 0), 1u);
        }
        ASSERT_EQ(vemu_replug(0), 1);
        openAndStart(0);
        std::vector<CanFrame> after;
        receiveUntil(0, 0, 300, after);
        ASSERT_EQ(after.size(), 300u);

        const std::vector<uint32_t> first = sequencesOf(before, kStreamId);
        const std::vector<uint32_t> second = sequencesOf(after, kStreamId);
        ASSERT_EQ(first.size(), before.size());
        ASSERT_EQ(second.size(), after.size());
        expectConsecutive(first, 0);
        expectConsecutive(second, second.front());
        EXPECT_GT(second.front(), first.back()) << "nothing from before the unplug comes again";
        for (size_t i = 1; i < after.size(); ++i) EXPECT_GT(after[i].timestamp, after[i - 1].timestamp);
        ASSERT_EQ(VCI_CloseDevice(kDeviceType, 0), 1u);
    }
}

// Data bytes that carry a sequence number as the generators do.
std::vector<uint8_t> sequenceData(uint32_t sequence) {
    std::vector<uint8_t> data;
    velmora::testing::appendLe32(data, sequence);
    return data;
}

// Invalid records between valid ones: only the valid records arrive, in order.
TEST_F(FaultInjection, InvalidRecordsMixedIntoAValidStream) {
    constexpr uint32_t kInjectedId = 0x7E0;
    constexpr uint32_t kStreamFrames = 400;
    constexpr uint32_t kBatches = 40;
    struct Invalid {
        const char* why;
        uint32_t identifier;
        uint8_t info, byte13, byte14, byte15;
    };
    const Invalid invalid[] = {
        {"valid marker clear", 0x7E1, 8, 0x05, 0x80, 0x01},
        {"both channel markers", 0x7E2, 8, 0x85, 0x80, 0x81},
        {"no channel marker", 0x7E3, 8, 0x05, 0x00, 0x81},
        {"info byte bit 7", 0x7E4, 0x88, 0x05, 0x80, 0x81},
    };
    openAndStart(0);
    ASSERT_NE(addGenerator(0, kStreamId, 1000, kStreamFrames), 0u);
    for (uint32_t batch = 0; batch < kBatches; ++batch) {
        std::vector<uint8_t> records;
        for (const Invalid& bad : invalid) {
            const auto record = velmora::testing::uploadRecordBytes(bad.identifier, bad.info, sequenceData(batch),
                                                                    bad.byte13, bad.byte14, bad.byte15);
            records.insert(records.end(), record.begin(), record.end());
            // A valid frame of channel 0 after each invalid record.
            const auto valid = velmora::testing::uploadRecord(
                kInjectedId, 8, sequenceData(batch * 4 + static_cast<uint32_t>(&bad - invalid)), 0, 5);
            records.insert(records.end(), valid.begin(), valid.end());
        }
        ASSERT_EQ(vemu_inject_upload(0, records.data(), static_cast<uint32_t>(records.size())), 1);
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(eventually([] { return channelCounters(0, 1).frames_received == kStreamFrames; }));

    std::vector<CanFrame> received[2];
    receiveUntil(0, 0, kStreamFrames + kBatches * 4, received[0]);
    receiveUntil(0, 1, kStreamFrames, received[1]);
    for (uint32_t channel = 0; channel < 2; ++channel) {
        SCOPED_TRACE(channel);
        for (const CanFrame& frame : received[channel])
            EXPECT_TRUE(frame.identifier == kStreamId || (channel == 0 && frame.identifier == kInjectedId))
                << "identifier " << std::hex << frame.identifier;
        expectConsecutive(sequencesOf(received[channel], kStreamId), 0);
        EXPECT_EQ(sequencesOf(received[channel], kStreamId).size(), kStreamFrames);
    }
    const std::vector<uint32_t> injected = sequencesOf(received[0], kInjectedId);
    EXPECT_EQ(injected.size(), kBatches * 4);
    expectConsecutive(injected, 0);
    EXPECT_EQ(VCI_GetReceiveNum(kDeviceType, 0, 0) + VCI_GetReceiveNum(kDeviceType, 0, 1), 0u);
}

// A flood into rings nobody empties: each ring keeps the first 2047 frames
// intact and in order, drops exactly the rest and says so in its channel's
// status word; emptied, it stores again.
TEST_F(FaultInjection, FloodOverrunsTheRings) {
    constexpr uint32_t kFlood = 3000;
    constexpr uint32_t kRingHolds = 2047;
    openAndStart(0);
    ASSERT_NE(addGenerator(0, kStreamId, 1000, kFlood), 0u);
    ASSERT_TRUE(eventually([] {
        return channelCounters(0, 0).frames_received == kFlood && channelCounters(0, 1).frames_received == kFlood &&
               adapterState(0).upload_pending == 0;
    }));
    ASSERT_EQ(adapterState(0).upload_dropped, 0u) << "the adapter itself lost nothing";

    for (uint32_t channel = 0; channel < 2; ++channel) {
        SCOPED_TRACE(channel);
        EXPECT_EQ(VCI_GetReceiveNum(kDeviceType, 0, channel), kRingHolds);
        EXPECT_EQ(statusWord(0, channel) & STATUS_RX_OVERFLOW, STATUS_RX_OVERFLOW);
        std::vector<CanFrame> kept;
        receiveWaiting(0, channel, kept);
        ASSERT_EQ(kept.size(), kRingHolds) << kFlood - kRingHolds << " dropped";
        expectConsecutive(sequencesOf(kept, kStreamId), 0);
        for (const CanFrame& frame : kept) {
            ASSERT_EQ(frame.data_length, 8);
            ASSERT_EQ(0, std::memcmp(frame.data + 4, kPattern + 4, 4)) << "frame " << sequenceOf(frame);
        }
    }

    constexpr uint32_t kAfterwards = 20;
    ASSERT_NE(addGenerator(0, kStreamId, 1000, kAfterwards), 0u);
    for (uint32_t channel = 0; channel < 2; ++channel) {
        SCOPED_TRACE(channel);
        std::vector<CanFrame> more;
        receiveUntil(0, channel, kAfterwards, more);
        ASSERT_EQ(more.size(), kAfterwards);
        expectConsecutive(sequencesOf(more, kStreamId), 0);
        EXPECT_EQ(statusWord(0, channel) & STATUS_RX_OVERFLOW, STATUS_RX_OVERFLOW) << "until the record is cleared";
        ASSERT_EQ(VCI_ResetCAN(kDeviceType, 0, channel), 1u);
        EXPECT_EQ(statusWord(0, channel) & STATUS_RX_OVERFLOW, 0u);
    }
}

// Every read reports the whole length asked for while writing only the
// records it hands out: a burst at line rate leaves a full read buffer
// behind, a slow trickle after it gives short reads. Exactly the frames sent
// arrive, in order and once, and no status bit is set.
TEST_F(FaultInjection, ReadsReportingMoreThanTheyWroteReplayNothing) {
    constexpr uint32_t kBurst = 1000;
    constexpr uint32_t kTrickle = 60;
    constexpr uint32_t kTrickleId = 0x200;
    openAndStart(0);
    ASSERT_EQ(vemu_overreport_reads(0, VEMU_ALWAYS), 1);
    ASSERT_NE(addGenerator(0, kStreamId, 0, kBurst), 0u);
    ASSERT_TRUE(eventually([] { return channelCounters(0, 1).frames_received == kBurst; }));
    ASSERT_NE(addGenerator(0, kTrickleId, 200, kTrickle), 0u);
    ASSERT_TRUE(eventually([] {
        return channelCounters(0, 0).frames_received == kBurst + kTrickle &&
               channelCounters(0, 1).frames_received == kBurst + kTrickle && adapterState(0).upload_pending == 0;
    }));
    // Many more over-reporting reads of an empty upload.
    std::this_thread::sleep_for(300ms);
    EXPECT_GT(adapterState(0).overreported_reads, 100u) << "the fault was not exercised";

    for (uint32_t channel = 0; channel < 2; ++channel) {
        SCOPED_TRACE(channel);
        EXPECT_EQ(VCI_GetReceiveNum(kDeviceType, 0, channel), kBurst + kTrickle);
        std::vector<CanFrame> received;
        receiveWaiting(0, channel, received);
        EXPECT_EQ(received.size(), kBurst + kTrickle);
        EXPECT_EQ(sequencesOf(received, kStreamId).size(), kBurst);
        EXPECT_EQ(sequencesOf(received, kTrickleId).size(), kTrickle);
        expectConsecutive(sequencesOf(received, kStreamId), 0);
        expectConsecutive(sequencesOf(received, kTrickleId), 0);
        EXPECT_EQ(statusWord(0, channel), 0u);
    }
    ASSERT_EQ(vemu_overreport_reads(0, 0), 1);
}

}  // namespace
}  // namespace reliability
