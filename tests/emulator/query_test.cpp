// SPDX-License-Identifier: MIT
// The identity answer to CMD_QUERY_INFO and its misbehaviour switches.
#include "emulator_fixture.h"

namespace emutest {
namespace {

// Sends CMD_QUERY_INFO to adapter 0 and checks the records that come back, along with the adapter
// state the emulator reports. SetUp opens the link, so a test body starts with adapter 0 open and
// can attach an identity or set an answer policy before it queries. The tests that query go
// through ask, which writes, moves the virtual clock on and drains, so one query's responses never
// mix with the next one's.
class QueryTest : public EmulatorTest {
protected:
    void SetUp() override {
        EmulatorTest::SetUp();
        openLink();
    }

    // The responses each of `queries` queries brought back, one list per query.
    std::vector<std::vector<DecodedRecord>> ask(unsigned queries) {
        std::vector<std::vector<DecodedRecord>> answers;
        for (unsigned i = 0; i < queries; ++i) {
            EXPECT_EQ(write(0, command(0, CMD_QUERY_INFO)), 1);
            vemu_advance_time_us(50000);
            // Pushed even when nothing came back, so answers[i] belongs to query i + 1 and
            // ask(1)[0] exists for a silent adapter.
            answers.push_back(drain());
        }
        return answers;
    }
};

TEST_F(QueryTest, AnswerCarriesIdentityPresenceAndATimeSyncOnChannelZero) {
    const uint8_t identity[16] = {'T', 'Y', 'P', 'E', '1', 'x', '5', 'S', 'E', 'R', 'I', 'A', 'L', '0', '0', '7'};
    ASSERT_EQ(vemu_attach(0, identity, 0x02), 1);
    vemu_advance_time_us(1234);
    const std::vector<DecodedRecord> records = ask(1)[0];
    std::vector<uint32_t> codes;
    for (const DecodedRecord& record : records) {
        EXPECT_EQ(record.channel, 0u);
        // Time syncs are left out here, so the comparison below fixes the order of the other three
        // records however many syncs arrive.
        if (record.codeWord != RSP_TIME_SYNC) codes.push_back(record.codeWord);
    }
    EXPECT_EQ(codes, (std::vector<uint32_t>{RSP_INFO_LOW, RSP_INFO_HIGH, RSP_PRESENCE}));
    EXPECT_EQ(0, std::memcmp(withCode(records, RSP_INFO_LOW).at(0).data, identity, 8));
    EXPECT_EQ(0, std::memcmp(withCode(records, RSP_INFO_HIGH).at(0).data, identity + 8, 8));
    EXPECT_EQ(withCode(records, RSP_PRESENCE).at(0).data[1], 0x02);
    ASSERT_FALSE(withCode(records, RSP_TIME_SYNC).empty());
    EXPECT_EQ(records.back().codeWord, RSP_TIME_SYNC) << "a sync follows the answer";
    // 1234 is the clock when the query was written; the 50000 us that ask adds afterwards must not
    // show in the stamp.
    EXPECT_EQ(records.back().timestamp, 1234u);
}

TEST_F(QueryTest, DefaultIdentityNamesTheHardwareTheModeAndASerialPerIndex) {
    ASSERT_EQ(vemu_attach(3, nullptr, 0x03), 1);
    const VemuAdapterState first = adapterState(0);
    const VemuAdapterState fourth = adapterState(3);
    EXPECT_EQ(0, std::memcmp(first.identity, "VM2CH", 5));
    EXPECT_EQ(first.identity[6], '6');
    EXPECT_EQ(first.presence, 0x03u);
    // Bytes 7 to 15, the rest of the 16-byte identity.
    EXPECT_NE(0, std::memcmp(first.identity + 7, fourth.identity + 7, 9)) << "serials differ";
}

TEST_F(QueryTest, AnswerPolicyDecidesWhichQueriesAreAnswered) {
    struct Case {
        uint32_t firstAnswered;
        std::vector<bool> answered;  // per query after the open
    };
    const Case cases[] = {
        {1, {true, true, true}},
        {3, {false, false, true, true}},
        {VEMU_NEVER_ANSWER, {false, false, false, false, false}},
    };
    for (const Case& c : cases) {
        // Reopening restarts the query count; without it the second case would begin at query 4
        // and its first two queries would be answered.
        CH375CloseDevice(0);
        openLink();
        ASSERT_EQ(vemu_set_first_answered_query(0, c.firstAnswered), 1);
        const auto answers = ask(unsigned(c.answered.size()));
        for (size_t i = 0; i < answers.size(); ++i) {
            EXPECT_EQ(!withCode(answers[i], RSP_PRESENCE).empty(), c.answered[i])
                << "first answered " << c.firstAnswered << ", query " << i + 1;
        }
        const VemuAdapterState state = adapterState(0);
        EXPECT_EQ(state.queries, c.answered.size());
        // For firstAnswered 3 and four queries, queries is 4 and answers is 2.
        EXPECT_EQ(state.answers, size_t(std::count(c.answered.begin(), c.answered.end(), true)));
    }
}

TEST_F(QueryTest, QueriesAreCountedAfreshAtEachOpen) {
    ASSERT_EQ(vemu_set_first_answered_query(0, 2), 1);
    EXPECT_TRUE(withCode(ask(1)[0], RSP_PRESENCE).empty());
    CH375CloseDevice(0);
    openLink();
    // The policy outlives the close but the count does not: this is query 1 again, so it stays
    // silent, and the next one is answered.
    EXPECT_TRUE(withCode(ask(1)[0], RSP_PRESENCE).empty());
    EXPECT_FALSE(withCode(ask(1)[0], RSP_PRESENCE).empty());
}

TEST_F(QueryTest, RejectedPresenceBytesAreSentAsConfigured) {
    for (const uint8_t presence : {uint8_t(0x00), uint8_t(0xFF), uint8_t(0x01)}) {
        ASSERT_EQ(vemu_attach(0, nullptr, presence), 1);
        const std::vector<DecodedRecord> presences = withCode(ask(1)[0], RSP_PRESENCE);
        ASSERT_EQ(presences.size(), 1u);
        EXPECT_EQ(presences[0].data[1], presence);
    }
}

}  // namespace
}  // namespace emutest
