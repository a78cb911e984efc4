// SPDX-License-Identifier: MIT
// Opening and closing an adapter on virtual time: the handshake's queries and
// pauses, the driver calls in their order, the three adapter states, the
// shared poll timer, and what an open resets and keeps.
#include <cstring>
#include <string>
#include <vector>

#include "library_fixture.h"
#include "lifecycle/open_close.h"
#include "link/upload_records.h"

namespace velmora::testing {
namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kQueryPacket = {0x81, 0x86, 0x00, 0x00, 0x40, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
const Bytes kShutdownPacket = {0x81, 0xA0, 0x00, 0x00, 0x40, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

Bytes presenceRecord() { return uploadRecord(link::RSP_PRESENCE, 0, {0, 0x03}, 0); }

struct Call {
    std::string name;
    uint32_t value;
    bool operator==(const Call&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Call& call) { return out << call.name << "(" << call.value << ")"; }

class OpenClose : public LibraryTest {
protected:
    AdapterSlot& slot(uint32_t device) { return adapterAt(device); }

    // The driver calls other than reads, by name and flag value.
    std::vector<Call> callList(uint32_t device) {
        std::vector<Call> out;
        for (const auto& call : platform().callsFor(device)) out.push_back({call.name, call.value});
        return out;
    }
    std::vector<uint32_t> queryTimes(uint32_t device) {
        std::vector<uint32_t> times;
        for (const auto& call : platform().callsFor(device))
            if (call.name == "write" && call.bytes == kQueryPacket) times.push_back(call.atMs);
        return times;
    }
    std::vector<uint32_t> readTimes(uint32_t device) {
        std::vector<uint32_t> times;
        for (const auto& call : platform().calls())
            if (call.name == "read" && call.link == device) times.push_back(call.atMs);
        return times;
    }
    std::vector<uint32_t> everyMsAfter(uint32_t start, uint32_t count) {
        std::vector<uint32_t> times;
        for (uint32_t k = 1; k <= count; ++k) times.push_back(start + k);
        return times;
    }
};

const std::vector<Call> kOpenCalls = {{"open", 0}, {"bufUpload", 1}, {"bufDownload", 1}, {"exclusive", 1}};
const std::vector<Call> kCloseCalls = {{"write", 14},    {"abortWrite", 0}, {"abortRead", 0},   {"abortInter", 0},
                                       {"exclusive", 0}, {"bufUpload", 0},  {"bufDownload", 0}, {"close", 0}};
// The close of an adapter that never answered: the link's release without
// the shutdown command.
const std::vector<Call> kReleaseCalls(kCloseCalls.begin() + 1, kCloseCalls.end());

// 10 ms before the first query, queries 50 ms apart, 100 ms after the answer
// is seen; the answer is looked for before each query only.
TEST_F(OpenClose, HandshakeQueriesAndPauses) {
    struct Case {
        const char* name;
        bool presenceBeforeFirstQuery;
        bool answersQueries;
        uint32_t answerFromQuery;
        uint32_t result;
        std::vector<uint32_t> queryTimes;
        uint32_t returnsAt;
    };
    const std::vector<uint32_t> elevenQueries = {10, 60, 110, 160, 210, 260, 310, 360, 410, 460, 510};
    const std::vector<uint32_t> tenQueries(elevenQueries.begin(), elevenQueries.end() - 1);
    const Case cases[] = {
        {"presence within the first 10 ms", true, false, 1, 1, {}, 110},
        {"answers the first query", false, true, 1, 1, {10}, 160},
        {"answers the third query", false, true, 3, 1, {10, 60, 110}, 260},
        {"answers the tenth query", false, true, 10, 1, tenQueries, 610},
        {"answers only the eleventh query", false, true, 11, 0, elevenQueries, 560},
        {"never answers", false, false, 1, 0, elevenQueries, 560},
    };
    constexpr uint32_t kDevice = 4;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        resetLibrary();
        fake(kDevice).answersQueries = c.answersQueries;
        fake(kDevice).answerFromQuery = c.answerFromQuery;
        if (c.presenceBeforeFirstQuery) platform().queueUpload(kDevice, presenceRecord());

        EXPECT_EQ(VCI_OpenDevice(4, kDevice, 0), c.result);
        EXPECT_EQ(platform().nowMs(), c.returnsAt);
        EXPECT_EQ(queryTimes(kDevice), c.queryTimes);
        EXPECT_EQ(platform().writesFor(kDevice).size(), c.queryTimes.size());
        EXPECT_EQ(slot(kDevice).openFlag.load(), c.result);
        EXPECT_EQ(statusWord(kDevice, 0), 0u);
        EXPECT_EQ(statusWord(kDevice, 1), 0u);
    }
}

// The link is open, buffered and exclusive before the adapter is polled or
// queried; an open adapter's link is closed first.
TEST_F(OpenClose, DriverCallsAtOpen) {
    struct Case {
        const char* name;
        bool alreadyOpen;
        std::vector<Call> calls;
    };
    std::vector<Call> reopenCalls = {{"close", 0}};
    reopenCalls.insert(reopenCalls.end(), kOpenCalls.begin(), kOpenCalls.end());
    reopenCalls.push_back({"write", 14});
    std::vector<Call> firstOpenCalls = kOpenCalls;
    firstOpenCalls.push_back({"write", 14});
    const Case cases[] = {
        {"first open", false, firstOpenCalls},
        {"open of an open adapter", true, reopenCalls},
    };
    constexpr uint32_t kDevice = 9;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        resetLibrary();
        if (c.alreadyOpen) openAnswering(kDevice);
        const uint32_t start = platform().nowMs();
        ASSERT_EQ(VCI_OpenDevice(4, kDevice, 0), 1u);
        EXPECT_EQ(callList(kDevice), c.calls);
        for (const auto& call : platform().callsFor(kDevice)) {
            EXPECT_EQ(call.link, kDevice);
            EXPECT_EQ(call.atMs, call.name == "write" ? start + 10 : start) << "the query follows a 10 ms pause";
        }
        const auto reads = readTimes(kDevice);
        ASSERT_FALSE(reads.empty());
        EXPECT_EQ(reads.front(), start + 1);
        for (const auto& call : platform().calls()) {
            if (call.name != "read") continue;
            EXPECT_EQ(call.value, 4096u) << "a read offers the whole buffer";
        }
    }
}

// The shutdown goes out first, then aborts, resets and the close, all on the
// adapter's link; a refused shutdown changes nothing of that.
TEST_F(OpenClose, DriverCallsAtClose) {
    constexpr uint32_t kDevice = 7;
    for (bool shutdownFails : {false, true}) {
        SCOPED_TRACE(shutdownFails ? "shutdown refused" : "shutdown accepted");
        resetLibrary();
        openAnswering(kDevice);
        fake(kDevice).failWritesRemaining = shutdownFails ? 1 : 0;
        EXPECT_EQ(VCI_CloseDevice(4, kDevice), 1u);
        EXPECT_EQ(callList(kDevice), kCloseCalls);
        EXPECT_EQ(platform().writesFor(kDevice), std::vector<Bytes>{kShutdownPacket});
        for (const auto& call : platform().callsFor(kDevice)) EXPECT_EQ(call.link, kDevice);
        EXPECT_EQ(statusWord(kDevice, 0), 0u);
        EXPECT_FALSE(platform().timerRunning());
        platform().clearCalls();
        platform().advanceMs(5);
        EXPECT_TRUE(readTimes(kDevice).empty());
    }
}

// A refused driver open: STATUS_OPEN_FAILED after the record clear, nothing
// polled, and the timer runs only for other adapters.
TEST_F(OpenClose, DriverRefusesTheOpen) {
    constexpr uint32_t kDevice = 2;
    constexpr uint32_t kOther = 5;
    for (bool otherPolled : {false, true}) {
        SCOPED_TRACE(otherPolled ? "another adapter open" : "no other adapter");
        resetLibrary();
        if (otherPolled) openAnswering(kOther);
        channelAt(kDevice, 0).statusWord.store(STATUS_BAD_CHANNEL);
        channelAt(kDevice, 1).statusWord.store(STATUS_NOT_OPEN);
        fake(kDevice).attached = false;

        EXPECT_EQ(VCI_OpenDevice(4, kDevice, 0), 0u);
        EXPECT_EQ(callList(kDevice), (std::vector<Call>{{"open", 0}}));
        EXPECT_EQ(statusWord(kDevice, 0), STATUS_OPEN_FAILED);
        EXPECT_EQ(statusWord(kDevice, 1), 0u);
        EXPECT_EQ(errorInfo(kDevice, 0).status_word, STATUS_OPEN_FAILED | STATUS_NOT_OPEN);
        EXPECT_EQ(slot(kDevice).openFlag.load(), 0u);
        EXPECT_EQ(slot(kDevice).pollFlag.load(), 0u);
        EXPECT_EQ(platform().timerRunning(), otherPolled);
        EXPECT_EQ(platform().timerStarts(), otherPolled ? 1u : 0u);
        platform().advanceMs(3);
        EXPECT_TRUE(readTimes(kDevice).empty());
    }
}

// A query the driver refuses ends the open at once with STATUS_OPEN_FAILED;
// the adapter stays polled on its open link.
TEST_F(OpenClose, RefusedQueryLeavesTheAdapterUnanswered) {
    struct Case {
        const char* name;
        uint32_t writesAccepted;
        uint32_t returnsAt;
    };
    const Case cases[] = {
        {"first query refused", 0, 10},
        {"third query refused", 2, 110},
    };
    constexpr uint32_t kDevice = 11;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        resetLibrary();
        fake(kDevice).answersQueries = false;
        fake(kDevice).failWritesAfter = c.writesAccepted;

        EXPECT_EQ(VCI_OpenDevice(4, kDevice, 0), 0u);
        EXPECT_EQ(platform().nowMs(), c.returnsAt);
        EXPECT_EQ(platform().writesFor(kDevice).size(), c.writesAccepted + 1);
        EXPECT_EQ(statusWord(kDevice, 0), STATUS_OPEN_FAILED);
        EXPECT_EQ(slot(kDevice).openFlag.load(), 0u);
        EXPECT_EQ(slot(kDevice).pollFlag.load(), 1u);
        platform().clearCalls();
        const uint32_t now = platform().nowMs();
        platform().advanceMs(3);
        EXPECT_EQ(readTimes(kDevice), everyMsAfter(now, 3));
    }
}

// An adapter that never answers stays polled; its close stops the polling
// and, the open flag being 0, sends no shutdown command, but releases the
// link all the same, in the close's order.
TEST_F(OpenClose, UnansweredAdapterIsPolledUntilClosedThenReleased) {
    constexpr uint32_t kDevice = 0;
    fake(kDevice).answersQueries = false;
    ASSERT_EQ(VCI_OpenDevice(4, kDevice, 0), 0u);
    for (const auto& packet : platform().writesFor(kDevice)) EXPECT_EQ(packet, kQueryPacket);
    EXPECT_EQ(statusWord(kDevice, 0), 0u);

    platform().clearCalls();
    platform().advanceMs(10);
    EXPECT_EQ(readTimes(kDevice), everyMsAfter(560, 10));

    platform().clearCalls();
    EXPECT_EQ(VCI_CloseDevice(4, kDevice), 1u);
    EXPECT_EQ(callList(kDevice), kReleaseCalls);
    EXPECT_TRUE(platform().writesFor(kDevice).empty()) << "no shutdown for an adapter that never answered";
    EXPECT_FALSE(fake(kDevice).linkOpen);
    EXPECT_FALSE(platform().timerRunning());
    platform().clearCalls();
    platform().advanceMs(5);
    EXPECT_TRUE(platform().calls().empty());
    EXPECT_EQ(fake(kDevice).callsWhileClosed, 0u);
}

// However the open went unanswered (no answer, an answer after the open gave
// up, a refused query), the close releases the link: afterwards a transmit
// writes nothing and returns 0, and the next open opens the link afresh.
TEST_F(OpenClose, CloseAfterAnUnansweredOpenReleasesTheLink) {
    enum class How { NeverAnswered, AnsweredLate, QueryRefused };
    struct Case {
        const char* name;
        How how;
        uint8_t aliveAfterOpen;
        uint32_t statusAfterOpen;
    };
    const Case cases[] = {
        {"never answered", How::NeverAnswered, 0, 0},
        {"answered after the open gave up", How::AnsweredLate, 1, 0},
        {"first query refused", How::QueryRefused, 0, STATUS_OPEN_FAILED},
    };
    constexpr uint32_t kDevice = 5;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetLibrary();
        fake(kDevice).answersQueries = false;
        fake(kDevice).failWritesRemaining = c.how == How::QueryRefused ? 1 : 0;
        ASSERT_EQ(VCI_OpenDevice(4, kDevice, 0), 0u);
        if (c.how == How::AnsweredLate) deliver(kDevice, {presenceRecord()});
        EXPECT_EQ(slot(kDevice).aliveFlag.load(), c.aliveAfterOpen);
        EXPECT_EQ(statusWord(kDevice, 0), c.statusAfterOpen);

        platform().clearCalls();
        EXPECT_EQ(VCI_CloseDevice(4, kDevice), 1u);
        EXPECT_EQ(callList(kDevice), kReleaseCalls);
        EXPECT_FALSE(fake(kDevice).linkOpen);
        EXPECT_FALSE(platform().timerRunning());

        platform().clearCalls();
        CanFrame frame{};
        frame.identifier = 0x55;
        EXPECT_EQ(VCI_Transmit(4, kDevice, 0, &frame, 1), 0u);
        EXPECT_TRUE(platform().calls().empty()) << "nothing written after the close";
        EXPECT_EQ(fake(kDevice).writesWhileClosed, 0u);
        EXPECT_EQ(fake(kDevice).callsWhileClosed, 0u);

        fake(kDevice).answersQueries = true;
        ASSERT_EQ(VCI_OpenDevice(4, kDevice, 0), 1u);
        const auto calls = callList(kDevice);
        ASSERT_GE(calls.size(), kOpenCalls.size());
        EXPECT_EQ(std::vector<Call>(calls.begin(), calls.begin() + kOpenCalls.size()), kOpenCalls)
            << "the link is opened afresh, not closed first";
    }
}

// No timer can be started (no thread can be created): without it nothing
// would see the answer, so the open fails at once with STATUS_OPEN_FAILED,
// asks nothing and leaves the adapter closed, its link released; once a
// timer can start again the adapter opens.
TEST_F(OpenClose, OpenFailsWhenNoTimerCanStart) {
    constexpr uint32_t kDevice = 14;
    platform().failTimerStarts(true);
    EXPECT_EQ(VCI_OpenDevice(4, kDevice, 0), 0u);
    EXPECT_EQ(platform().nowMs(), 0u) << "no query and no pause";
    std::vector<Call> calls = kOpenCalls;
    calls.insert(calls.end(), kReleaseCalls.begin(), kReleaseCalls.end());
    EXPECT_EQ(callList(kDevice), calls);
    EXPECT_EQ(statusWord(kDevice, 0), STATUS_OPEN_FAILED);
    EXPECT_EQ(slot(kDevice).openFlag.load(), 0u);
    EXPECT_EQ(slot(kDevice).pollFlag.load(), 0u);
    EXPECT_FALSE(fake(kDevice).linkOpen);
    EXPECT_FALSE(platform().timerRunning());
    EXPECT_FALSE(lifecycle::pollTimerRunning());

    platform().failTimerStarts(false);
    EXPECT_EQ(VCI_OpenDevice(4, kDevice, 0), 1u);
    EXPECT_TRUE(platform().timerRunning());
}

// An answer that comes after the open gave up marks the adapter alive, which
// lets frames be sent, but does not open it.
TEST_F(OpenClose, LateAnswerMakesTheAdapterAliveButNotOpen) {
    constexpr uint32_t kDevice = 1;
    fake(kDevice).answersQueries = false;
    ASSERT_EQ(VCI_OpenDevice(4, kDevice, 0), 0u);
    deliver(kDevice, {presenceRecord()});
    EXPECT_EQ(slot(kDevice).aliveFlag.load(), 1u);
    EXPECT_EQ(slot(kDevice).openFlag.load(), 0u);

    platform().clearCalls();
    CanFrame frame{};
    frame.identifier = 0x55;
    EXPECT_EQ(VCI_Transmit(4, kDevice, 0, &frame, 1), 1u);
    EXPECT_EQ(platform().writesFor(kDevice).size(), 1u);
    EXPECT_EQ(VCI_StartCAN(4, kDevice, 0), 0u);
    EXPECT_EQ(statusWord(kDevice, 0), STATUS_NOT_OPEN);
}

// An adapter that answered only after its open gave up, opened again while
// the driver refuses: its link counts as closed, and its write gate stays
// shut, so a transmit (which the late answer would let through) writes
// nothing on it, and the next close makes no driver call.
TEST_F(OpenClose, RefusedOpenOfALateAnsweredAdapterLeavesNothingToWriteTo) {
    constexpr uint32_t kDevice = 3;
    fake(kDevice).answersQueries = false;
    ASSERT_EQ(VCI_OpenDevice(4, kDevice, 0), 0u);
    deliver(kDevice, {presenceRecord()});
    ASSERT_EQ(slot(kDevice).aliveFlag.load(), 1u);
    fake(kDevice).attached = false;
    EXPECT_EQ(VCI_OpenDevice(4, kDevice, 0), 0u);
    EXPECT_EQ(statusWord(kDevice, 0), STATUS_OPEN_FAILED);

    platform().clearCalls();
    CanFrame frame{};
    EXPECT_EQ(VCI_Transmit(4, kDevice, 0, &frame, 1), 0u);
    EXPECT_TRUE(platform().writesFor(kDevice).empty());
    EXPECT_EQ(fake(kDevice).writesWhileClosed, 0u);
    EXPECT_EQ(VCI_CloseDevice(4, kDevice), 1u);
    EXPECT_TRUE(callList(kDevice).empty()) << "a close of a link the driver refused to open";
    EXPECT_EQ(fake(kDevice).callsWhileClosed, 0u);
    EXPECT_FALSE(platform().timerRunning());
}

// Opening an open adapter closes and reopens its link, clears its error
// records, waits for a new answer and leaves the running timer alone.
TEST_F(OpenClose, OpenOfAnOpenAdapter) {
    constexpr uint32_t kDevice = 8;
    openAnswering(kDevice);
    ASSERT_EQ(VCI_StartCAN(4, kDevice, 2), 0u);
    channelAt(kDevice, 1).statusWord.store(0x21);
    channelAt(kDevice, 1).detailBytes[2].store(0x7F);
    const uint32_t queriesBefore = fake(kDevice).queriesSeen;

    EXPECT_EQ(VCI_OpenDevice(4, kDevice, 0), 1u);
    EXPECT_EQ(callList(kDevice).front(), (Call{"close", 0}));
    EXPECT_EQ(fake(kDevice).queriesSeen, queriesBefore + 1);
    EXPECT_EQ(errorInfo(kDevice, 0).status_word, 0u);
    const ErrorInfo channel1 = errorInfo(kDevice, 1);
    EXPECT_EQ(channel1.status_word, 0u);
    EXPECT_EQ(channel1.detail[2], 0u);
    EXPECT_EQ(platform().timerStarts(), 1u);
    EXPECT_TRUE(platform().timerRunning());
}

enum class From { Closed, Unanswered, Open };
enum class Event { OpenAnswered, OpenRefusedByDriver, OpenNeverAnswered, OpenQueryRefused, Close };

struct LifecycleRow {
    const char* name;
    From from;
    Event event;
    uint32_t result;
    uint8_t openFlag;
    uint8_t pollFlag;
    uint8_t aliveFlag;
    bool linkOpen;
    uint32_t status0;
    std::vector<Call> leadingCalls;  // the event's first driver calls
    bool onlyThoseCalls;
};

const std::vector<Call> kOpenThenQuery = {
    {"open", 0}, {"bufUpload", 1}, {"bufDownload", 1}, {"exclusive", 1}, {"write", 14}};
const std::vector<Call> kCloseOpenThenQuery = {{"close", 0},       {"open", 0},      {"bufUpload", 1},
                                               {"bufDownload", 1}, {"exclusive", 1}, {"write", 14}};

const LifecycleRow kLifecycleRows[] = {
    {"closed, driver refuses",
     From::Closed,
     Event::OpenRefusedByDriver,
     0,
     0,
     0,
     0,
     false,
     STATUS_OPEN_FAILED,
     {{"open", 0}},
     true},
    {"closed, answers", From::Closed, Event::OpenAnswered, 1, 1, 1, 1, true, 0, kOpenThenQuery, false},
    {"closed, no answer", From::Closed, Event::OpenNeverAnswered, 0, 0, 1, 0, true, 0, kOpenThenQuery, false},
    {"closed, query refused", From::Closed, Event::OpenQueryRefused, 0, 0, 1, 0, true, STATUS_OPEN_FAILED,
     kOpenThenQuery, true},
    {"unanswered, answers: link not closed first", From::Unanswered, Event::OpenAnswered, 1, 1, 1, 1, true, 0,
     kOpenThenQuery, false},
    {"unanswered, no answer", From::Unanswered, Event::OpenNeverAnswered, 0, 0, 1, 0, true, 0, kOpenThenQuery, false},
    {"unanswered, query refused", From::Unanswered, Event::OpenQueryRefused, 0, 0, 1, 0, true, STATUS_OPEN_FAILED,
     kOpenThenQuery, true},
    {"open, answers: link closed and reopened", From::Open, Event::OpenAnswered, 1, 1, 1, 1, true, 0,
     kCloseOpenThenQuery, false},
    {"open, driver refuses: polled on a closed link",
     From::Open,
     Event::OpenRefusedByDriver,
     0,
     0,
     1,
     1,
     false,
     STATUS_OPEN_FAILED,
     {{"close", 0}, {"open", 0}},
     true},
    {"open, no answer: stays open, not alive", From::Open, Event::OpenNeverAnswered, 0, 1, 1, 0, true, 0,
     kCloseOpenThenQuery, false},
    {"open, query refused: stays open, not alive", From::Open, Event::OpenQueryRefused, 0, 1, 1, 0, true,
     STATUS_OPEN_FAILED, kCloseOpenThenQuery, true},
    {"open, closed", From::Open, Event::Close, 1, 0, 0, 1, false, 0, kCloseCalls, true},
    {"unanswered, closed: link released without a shutdown", From::Unanswered, Event::Close, 1, 0, 0, 0, false, 0,
     kReleaseCalls, true},
    {"closed, closed: no driver call", From::Closed, Event::Close, 1, 0, 0, 0, false, 0, {}, true},
};

TEST_F(OpenClose, StatesAndTransitions) {
    constexpr uint32_t kDevice = 12;
    for (const auto& row : kLifecycleRows) {
        SCOPED_TRACE(row.name);
        resetLibrary();
        if (row.from == From::Unanswered) fake(kDevice).answersQueries = false;
        if (row.from != From::Closed) VCI_OpenDevice(4, kDevice, 0);
        FakeAdapter& adapter = fake(kDevice);
        adapter.answersQueries = row.event == Event::OpenAnswered;
        adapter.attached = row.event != Event::OpenRefusedByDriver;
        adapter.failWritesRemaining = row.event == Event::OpenQueryRefused ? 1 : 0;
        platform().clearCalls();

        const uint32_t result = row.event == Event::Close ? VCI_CloseDevice(4, kDevice) : VCI_OpenDevice(4, kDevice, 0);
        EXPECT_EQ(result, row.result);
        EXPECT_EQ(slot(kDevice).openFlag.load(), row.openFlag);
        EXPECT_EQ(slot(kDevice).pollFlag.load(), row.pollFlag);
        EXPECT_EQ(slot(kDevice).aliveFlag.load(), row.aliveFlag);
        EXPECT_EQ(adapter.linkOpen, row.linkOpen);
        EXPECT_EQ(statusWord(kDevice, 0), row.status0);
        const auto calls = callList(kDevice);
        if (row.onlyThoseCalls) {
            EXPECT_EQ(calls, row.leadingCalls);
        } else {
            ASSERT_GE(calls.size(), row.leadingCalls.size());
            EXPECT_EQ(std::vector<Call>(calls.begin(), calls.begin() + row.leadingCalls.size()), row.leadingCalls);
        }
        // Polled exactly while the poll flag is set and the link is open.
        platform().clearCalls();
        const uint32_t now = platform().nowMs();
        platform().advanceMs(3);
        EXPECT_EQ(readTimes(kDevice), row.pollFlag && row.linkOpen ? everyMsAfter(now, 3) : std::vector<uint32_t>{});
        EXPECT_EQ(adapter.readsWhileClosed, 0u);
    }
}

// One timer serves every polled adapter; it stops with the last close and
// starts again with the next open.
TEST_F(OpenClose, TimerRunsWhileAnyAdapterIsPolled) {
    openAnswering(0);
    openAnswering(1);
    EXPECT_EQ(platform().timerStarts(), 1u);
    EXPECT_EQ(VCI_CloseDevice(4, 0), 1u);
    EXPECT_TRUE(platform().timerRunning());

    platform().clearCalls();
    const uint32_t now = platform().nowMs();
    platform().advanceMs(5);
    EXPECT_EQ(readTimes(1), everyMsAfter(now, 5));
    EXPECT_TRUE(readTimes(0).empty());

    EXPECT_EQ(VCI_CloseDevice(4, 1), 1u);
    EXPECT_FALSE(platform().timerRunning());
    platform().clearCalls();
    platform().advanceMs(5);
    EXPECT_TRUE(platform().calls().empty());

    openAnswering(0);
    EXPECT_EQ(platform().timerStarts(), 2u);
    EXPECT_TRUE(platform().timerRunning());
}

// A close and a new open keep the channel configuration, the bit rate and the
// identity, and start error records, range filter, send type and rings anew.
TEST_F(OpenClose, ReopenKeepsSettingsAndResetsPerOpenState) {
    constexpr uint32_t kDevice = 6;
    openAnswering(kDevice);
    const InitConfig config{0x12345678, 0x0000FFFF, 0xCAFE, 1, 0x00, 0x1C, INIT_MODE_SELF_TEST};
    ASSERT_EQ(VCI_InitCAN(4, kDevice, 1, &config), 1u);
    RangeFilter range{0, 0x100, 0x1FF};
    ASSERT_EQ(VCI_SetReference(4, kDevice, 1, REF_RANGE_FILTER, &range), 1u);
    ASSERT_EQ(VCI_SetReference(4, kDevice, 1, REF_RANGE_FILTER_ON, nullptr), 1u);
    CanFrame frame{};
    frame.send_type = SEND_TYPE_SINGLE;
    ASSERT_EQ(VCI_Transmit(4, kDevice, 0, &frame, 1), 1u);
    deliver(kDevice, {uploadRecord(0x10, 0, {}, 0), uploadRecord(0x11, 0, {}, 0)});
    ASSERT_EQ(VCI_GetReceiveNum(4, kDevice, 0), 2u);
    ASSERT_EQ(VCI_StartCAN(4, kDevice, 2), 0u);
    channelAt(kDevice, 1).detailBytes[0].store(9);
    BoardInfo identityBefore{};
    VCI_ReadBoardInfo(4, kDevice, &identityBefore);
    ASSERT_EQ(std::memcmp(identityBefore.hardware_type, "VM2CH", 5), 0);

    ASSERT_EQ(VCI_CloseDevice(4, kDevice), 1u);
    // The new open is answered by presence alone, so the identity cannot be
    // received again.
    fake(kDevice).answersQueries = false;
    platform().queueUpload(kDevice, presenceRecord());
    ASSERT_EQ(VCI_OpenDevice(4, kDevice, 0), 1u);

    const ChannelSlot& channel1 = channelAt(kDevice, 1);
    EXPECT_EQ(std::memcmp(&channel1.configuration, &config, sizeof config), 0);
    EXPECT_EQ(channel1.mustBeOneBits.load(), 0x12340000u);
    EXPECT_EQ(channel1.mustBeZeroBits.load(), 0xEDCB0000u);
    EXPECT_EQ(channel1.acceptanceFilterFlag.load(), 1u);
    EXPECT_EQ(channel1.bitrateCode, 3u);
    BoardInfo identityAfter{};
    VCI_ReadBoardInfo(4, kDevice, &identityAfter);
    EXPECT_EQ(std::memcmp(&identityAfter, &identityBefore, sizeof identityBefore), 0);

    for (uint32_t channel = 0; channel < 2; ++channel) {
        SCOPED_TRACE(channel);
        const ChannelSlot& slot = channelAt(kDevice, channel);
        const ErrorInfo info = errorInfo(kDevice, channel);
        EXPECT_EQ(info.status_word, 0u);
        EXPECT_EQ(std::vector<uint8_t>(info.detail, info.detail + 4), Bytes(4, 0));
        EXPECT_EQ(slot.rangeFilterFlag, 0u);
        EXPECT_EQ(slot.startId, 0u);
        EXPECT_EQ(slot.endId, 0u);
        EXPECT_EQ(slot.currentSendType, 0u);
        EXPECT_EQ(slot.ring.writeIndex(), 0u);
        EXPECT_EQ(slot.ring.readIndex(), 0u);
    }

    // The kept configuration and bit rate are what a start sends.
    platform().clearCalls();
    ASSERT_EQ(VCI_StartCAN(4, kDevice, 1), 1u);
    const std::vector<Bytes> startPackets = {
        {0x91, 0x0C, 0x00, 0x00, 0x40, 0x08, 0x04, 0x00, 0x00, 0x00, 0x30, 0x00, 0x00, 0x00},
        {0x91, 0x01, 0x00, 0x00, 0x40, 0x08, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    };
    EXPECT_EQ(platform().writesFor(kDevice), startPackets);
}

// Frames stored before an open are never handed out after it, whether the
// adapter was closed in between or stayed open and polled.
TEST_F(OpenClose, ReopenShowsNoStaleFrames) {
    constexpr uint32_t kDevice = 10;
    for (bool closeFirst : {true, false}) {
        SCOPED_TRACE(closeFirst ? "closed, then opened" : "opened while open");
        resetLibrary();
        openAnswering(kDevice);
        deliver(kDevice, {uploadRecord(0x301, 0, {}, 0), uploadRecord(0x302, 0, {}, 0), uploadRecord(0x303, 0, {}, 1)});
        ASSERT_EQ(VCI_GetReceiveNum(4, kDevice, 0), 2u);
        if (closeFirst) VCI_CloseDevice(4, kDevice);

        ASSERT_EQ(VCI_OpenDevice(4, kDevice, 0), 1u);
        EXPECT_EQ(VCI_GetReceiveNum(4, kDevice, 0), 0u);
        EXPECT_EQ(VCI_GetReceiveNum(4, kDevice, 1), 0u);

        deliver(kDevice, {uploadRecord(0x404, 0, {}, 0)});
        CanFrame frames[4] = {};
        ASSERT_EQ(VCI_Receive(4, kDevice, 0, frames, 4, 0), 1u);
        EXPECT_EQ(frames[0].identifier, 0x404u);
    }
}

// An adapter's upload queue outlives a close of its link: frames it had
// queued before the open reach the host ahead of its answer to the open's
// query, and none of them is handed out; what comes after the answer is.
TEST_F(OpenClose, FramesQueuedAheadOfTheAnswerBelongToAnEarlierOpen) {
    constexpr uint32_t kDevice = 9;
    for (bool closeFirst : {true, false}) {
        SCOPED_TRACE(closeFirst ? "closed, then opened" : "opened while open");
        resetLibrary();
        openAnswering(kDevice);
        if (closeFirst) VCI_CloseDevice(4, kDevice);
        // The adapter holds its frames until the reopen reads it again.
        fake(kDevice).failReads = true;
        for (uint32_t k = 0; k < 40; ++k)
            platform().queueUpload(kDevice, uploadRecord(0x300 + k, 1, {static_cast<uint8_t>(k)}, k % 2));
        const uint32_t openedAt = platform().nowMs();
        platform().onTick([&](uint32_t nowMs) {
            if (nowMs > openedAt) fake(kDevice).failReads = false;
        });
        ASSERT_EQ(VCI_OpenDevice(4, kDevice, 0), 1u);
        platform().clearHooks();
        EXPECT_EQ(VCI_GetReceiveNum(4, kDevice, 0), 0u);
        EXPECT_EQ(VCI_GetReceiveNum(4, kDevice, 1), 0u);

        deliver(kDevice, {uploadRecord(0x404, 0, {}, 1)});
        CanFrame frames[4] = {};
        ASSERT_EQ(VCI_Receive(4, kDevice, 1, frames, 4, 0), 1u);
        EXPECT_EQ(frames[0].identifier, 0x404u);
    }
}

// A driver that claims more than the 4096 bytes it was given is not believed:
// one poll cycle stores at most the 256 records that fit.
TEST_F(OpenClose, ReadLengthAboveTheBufferIsClamped) {
    constexpr uint32_t kDevice = 13;
    constexpr uint32_t kRecordsPerRead = 256;
    for (uint32_t claimed : {4097u, 8192u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(claimed);
        resetLibrary();
        openAnswering(kDevice);
        for (uint32_t k = 0; k < kRecordsPerRead + 44; ++k)
            platform().queueUpload(kDevice, uploadRecord(0x100 + k, 1, {static_cast<uint8_t>(k)}, 0));
        fake(kDevice).reportedLengthOverride = claimed;
        platform().advanceMs(1);
        fake(kDevice).reportedLengthOverride = 0;

        ASSERT_EQ(VCI_GetReceiveNum(4, kDevice, 0), kRecordsPerRead);
        std::vector<CanFrame> frames(kRecordsPerRead);
        ASSERT_EQ(VCI_Receive(4, kDevice, 0, frames.data(), kRecordsPerRead, 0), kRecordsPerRead);
        for (uint32_t k = 0; k < kRecordsPerRead; ++k) ASSERT_EQ(frames[k].identifier, 0x100 + k);
    }
}

}  // namespace
}  // namespace velmora::testing
