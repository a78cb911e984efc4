// SPDX-License-Identifier: MIT
// Upload decoding: which records are accepted, on which channel, and how
// their timestamps are rebuilt from the running time in each mode; and the
// read, which decodes only what the driver wrote.
#include <cstring>
#include <vector>

#include "library_fixture.h"
#include "link/upload_records.h"

namespace velmora::testing {
namespace {

using link::DecodedRecord;

constexpr uint32_t kDevice = 2;
constexpr uint32_t kFrameCode = 0x123;
// Stands for the adapter's responses, which accumulate mode times differently from frames such as
// kFrameCode.
constexpr uint32_t kResponseCode = link::RSP_BUS_ERROR;

// Puts the records end to end, as one read delivers them, so that they are decoded in a single
// call and share one running time.
std::vector<uint8_t> joined(const std::vector<std::vector<uint8_t>>& records) {
    std::vector<uint8_t> bytes;
    for (const auto& record : records) bytes.insert(bytes.end(), record.begin(), record.end());
    return bytes;
}

// Builds the payload that sets the clock: hours in bytes 0 to 3 and microseconds in bytes 4 to 7,
// both little-endian. Hours 2 and micros 5 give 02 00 00 00 05 00 00 00, which decodes to 2 *
// 3,600,000,000 + 5 = 7,200,000,005.
std::vector<uint8_t> timeSync(uint32_t hours, uint32_t micros, uint32_t channel = 0, uint32_t delta = 0) {
    std::vector<uint8_t> data(8);
    for (int k = 0; k < 4; ++k) {
        data[k] = static_cast<uint8_t>(hours >> (8 * k));
        data[4 + k] = static_cast<uint8_t>(micros >> (8 * k));
    }
    return uploadRecord(link::RSP_TIME_SYNC, 0, data, channel, delta);
}

class UploadDecodeTest : public LibraryTest {
protected:
    // The running time that decode() and readUpload() both pass to the decoder, which updates its
    // base in place. Successive calls in a test therefore build on each other until setMode()
    // replaces the state.
    link::TimestampState time_{0, link::TS_MODE_SECOND};

    void setMode(uint8_t modeCharacter, uint64_t base) { time_ = {base, link::timestampModeOf(modeCharacter)}; }
    std::vector<DecodedRecord> decode(const std::vector<uint8_t>& bytes) {
        // A record takes 16 bytes, so this has room for every whole record, and the extra element
        // keeps the buffer non-empty when there are no bytes. It is cut to the decoded count
        // afterwards.
        std::vector<DecodedRecord> out(bytes.size() / 16 + 1);
        const uint32_t count = link::decodeUpload(bytes.data(), static_cast<uint32_t>(bytes.size()), time_, out.data());
        out.resize(count);
        return out;
    }
    // A read and the decode of what it handed out, as the poll cycle does them.
    uint32_t readUpload(DecodedRecord* out, uint32_t& count, uint32_t device = kDevice) {
        // The visit has to exist before the read, which takes it as an argument, and it stays in
        // scope until the bytes have been decoded.
        const link::ReadVisit visit(device);
        link::UploadBytes upload{};
        count = 0;
        const uint32_t result = link::ReadUpload(visit, upload);
        // Decoding is skipped after a failed read, so neither the caller's records nor the time
        // base changes and the count stays 0.
        if (result == link::LINK_OK) count = link::decodeUpload(upload.bytes, upload.length, time_, out);
        return result;
    }
};

// Reads through the driver, on an open adapter whose answers to the open
// have already been polled away.
class ReadUploadTest : public UploadDecodeTest {
protected:
    // GoogleTest calls just the most derived SetUp, so the base version must be called here,
    // before the adapter is opened.
    void SetUp() override {
        UploadDecodeTest::SetUp();
        openAnswering(kDevice);
    }
};

TEST_F(ReadUploadTest, RecordCountFollowsTheBytesRead) {
    struct Case {
        const char* name;
        uint32_t queuedRecords;
        uint32_t trailingBytes;
        uint32_t reportedLength;  // 0: the true length
        uint32_t expectedRecords;
    };
    // The count is the number of whole 16-byte records: 2 * 16 + 8 = 40 bytes hold two, and the
    // remaining 8 are ignored. A read takes at most 4096 bytes, or 256 records, and a claimed
    // length of 5000 must not raise that.
    const Case cases[] = {
        {"empty read", 0, 0, 0, 0},
        {"40 bytes: two records and a partial one", 2, 8, 0, 2},
        {"a full read of 4096 bytes", 256, 0, 0, 256},
        {"more waiting than one read takes", 300, 0, 0, 256},
        {"a length above 4096 claimed by the driver", 256, 0, 5000, 256},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case with 300 records leaves 44 of them queued, which would otherwise be read first
        // by the next case.
        fake(kDevice).pendingUpload.clear();
        fake(kDevice).reportedLengthOverride = c.reportedLength;
        for (uint32_t i = 0; i < c.queuedRecords; ++i)
            platform().queueUpload(kDevice, uploadRecord(kFrameCode + i, 8, {static_cast<uint8_t>(i)}, 0, i));
        platform().queueUpload(kDevice, std::vector<uint8_t>(c.trailingBytes, 0xFF));

        DecodedRecord out[link::kMaxRecordsPerRead];
        uint32_t count = 12345;
        ASSERT_EQ(readUpload(out, count), link::LINK_OK);
        ASSERT_EQ(count, c.expectedRecords);
        for (uint32_t i = 0; i < count; ++i) {
            // The code words count up from kFrameCode, so this checks the order of the records as
            // well as their number.
            EXPECT_EQ(out[i].entry.codeWord, kFrameCode + i);
            EXPECT_EQ(out[i].entry.data[0], static_cast<uint8_t>(i));
        }
    }
}

TEST_F(ReadUploadTest, FailedReadChangesNothing) {
    setMode('6', 777);
    platform().queueUpload(kDevice, uploadRecord(kFrameCode, 8, {1}, 0, 100));
    fake(kDevice).failReads = true;

    DecodedRecord out[link::kMaxRecordsPerRead];
    // Fills the output with a known pattern, so that any record written in spite of the failure
    // would show in the check of the code word below.
    std::memset(out, 0xAB, sizeof out);
    uint32_t count = 99;
    EXPECT_EQ(readUpload(out, count), link::LINK_READ_FAILED);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(time_.base, 777u);
    EXPECT_EQ(out[0].entry.codeWord, 0xABABABABu);

    // The record is still there for the next read.
    fake(kDevice).failReads = false;
    ASSERT_EQ(readUpload(out, count), link::LINK_OK);
    ASSERT_EQ(count, 1u);
    // Accumulate mode adds the delta to the base: 777 + 100 = 877. Had the failed read already
    // moved the base, this would come out higher.
    EXPECT_EQ(out[0].entry.timestamp, 877u);
    EXPECT_EQ(time_.base, 877u);
}

// Reads that report more than they wrote, after reads of this adapter or
// another that reported less than they wrote, or that failed after writing:
// a read decodes what the driver wrote in it and never an earlier read's
// leftovers. Each row is a script of reads; a step writes `written` records
// of its own (numbered from `first`) and reports `reported` records, or
// fails after writing them.
TEST_F(ReadUploadTest, OnlyBytesWrittenInThisReadAreDecoded) {
    constexpr uint32_t kOther = 9;  // another adapter, sharing the read buffer
    // The value 0 cannot be used for reported, because the fake takes a length override of 0 to
    // mean the true length.
    struct Step {
        uint32_t device;
        uint32_t first;
        uint32_t written;
        uint32_t reported;  // in records; kUploadReadSize / 16 claims the whole buffer
        bool fails;
        std::vector<uint32_t> decoded;  // the numbers of the records decoded
    };
    constexpr uint32_t kAll = link::kMaxRecordsPerRead;
    struct Row {
        const char* name;
        std::vector<Step> steps;
    };
    // In the fourth row the first read writes records 0 to 5 but reports one. The second writes 50
    // and 51 and claims six, so the places of records 2 to 5 could still hold the earlier bytes.
    // Just 50 and 51 may come out. The other rows repeat this with a full claim, a second adapter
    // and a failed read.
    const Row rows[] = {
        {"a read claiming the whole buffer after a true one",
         {{kDevice, 0, 5, 5, false, {0, 1, 2, 3, 4}}, {kDevice, 0, 0, kAll, false, {}}}},
        {"a short one after a full claim",
         {{kDevice, 0, 0, kAll, false, {}}, {kDevice, 100, 2, kAll, false, {100, 101}}}},
        {"under-reported, then over-reported", {{kDevice, 0, 5, 2, false, {0, 1}}, {kDevice, 0, 0, 5, false, {}}}},
        {"under-reported, then a shorter true read over-reported",
         {{kDevice, 0, 6, 1, false, {0}}, {kDevice, 50, 2, 6, false, {50, 51}}}},
        {"under-reported by one adapter, over-reported by the next",
         {{kDevice, 0, 4, 1, false, {0}}, {kOther, 0, 0, 4, false, {}}}},
        {"a failed read that wrote, then an over-reported one",
         {{kDevice, 0, 1, 1, false, {0}}, {kDevice, 200, 3, 3, true, {}}, {kDevice, 0, 0, 4, false, {}}}},
    };
    // Offset mode keeps the base fixed. The rows compare record numbers and not timestamps, so the
    // running time has no influence here.
    setMode('5', 0);
    openAnswering(kOther);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        for (const Step& step : row.steps) {
            SCOPED_TRACE(::testing::Message() << "step writing " << step.first << ".." << step.first + step.written);
            FakeAdapter& adapter = fake(step.device);
            adapter.pendingUpload.clear();
            for (uint32_t i = 0; i < step.written; ++i)
                platform().queueUpload(step.device, uploadRecord(kFrameCode + step.first + i, 8, {}, i % 2));
            adapter.reportedLengthOverride = step.reported * 16;
            adapter.failReadsAfterWriting = step.fails;
            DecodedRecord out[link::kMaxRecordsPerRead];
            uint32_t count = 0;
            ASSERT_EQ(readUpload(out, count, step.device), step.fails ? link::LINK_READ_FAILED : link::LINK_OK);
            // The fake adapter outlives the step, so both overrides are put back before the next
            // step or row uses it.
            adapter.failReadsAfterWriting = false;
            adapter.reportedLengthOverride = 0;
            std::vector<uint32_t> decoded;
            // Taking kFrameCode away gives back the number the step assigned, so code word 0x123 +
            // 100 is record 100 again.
            for (uint32_t i = 0; i < count; ++i) decoded.push_back(out[i].entry.codeWord - kFrameCode);
            EXPECT_EQ(decoded, step.decoded);
            EXPECT_TRUE(adapter.pendingUpload.empty()) << "the step's read took all it wrote";
        }
    }
}

// The top bits of bytes 13, 14 and 15 work as markers. The pattern 0, 1, 1 means channel 0 and 1,
// 0, 1 means channel 1; the six other patterns drop the record. An info byte with bit 7 set drops
// it even when the markers are right, as 0x88 and 0x9F show, while 0x7F passes unchanged.
TEST_F(UploadDecodeTest, MarkerBitsDecideChannelOrDrop) {
    struct Case {
        uint8_t markers13, markers14, markers15;
        uint8_t infoByte;
        int expectedChannel;  // -1: dropped
    };
    const Case cases[] = {
        {0, 1, 1, 0x08, 0},  {1, 0, 1, 0x08, 1},  {0, 0, 0, 0x08, -1}, {1, 0, 0, 0x08, -1},
        {0, 1, 0, 0x08, -1}, {1, 1, 0, 0x08, -1}, {0, 0, 1, 0x08, -1}, {1, 1, 1, 0x08, -1},
        {0, 1, 1, 0x88, -1}, {1, 0, 1, 0x9F, -1}, {0, 1, 1, 0x7F, 0},
    };
    setMode('5', 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "markers " << int(c.markers13) << int(c.markers14) << int(c.markers15)
                                          << " info 0x" << std::hex << int(c.infoByte));
        // The delta 0x1FFFFF is 21 one bits, which fill the seven bits below the marker in each of
        // the three bytes. The timestamp check would then reveal a marker bit mixed into the time
        // or a delta bit lost.
        auto record = uploadRecord(0x20000456, c.infoByte, {1, 2, 3, 4, 5, 6, 7, 8}, 0, 0x1FFFFF);
        // Clears the marker that uploadRecord set for channel 0 before putting in the case's own,
        // and leaves the seven delta bits alone.
        record[13] = static_cast<uint8_t>((record[13] & 0x7F) | c.markers13 << 7);
        record[14] = static_cast<uint8_t>((record[14] & 0x7F) | c.markers14 << 7);
        record[15] = static_cast<uint8_t>((record[15] & 0x7F) | c.markers15 << 7);

        const auto out = decode(record);
        if (c.expectedChannel < 0) {
            EXPECT_TRUE(out.empty());
            continue;
        }
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].channel, c.expectedChannel);
        const RingEntry& entry = out[0].entry;
        EXPECT_EQ(entry.codeWord, 0x20000456u);
        EXPECT_EQ(entry.infoByte, c.infoByte);
        EXPECT_EQ(std::vector<uint8_t>(entry.data, entry.data + 8), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
        EXPECT_EQ(entry.timestamp, 0x1FFFFFu);
    }
}

TEST_F(UploadDecodeTest, DroppedRecordsKeepTheOrderOfTheOthers) {
    setMode('5', 0);
    // The two bad records fail for different reasons: this one by bit 7 of its info byte, the next
    // by its cleared marker in byte 15. Each stands between good records, so a decoder that
    // stopped at a bad one or left a gap would be caught.
    auto invalid = uploadRecord(0x300, 0x80, {}, 0, 5);
    auto unmarked = uploadRecord(0x301, 8, {}, 1, 6);
    unmarked[15] &= 0x7F;
    const auto out = decode(joined({uploadRecord(0x100, 8, {}, 0, 1), invalid, uploadRecord(0x101, 8, {}, 1, 2),
                                    unmarked, uploadRecord(0x102, 8, {}, 0, 3)}));
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].entry.codeWord, 0x100u);
    EXPECT_EQ(out[0].channel, 0);
    EXPECT_EQ(out[1].entry.codeWord, 0x101u);
    EXPECT_EQ(out[1].channel, 1);
    EXPECT_EQ(out[2].entry.codeWord, 0x102u);
    EXPECT_EQ(out[2].channel, 0);
    // Offset mode on base 0 makes the timestamp equal to the record's own delta, so the deltas 5
    // and 6 of the dropped records must not show up here.
    EXPECT_EQ(out[2].entry.timestamp, 3u);
}

// One read's records in order, each with its expected timestamp, and the
// base that the read leaves behind.
struct TimedRecord {
    uint32_t codeWord;
    // In microseconds, and at most 2,097,151, the largest value that 21 bits can hold.
    uint32_t delta;
    uint64_t expectedTimestamp;
};
struct ModeSequence {
    const char* name;
    uint8_t modeCharacter;
    uint64_t startBase;
    std::vector<TimedRecord> records;
    uint64_t expectedBase;
};

TEST_F(UploadDecodeTest, TimestampModesRebuildTimeFromTheBase) {
    // Two hours and 5 microseconds, which is more than 32 bits can hold, so a timestamp cut to 32
    // bits would fail the comparison.
    const uint64_t B = 7'200'000'005ULL;
    // Second mode cuts the base down to a whole second, adds the delta and keeps the result as the
    // new base: 5,000,000 + 1,500,000 = 6,500,000, then 6,000,000 + 200,000 = 6,200,000.
    // Accumulate mode adds the deltas of frames, while a response gets the current base and its
    // delta of 999 is ignored. Offset mode adds the delta to a base that stays put, so a later
    // record can carry an earlier time.
    const ModeSequence sequences[] = {
        {"second: the delta replaces the fraction of a second",
         '0',
         5'000'000,
         {{kFrameCode, 1'500'000, 6'500'000}, {kFrameCode, 200'000, 6'200'000}},
         6'200'000},
        {"second: responses are timed like frames", '0', 12'345'678, {{kResponseCode, 42, 12'000'042}}, 12'000'042},
        {"second: the mode of an adapter that never answered", 0, 3'999'999, {{kFrameCode, 7, 3'000'007}}, 3'000'007},
        {"accumulate: frames advance the base, responses get it",
         '6',
         B,
         {{kFrameCode, 100, B + 100},
          {kFrameCode, 100, B + 200},
          {kResponseCode, 999, B + 200},
          {kFrameCode, 100, B + 300}},
         B + 300},
        {"offset: base plus delta, the base stays",
         '5',
         B,
         {{kFrameCode, 300, B + 300}, {kFrameCode, 200, B + 200}, {kResponseCode, 2'097'151, B + 2'097'151}},
         B},
    };
    for (const auto& sequence : sequences) {
        SCOPED_TRACE(sequence.name);
        setMode(sequence.modeCharacter, sequence.startBase);
        std::vector<std::vector<uint8_t>> records;
        for (const auto& r : sequence.records) records.push_back(uploadRecord(r.codeWord, 0, {}, 0, r.delta));

        const auto out = decode(joined(records));
        // The lengths must agree before the loop, which uses the index of the output to reach into
        // the expected records.
        ASSERT_EQ(out.size(), sequence.records.size());
        for (size_t i = 0; i < out.size(); ++i)
            EXPECT_EQ(out[i].entry.timestamp, sequence.records[i].expectedTimestamp) << i;
        EXPECT_EQ(time_.base, sequence.expectedBase);
    }
}

TEST_F(UploadDecodeTest, TimeSyncSetsTheBaseInEveryMode) {
    struct Case {
        uint8_t modeCharacter;
        uint32_t hours, micros;
        uint64_t expectedBase;
    };
    // The last row takes both fields to their maximum. The product must be formed in 64 bits,
    // where the sum, about 1.55 * 10^19, still fits below 2^64, about 1.84 * 10^19.
    const Case cases[] = {
        {'0', 2, 5, 7'200'000'005ULL},
        {'6', 2, 5, 7'200'000'005ULL},
        {'5', 2, 5, 7'200'000'005ULL},
        {'6', 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFFULL * 3'600'000'000ULL + 0xFFFFFFFFULL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "mode " << int(c.modeCharacter) << " H " << c.hours);
        // A starting base unrelated to the sync values, so a decoder that added the sync time to
        // the old base instead of replacing it would fail.
        setMode(c.modeCharacter, 123'456'789);
        // A delta in the sync record plays no part.
        const auto out = decode(joined({timeSync(c.hours, c.micros, 0, 1000), uploadRecord(kFrameCode, 0, {}, 0, 10)}));
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[0].entry.codeWord, link::RSP_TIME_SYNC);
        EXPECT_EQ(out[0].channel, 0);
        EXPECT_EQ(out[0].entry.timestamp, c.expectedBase);
        // The next record builds on the new base (in second mode its fraction is replaced).
        const uint64_t next =
            c.modeCharacter == '0' ? c.expectedBase / 1'000'000 * 1'000'000 + 10 : c.expectedBase + 10;
        EXPECT_EQ(out[1].entry.timestamp, next);
        // Offset mode keeps the base that the sync set; the other two modes move it on to the last
        // record's timestamp.
        EXPECT_EQ(time_.base, c.modeCharacter == '5' ? c.expectedBase : next);
    }
}

// The sync code sets the clock on channel 0 alone. On channel 1 the payload's hours and
// microseconds are ignored and the delta counts as usual: 5,000,000 + 123 = 5,000,123, and not
// 7,200,000,005.
TEST_F(UploadDecodeTest, SyncCodeOnChannel1IsTimedLikeAnyRecord) {
    setMode('0', 5'000'000);
    const auto out = decode(timeSync(2, 5, 1, 123));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].channel, 1);
    EXPECT_EQ(out[0].entry.timestamp, 5'000'123u);
    EXPECT_EQ(time_.base, 5'000'123u);
}

}  // namespace
}  // namespace velmora::testing
