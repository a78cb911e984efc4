// SPDX-License-Identifier: MIT
// Fault switches: failing writes and reads, reads that report more than
// they wrote, unplugging, injected records, chosen responses and bus-off.
#include "emulator_fixture.h"

namespace emutest {
namespace {

// Runs on the virtual clock with adapter 0 open. The two helpers collect the raw results of
// successive driver calls, so that a test can compare the whole pattern of failures at once.
class FaultTest : public EmulatorTest {
protected:
    void SetUp() override {
        EmulatorTest::SetUp();
        openLink();
    }

    static std::vector<int32_t> writeResults(unsigned writes) {
        std::vector<int32_t> results;
        for (unsigned i = 0; i < writes; ++i) results.push_back(write(0, command(0, CMD_QUERY_INFO)));
        return results;
    }

    static std::vector<int32_t> readResults(unsigned reads) {
        std::vector<int32_t> results;
        for (unsigned i = 0; i < reads; ++i) {
            uint8_t buffer[4096];
            // Set anew for each call, because the driver overwrites it with the length it reports.
            uint32_t length = sizeof buffer;
            results.push_back(CH375ReadData(0, buffer, &length));
        }
        return results;
    }
};

TEST_F(FaultTest, FailNextWritesAndReadsThenRecover) {
    struct Case {
        uint32_t count;
        std::vector<int32_t> results;
    };
    // A count of 2 fails exactly two calls and then wears off by itself, giving 0, 0, 1, 1.
    // VEMU_ALWAYS does not wear off, which is why the loop sets the switch back to 0 before it
    // goes on.
    const Case cases[] = {
        {0, {1, 1, 1}},
        {2, {0, 0, 1, 1}},
        {VEMU_ALWAYS, {0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(vemu_fail_writes(0, c.count), 1);
        EXPECT_EQ(writeResults(unsigned(c.results.size())), c.results) << "writes failing " << c.count;
        ASSERT_EQ(vemu_fail_writes(0, 0), 1);
        ASSERT_EQ(vemu_fail_reads(0, c.count), 1);
        EXPECT_EQ(readResults(unsigned(c.results.size())), c.results) << "reads failing " << c.count;
        ASSERT_EQ(vemu_fail_reads(0, 0), 1);
    }
    const std::vector<VemuLogEntry> log = logOf(0);
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const VemuLogEntry& e) { return e.call == VEMU_CALL_WRITE && e.result == 0; }),
              7);
    // Failed writes appear in the log but not in this counter. The failures are 0 + 2 + 5 = 7, the
    // successes 3 + 2 + 0 = 5.
    EXPECT_EQ(adapterState(0).writes, 5u);
}

TEST_F(FaultTest, FailedWriteHasNoEffect) {
    ASSERT_EQ(vemu_fail_writes(0, 1), 1);
    EXPECT_EQ(write(0, command(0, CMD_SET_MODE, 4, 0x30)), 0);
    // The switch has to act before the command is carried out; the same bytes take effect on the
    // next call.
    EXPECT_EQ(channelState(0, 0).has_mode, 0u);
    EXPECT_EQ(write(0, command(0, CMD_SET_MODE, 4, 0x30)), 1);
    EXPECT_EQ(channelState(0, 0).has_mode, 1u);
}

TEST_F(FaultTest, OverreportedReadClaimsTheWholeBufferAndLeavesItsRestAlone) {
    // One record of 16 bytes, injected as often as a case needs it.
    const Bytes records = uploadRecord(0x123, 2, {1, 2}, 0, 5);
    struct Case {
        uint32_t count;
        uint32_t asked;
        unsigned pending;            // records waiting before the read
        std::vector<uint32_t> told;  // lengths reported by successive reads
    };
    const Case cases[] = {
        {1, 4096, 2, {4096, 0}},
        {2, 4096, 0, {4096, 4096, 0}},
        {1, 40, 1, {40, 0}},
        {1, 32, 2, {32, 32, 0}},  // a full buffer cannot be overstated: the switch waits for the next read
        {VEMU_ALWAYS, 64, 0, {64, 64, 64}},
    };
    for (const Case& c : cases) {
        // Makes the first log entry belong to this case's first read. The counter of over-reported
        // reads is not cleared, so its value is taken here and subtracted later.
        vemu_log_clear(0);
        const uint64_t overreported = adapterState(0).overreported_reads;
        for (unsigned i = 0; i < c.pending; ++i)
            ASSERT_EQ(vemu_inject_upload(0, records.data(), uint32_t(records.size())), 1);
        ASSERT_EQ(vemu_overreport_reads(0, c.count), 1);
        uint64_t overstated = 0;
        for (size_t i = 0; i < c.told.size(); ++i) {
            Bytes buffer(4096, 0xEE);
            uint32_t length = c.asked;
            ASSERT_EQ(CH375ReadData(0, buffer.data(), &length), 1);
            EXPECT_EQ(length, c.told[i]) << "count " << c.count << " asked " << c.asked << " read " << i;
            // The first read takes all pending records. Two records in a 4096-byte buffer give
            // min(2, 256) * 16 = 32 bytes; the buffer of 32 bytes holds the same two and is
            // exactly full.
            const size_t written = i == 0 ? std::min<size_t>(c.pending, c.asked / 16) * 16 : 0;
            // A full buffer is not an overstatement. In the case with 32 bytes asked, the first
            // read does not count and the second one, told 32 with nothing written, does.
            if (length > written) ++overstated;
            for (size_t k = 0; k < written; ++k) EXPECT_EQ(buffer[k], records[k % 16]);
            EXPECT_EQ(std::count(buffer.begin() + written, buffer.end(), 0xEE), ptrdiff_t(4096 - written))
                << "bytes past the records are left as they were";
        }
        EXPECT_EQ(adapterState(0).overreported_reads - overreported, overstated) << "count " << c.count;
        const std::vector<VemuLogEntry> log = logOf(0);
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.front().length, c.told.front()) << "the log shows the length the caller was told";
        // Must come before drain(), which reads until a read is empty and would not end with the
        // switch set to VEMU_ALWAYS.
        ASSERT_EQ(vemu_overreport_reads(0, 0), 1);
        drain();
    }
    EXPECT_EQ(vemu_overreport_reads(1, 1), 0) << "adapter 1 is not attached";
}

TEST_F(FaultTest, UnplugFailsEverythingAndReplugComesBackClosedAndReset) {
    startChannel(0, 0);
    startChannel(0, 1);
    // Leaves an answer waiting, so that the unplug has something to discard.
    ASSERT_EQ(write(0, command(0, CMD_QUERY_INFO)), 1);
    ASSERT_EQ(vemu_unplug(0), 1);
    EXPECT_EQ(write(0, command(0, CMD_QUERY_INFO)), 0);
    EXPECT_EQ(readResults(1), std::vector<int32_t>{0});
    EXPECT_EQ(CH375OpenDevice(0), CH375_INVALID_HANDLE);
    EXPECT_EQ(CH375SetExclusive(0, 1), 0);
    EXPECT_EQ(channelState(0, 0).on_bus, 0u);
    const VemuAdapterState unplugged = adapterState(0);
    EXPECT_EQ(unplugged.plugged, 0u);
    EXPECT_EQ(unplugged.open, 0u);
    EXPECT_EQ(unplugged.upload_pending, 0u);

    ASSERT_EQ(vemu_replug(0), 1);
    EXPECT_EQ(write(0, command(0, CMD_QUERY_INFO)), 0) << "the link stays closed until opened again";
    // Replugging restores the adapter but not the link, and the channels stay off the bus until
    // they are started again.
    openLink();
    EXPECT_EQ(channelState(0, 1).on_bus, 0u);
    EXPECT_TRUE(readOnce(0).empty()) << "nothing from before the unplug";
    EXPECT_EQ(write(0, command(0, CMD_QUERY_INFO)), 1);
    EXPECT_FALSE(withCode(drain(), RSP_PRESENCE).empty());
}

TEST_F(FaultTest, InjectedRecordsArriveByteForByteInvalidOnesIncluded) {
    Bytes records = uploadRecord(0x40000101, 8, {0x80, 0x21, 0x11, 0x22}, 0, 77);
    Bytes invalid = uploadRecord(0x321, 2, {1, 2}, 0, 5);
    // Bytes 13 and 14 of a record hold the channel markers in their top bits; with both set the
    // record names no single channel. The emulator must pass it on unchanged all the same.
    invalid[14] |= 0x80;
    invalid[13] |= 0x80;  // both channel markers: the host drops it
    records.insert(records.end(), invalid.begin(), invalid.end());
    // Two records are 32 bytes, so 31 would cut the second one. The exact comparison at the end
    // also proves that this refused call queued nothing, not even the first record.
    EXPECT_EQ(vemu_inject_upload(0, records.data(), 31), 0) << "whole records only";
    ASSERT_EQ(vemu_inject_upload(0, records.data(), uint32_t(records.size())), 1);
    EXPECT_EQ(readOnce(0), records);
}

TEST_F(FaultTest, ChosenResponsesAreUploadedTimedOnTheirChannel) {
    ASSERT_EQ(write(0, command(0, CMD_QUERY_INFO)), 1);
    drain();
    struct Case {
        uint32_t code;
        unsigned channel;
        Bytes data;
    };
    const Case cases[] = {
        {RSP_BUS_ERROR, 0, {0x80, 0x21, 0x11, 0x22, 0x40, 0x08, 0x33, 0x44}},
        {RSP_ERROR_DETAIL, 1, {0x5A}},
        {RSP_LOST_DETAIL, 0, {0x13}},
    };
    for (const Case& c : cases) {
        // Moves the clock on for each case, so the expected times are 333, 666 and 999 us after
        // the start and a stale timestamp would be noticed.
        vemu_advance_time_us(333);
        // Short data is filled up with zeros, since a response has eight bytes and all eight are
        // compared.
        uint8_t data[8] = {};
        std::copy(c.data.begin(), c.data.end(), data);
        ASSERT_EQ(vemu_send_response(0, c.channel, c.code, data), 1);
        const std::vector<DecodedRecord> records = withCode(drain(), c.code);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].channel, c.channel);
        EXPECT_EQ(0, std::memcmp(records[0].data, data, 8));
        EXPECT_EQ(records[0].timestamp, vemu_adapter_time_us(0));
    }
    EXPECT_EQ(vemu_send_response(0, 2, RSP_ERROR_DETAIL, nullptr), 0);
}

TEST_F(FaultTest, BusOffTakesTheChannelOffUntilReset) {
    startChannel(0, 0);
    startChannel(0, 1);
    ASSERT_EQ(vemu_bus_off(0, 1), 1);
    const VemuChannelState off = channelState(0, 1);
    EXPECT_EQ(off.on_bus, 0u);
    EXPECT_EQ(off.bus_off, 1u);
    const std::vector<DecodedRecord> reports = withCode(drain(), RSP_BUS_ERROR);
    ASSERT_EQ(reports.size(), 1u);
    // A report covers both channels, with the bus-off bit 0x20 in data[5] for channel 1 and in
    // data[1] for channel 0.
    EXPECT_EQ(reports[0].data[5] & 0x20, 0x20) << "channel 1 bus-off";
    EXPECT_EQ(reports[0].data[7], 0xFF);
    EXPECT_EQ(reports[0].data[1] & 0x20, 0) << "channel 0 is not";

    // The write succeeds although the channel is off the bus; the frame is dropped afterwards and
    // shows up in tx_dropped.
    ASSERT_EQ(write(0, dataPacket(1, {Frame{0x10}})), 1);
    ASSERT_EQ(write(0, dataPacket(0, {Frame{0x11}})), 1);
    // Long enough for channel 0 to give up on 0x11, which nobody acknowledges: 17 attempts of at
    // most 52 bits with 3 bits between them take 932 us. Otherwise that frame could still arrive
    // after the restart below.
    vemu_advance_time_us(1000);
    EXPECT_TRUE(drainFrames().empty()) << "neither sent by nor received on a bus-off channel";
    EXPECT_EQ(channelCounters(0, 1).tx_dropped, 1u);

    ASSERT_EQ(write(0, command(1, CMD_RESET_CHANNEL)), 1);
    EXPECT_EQ(channelState(0, 1).bus_off, 0u);
    // The reset clears the bus-off state but does not put the channel back on the bus, so mode and
    // bit rate are sent again.
    startChannel(0, 1);
    ASSERT_EQ(write(0, dataPacket(0, {Frame{0x12}})), 1);
    vemu_advance_time_us(1000);
    EXPECT_EQ(drainFrames().size(), 1u);
}

TEST_F(FaultTest, FullUploadQueueDropsAndCountsNewRecords) {
    // In self-reception mode a single channel turns each frame it sends into an upload record, and
    // nothing reads them.
    startChannel(0, 0, 0, 4, 0x30);
    // Twelve more than fit. Frames go out in fours, so the total has to be a multiple of four for
    // the counts below to be exact.
    const uint32_t frames = VEMU_UPLOAD_QUEUE_RECORDS + 12;
    for (uint32_t i = 0; i < frames; i += 4) {
        ASSERT_EQ(write(0, dataPacket(0, std::vector<Frame>(4, Frame{0x1}))), 1);
        // Four such frames need at most 4 * 55 = 220 us at 1 Mbit/s, so the transmit queue is
        // empty again before the next packet and does not limit the test.
        vemu_advance_time_us(400);
    }
    const VemuAdapterState state = adapterState(0);
    EXPECT_EQ(state.upload_pending, VEMU_UPLOAD_QUEUE_RECORDS);
    EXPECT_EQ(state.upload_dropped, frames - VEMU_UPLOAD_QUEUE_RECORDS);
    EXPECT_EQ(channelCounters(0, 0).rx_dropped, state.upload_dropped);
    // A frame that finds the upload queue full counts as dropped and not as received, so the two
    // counters add up to the number sent.
    EXPECT_EQ(channelCounters(0, 0).frames_received, VEMU_UPLOAD_QUEUE_RECORDS);
}

}  // namespace
}  // namespace emutest
