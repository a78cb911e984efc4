// SPDX-License-Identifier: MIT
// The USB link: opening, the state it needs, read sizes and the call log.
#include "emulator_fixture.h"

namespace emutest {
namespace {

using LinkTest = EmulatorTest;

// Index 1 can be opened only between its attach and its detach, while index 16 lies beyond the
// valid range. Adapter 0 comes from the fixture.
TEST_F(LinkTest, OpenFailsForAnIndexWithoutAdapterAndAboveFifteen) {
    EXPECT_NE(CH375OpenDevice(0), CH375_INVALID_HANDLE);
    EXPECT_EQ(CH375OpenDevice(1), CH375_INVALID_HANDLE);
    EXPECT_EQ(CH375OpenDevice(16), CH375_INVALID_HANDLE);
    ASSERT_EQ(vemu_attach(1, nullptr, 0x03), 1);
    EXPECT_NE(CH375OpenDevice(1), CH375_INVALID_HANDLE);
    EXPECT_EQ(vemu_detach(1), 1);
    EXPECT_EQ(CH375OpenDevice(1), CH375_INVALID_HANDLE);
}

TEST_F(LinkTest, ReadsAndWritesNeedAnOpenLink) {
    uint8_t buffer[4096];
    uint32_t length = sizeof buffer;
    // The fixture alone doesn't open the link, so this read and the write after it meet a link
    // that was never opened.
    EXPECT_EQ(CH375ReadData(0, buffer, &length), 0);
    EXPECT_EQ(write(0, command(0, CMD_QUERY_INFO)), 0);
    openLink();
    EXPECT_EQ(write(0, command(0, CMD_QUERY_INFO)), 1);
    CH375CloseDevice(0);
    EXPECT_EQ(write(0, command(0, CMD_QUERY_INFO)), 0);
    // The length is passed by pointer and may have been changed by the earlier read, so it is set
    // to the buffer's size again.
    length = sizeof buffer;
    EXPECT_EQ(CH375ReadData(0, buffer, &length), 0);
    EXPECT_EQ(adapterState(0).open, 0u);
}

TEST_F(LinkTest, ReadHandsOutWholeRecordsWithinTheCallersLength) {
    openLink();
    Bytes many;
    // 300 records of 16 bytes make 4800 bytes, more than one read can hand out. The data byte
    // wraps at 256, but the identifier keeps counting, so every record stays distinct and a
    // skipped or repeated one would show.
    for (int i = 0; i < 300; ++i) {
        const Bytes record = uploadRecord(0x100 + i, 1, {uint8_t(i)}, 0);
        many.insert(many.end(), record.begin(), record.end());
    }
    ASSERT_EQ(vemu_inject_upload(0, many.data(), uint32_t(many.size())), 1);
    struct Case {
        uint32_t asked;
        size_t expected;
    };
    // A request is rounded down to whole records and capped at 4096 bytes: 40 gives 32, 15 gives
    // nothing and 8192 gives 4096.
    const Case cases[] = {{40, 32}, {15, 0}, {16, 16}, {8192, 4096}, {4096, 4096}};
    size_t handedOut = 0;
    for (const Case& c : cases) {
        const Bytes bytes = readOnce(0, c.asked);
        // The last read gets what is left: 32 + 0 + 16 + 4096 = 4144 bytes are gone by then, so
        // 656 of the 4800 remain.
        const size_t expected = std::min(c.expected, many.size() - handedOut);
        ASSERT_EQ(bytes.size(), expected) << "asked " << c.asked;
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), many.begin() + long(handedOut))) << "asked " << c.asked;
        handedOut += bytes.size();
    }
    EXPECT_EQ(handedOut, many.size());
    EXPECT_TRUE(readOnce(0).empty());
}

TEST_F(LinkTest, FlagAndAbortCallsAreAcceptedAndLoggedInOrder) {
    openLink();
    EXPECT_EQ(CH375AbortWrite(0), 1);
    EXPECT_EQ(CH375AbortRead(0), 1);
    EXPECT_EQ(CH375AbortInter(0), 1);
    EXPECT_EQ(CH375SetExclusive(0, 0), 1);
    CH375CloseDevice(0);
    // Taken after the close, so it also shows that the flags outlive the link.
    const VemuAdapterState state = adapterState(0);
    EXPECT_EQ(state.exclusive, 0u);
    EXPECT_EQ(state.buffered_upload, 1u);
    EXPECT_EQ(state.buffered_download, 1u);
    const std::vector<VemuLogEntry> log = logOf(0);
    // The first four entries come from openLink, the other five from this test. That is why entry
    // 3 carries exclusive 1 and entry 7 the 0 set above.
    const uint32_t expectedCalls[] = {VEMU_CALL_OPEN,          VEMU_CALL_SET_BUF_UPLOAD, VEMU_CALL_SET_BUF_DOWNLOAD,
                                      VEMU_CALL_SET_EXCLUSIVE, VEMU_CALL_ABORT_WRITE,    VEMU_CALL_ABORT_READ,
                                      VEMU_CALL_ABORT_INTER,   VEMU_CALL_SET_EXCLUSIVE,  VEMU_CALL_CLOSE};
    ASSERT_EQ(log.size(), std::size(expectedCalls));
    for (size_t i = 0; i < log.size(); ++i) EXPECT_EQ(log[i].call, expectedCalls[i]) << "entry " << i;
    EXPECT_EQ(log[3].argument, 1u);
    EXPECT_EQ(log[7].argument, 0u);
}

TEST_F(LinkTest, LogKeepsWrittenBytesAndMergesIdleReads) {
    openLink();
    // Drops the entries that openLink made, so that index 0 is the first idle read.
    ASSERT_EQ(vemu_log_clear(0), 1);
    for (int i = 0; i < 5; ++i) readOnce(0);
    const Bytes query = command(0, CMD_QUERY_INFO);
    ASSERT_EQ(write(0, query), 1);
    // The answer takes virtual time to appear, and the reads after this step are logged with time
    // 250.
    vemu_advance_time_us(250);
    const size_t answered = drain().size();
    readOnce(0);
    readOnce(0);
    const std::vector<VemuLogEntry> log = logOf(0);
    // At least four entries: the merged idle reads, the write, one or more reads with data, and
    // the idle reads at the end.
    ASSERT_GE(log.size(), 4u);
    EXPECT_EQ(log[0].call, VEMU_CALL_READ);
    EXPECT_EQ(log[0].repeat, 5u);
    EXPECT_EQ(log[0].length, 0u);
    EXPECT_EQ(log[1].call, VEMU_CALL_WRITE);
    EXPECT_EQ(log[1].packet, VEMU_PACKET_COMMAND);
    EXPECT_EQ(log[1].length, 14u);
    EXPECT_TRUE(std::equal(query.begin(), query.end(), log[1].bytes));
    size_t bytesRead = 0;
    // Stops before the last entry, which holds the empty reads and is checked separately.
    for (size_t i = 2; i + 1 < log.size(); ++i) {
        EXPECT_EQ(log[i].call, VEMU_CALL_READ);
        EXPECT_EQ(log[i].time_us, 250u);
        EXPECT_GT(log[i].length, 0u);
        bytesRead += log[i].length;
    }
    // Each record takes 16 bytes, so the logged lengths must account for exactly the records that
    // drain returned.
    EXPECT_EQ(bytesRead, 16 * answered);
    EXPECT_EQ(log.back().length, 0u);
    EXPECT_EQ(log.back().repeat, 3u) << "the drain's last read and two more";
}

TEST_F(LinkTest, OpeningDiscardsWhatWasPendingBefore) {
    openLink();
    const Bytes record = uploadRecord(0x55, 0, {}, 0);
    // The record is pending while the link is open and is left unread. Reopening must drop it, or
    // a new session would begin with old data.
    ASSERT_EQ(vemu_inject_upload(0, record.data(), 16), 1);
    CH375CloseDevice(0);
    openLink();
    EXPECT_TRUE(readOnce(0).empty());
}

}  // namespace
}  // namespace emutest
