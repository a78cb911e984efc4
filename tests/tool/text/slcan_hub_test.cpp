// SPDX-License-Identifier: MIT
// One channel shared by several slcan clients, with a recording stand-in
// for the adapter and connections that take as much as a test lets them:
// sessions opening and closing the channel, bit rates agreed or refused,
// frames fanned out, slow and failed connections dropped alone, state and
// error lines, status flags and acceptance filters.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "text/slcan_hub.h"

namespace velmora::tool::slcan {
namespace {

struct RecordingPort : ChannelPort {
    bool start(const BusTiming& timing, bool listenOnly) override {
        calls.push_back("start " + std::to_string(timing.bitsPerSecond) + (listenOnly ? " listen-only" : ""));
        return accept;
    }
    void stop() override { calls.push_back("stop"); }
    std::vector<std::string> calls;
    bool accept = true;
};

// A connection that takes up to `room` bytes until the test empties it.
struct TestSink : ClientSink {
    std::optional<size_t> writeSome(std::string_view bytes) override {
        if (failed) return std::nullopt;
        const size_t taken = std::min(bytes.size(), room - std::min(room, written.size()));
        written.append(bytes.substr(0, taken));
        return taken;
    }
    std::string take() {
        std::string text;
        text.swap(written);
        return text;
    }
    std::string written;
    size_t room = size_t(-1);
    bool failed = false;
};

CanFrame standardFrame(uint32_t identifier, uint8_t first = 0) {
    CanFrame frame{};
    frame.identifier = identifier;
    frame.data_length = 1;
    frame.data[0] = first;
    return frame;
}

constexpr BusTiming k500k{0x00, 0x1C, 500'000};

class HubTest : public ::testing::Test {
protected:
    // The client's line, with the hub's output written out after it.
    std::optional<CanFrame> send(ClientId client, std::string_view line) {
        const auto frame = hub.line(client, line);
        hub.flush();
        return frame;
    }
    ClientId connect(TestSink& sink) { return *hub.addClient(sink); }

    RecordingPort port;
    ChannelHub hub{port, {0x0102, 0x0103, "QX100000042"}, k500k, 256};
    TestSink a, b;
};

// python-can's opening (C, S6, O, O) and the kernel's (C, S5, O): the first
// open starts the channel, a second client at the same rate joins it, and
// only the last close takes it off the bus.
TEST_F(HubTest, FirstOpenStartsAndLastCloseStops) {
    const ClientId first = connect(a);
    const ClientId second = connect(b);
    for (const char* line : {"C", "S6", "O", "O"}) send(first, line);
    EXPECT_EQ(a.take(), "\r\r\r\r");
    EXPECT_EQ(port.calls, (std::vector<std::string>{"start 500000"}));
    EXPECT_TRUE(hub.running());
    for (const char* line : {"C", "S6", "O"}) send(second, line);
    EXPECT_EQ(b.take(), "\r\r\r");
    EXPECT_EQ(port.calls.size(), 1u);
    send(first, "C");
    EXPECT_TRUE(hub.running());
    EXPECT_EQ(port.calls.size(), 1u);
    // A departure counts as a close.
    hub.removeClient(second);
    EXPECT_FALSE(hub.running());
    EXPECT_EQ(port.calls, (std::vector<std::string>{"start 500000", "stop"}));
    // The next session starts afresh at its own rate; an open without S takes
    // the server's default.
    for (const char* line : {"S4", "O"}) send(first, line);
    send(first, "C");
    const ClientId third = connect(b);
    send(third, "O");
    EXPECT_EQ(port.calls, (std::vector<std::string>{"start 500000", "stop", "start 125000", "stop", "start 500000"}));
}

TEST_F(HubTest, ADifferentRateWhileRunningIsRefused) {
    const ClientId first = connect(a);
    const ClientId second = connect(b);
    for (const char* line : {"S6", "O"}) send(first, line);
    a.take();
    send(second, "S5");  // refused at once: the channel runs at 500k
    send(second, "s011C");
    send(second, "s001C");  // the same pair, given raw: taken
    send(second, "O");
    EXPECT_EQ(b.take(), "\a\a\r\r");
    // S is for a closed session only; the adapter was started once.
    send(first, "S6");
    EXPECT_EQ(a.take(), "\a");
    EXPECT_EQ(port.calls.size(), 1u);
    // A third client joining later is refused a rate as soon as it asks.
    TestSink c;
    const ClientId third = connect(c);
    send(third, "S3");
    EXPECT_EQ(c.take(), "\a");
}

TEST_F(HubTest, ARateSetWhileOffTheBusMeetsTheRunningOneAtOpen) {
    const ClientId early = connect(a);
    const ClientId other = connect(b);
    send(early, "S3");  // taken: nothing runs yet
    send(other, "O");   // starts at the default 500k
    send(early, "O");
    EXPECT_EQ(a.take(), "\r\a");
    EXPECT_EQ(port.calls, (std::vector<std::string>{"start 500000"}));
}

TEST_F(HubTest, ListenOnlyAndTheAdaptersRefusal) {
    const ClientId first = connect(a);
    const ClientId second = connect(b);
    send(first, "L");
    EXPECT_EQ(port.calls, (std::vector<std::string>{"start 500000 listen-only"}));
    // A channel on the bus listen-only cannot send for a client that wants to.
    send(second, "O");
    send(second, "L");
    EXPECT_EQ(b.take(), "\a\r");
    EXPECT_FALSE(send(second, "t1230").has_value());
    EXPECT_EQ(b.take(), "\a");
    hub.removeClient(first);
    hub.removeClient(second);
    // The adapter refusing to start is a refused open, and nothing runs.
    port.accept = false;
    const ClientId third = connect(a);
    a.take();
    send(third, "O");
    EXPECT_EQ(a.take(), "\a");
    EXPECT_FALSE(hub.running());
    EXPECT_FALSE(send(third, "t1230").has_value());
}

// A frame goes to the adapter only from an open session; once sent it is
// answered z or Z and shown to the others, never to its sender.
TEST_F(HubTest, FramesFanOutToTheOthers) {
    TestSink c;
    const ClientId first = connect(a);
    const ClientId second = connect(b);
    const ClientId closed = connect(c);
    EXPECT_FALSE(send(first, "t1231AA").has_value());
    EXPECT_EQ(a.take(), "\a");
    send(first, "O");
    send(second, "O");
    a.take();
    b.take();
    const auto frame = send(first, "T123456782BEEF");
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->identifier, 0x12345678u);
    EXPECT_EQ(a.take(), "");  // no answer before the adapter took it
    hub.frameSent(first, *frame, true);
    hub.flush();
    EXPECT_EQ(a.take(), "Z\r");
    EXPECT_EQ(b.take(), "T123456782BEEF\r");
    EXPECT_EQ(c.take(), "");
    // One the adapter did not take is refused and shown to nobody.
    hub.frameSent(first, *send(first, "t1230"), false);
    hub.flush();
    EXPECT_EQ(a.take(), "\a");
    EXPECT_EQ(b.take(), "");
    // Bus frames reach every open session, with timestamps where asked.
    send(closed, "Z1");
    send(closed, "O");
    c.take();
    CanFrame fromBus = standardFrame(0x321, 0x7E);
    fromBus.timestamp = 61'234'567;
    hub.received(&fromBus, 1);
    hub.flush();
    EXPECT_EQ(a.take(), "t32117E\r");
    EXPECT_EQ(b.take(), "t32117E\r");
    EXPECT_EQ(c.take(), "t32117E04D2\r");
}

TEST_F(HubTest, GarbageIsRefusedAndSendsNothing) {
    const ClientId client = connect(a);
    send(client, "O");
    a.take();
    for (const char* line : {"t12", "T1", "tXYZ0", "Q", "t1239", "\x07\x08", "t123811"})
        EXPECT_FALSE(send(client, line).has_value()) << line;
    EXPECT_FALSE(hub.line(client, std::nullopt).has_value());  // a line too long
    hub.flush();
    EXPECT_EQ(a.take(), std::string(8, '\a'));
    send(client, "");  // a lone CR: nothing at all
    EXPECT_EQ(a.take(), "");
    EXPECT_TRUE(hub.running());
}

// A client that stops reading is dropped once its output passes the limit;
// the others go on getting every frame.
TEST_F(HubTest, ASlowClientIsDroppedAlone) {
    const ClientId slow = connect(a);
    const ClientId quick = connect(b);
    send(slow, "O");
    send(quick, "O");
    a.room = a.written.size();  // takes nothing more
    b.take();
    size_t delivered = 0;
    for (uint8_t i = 0; i < 100; ++i) {
        const CanFrame frame = standardFrame(0x100, i);
        hub.received(&frame, 1);
        hub.flush();
        delivered += b.take() == frameLine(frame, std::nullopt);
    }
    EXPECT_EQ(delivered, 100u);
    EXPECT_EQ(hub.takeDropped(), (std::vector<ClientId>{slow}));
    EXPECT_TRUE(hub.takeDropped().empty());
    EXPECT_EQ(hub.clientCount(), 1u);
    EXPECT_TRUE(hub.running());
    // Its place is free again; nothing reaches a dropped client.
    EXPECT_FALSE(send(slow, "t1230").has_value());
    // A connection that fails is dropped the same way, closing the channel
    // when it held the last session.
    b.failed = true;
    const CanFrame frame = standardFrame(0x101);
    hub.received(&frame, 1);
    hub.flush();
    EXPECT_EQ(hub.takeDropped(), (std::vector<ClientId>{quick}));
    EXPECT_FALSE(hub.running());
}

TEST_F(HubTest, AtMostTheDocumentedNumberOfClients) {
    std::vector<TestSink> sinks(ChannelHub::kMaxClients + 1);
    for (size_t i = 0; i < ChannelHub::kMaxClients; ++i) EXPECT_TRUE(hub.addClient(sinks[i]).has_value());
    EXPECT_FALSE(hub.addClient(sinks.back()).has_value());
    hub.removeClient(3);
    EXPECT_EQ(hub.addClient(sinks.back()), std::optional<ClientId>(3));
}

ErrorInfo record(uint32_t status, uint8_t receiveErrors, uint8_t transmitErrors) {
    ErrorInfo info{};
    info.status_word = status;
    info.detail[1] = receiveErrors;
    info.detail[2] = transmitErrors;
    return info;
}

// State changes and bus errors reach the open sessions as the kernel's
// slcan driver reads them; a client that joins later learns the state at
// once; F reports the state and the events since the last F.
TEST_F(HubTest, StateAndErrorLines) {
    const ClientId first = connect(a);
    hub.errorRecord(record(0x04 | 0x10, 128, 0), false);  // ignored while off the bus
    send(first, "O");
    a.take();
    hub.errorRecord(record(0, 0, 0), false);
    hub.flush();
    EXPECT_EQ(a.take(), "");
    hub.errorRecord(record(0x10, 8, 0), false);  // a receive error
    hub.flush();
    EXPECT_EQ(a.take(), "e1s008000\r");
    hub.errorRecord(record(0x02 | 0x04 | 0x10, 8, 128), false);  // passive through transmit errors
    hub.flush();
    EXPECT_EQ(a.take(), "e1a008128\rsp008128\r");
    send(first, "F");
    EXPECT_EQ(a.take(), "FA4\r");  // bus error, passive, warning
    send(first, "F");
    EXPECT_EQ(a.take(), "F24\r");  // the event was read
    const ClientId second = connect(b);
    send(second, "O");
    EXPECT_EQ(b.take(), "\rsp008128\r");
    hub.errorRecord(record(0x04 | 0x10, 8, 255), true);  // bus-off, from the bus report
    hub.flush();
    EXPECT_EQ(a.take(), "e1a008255\rsb008255\r");
    EXPECT_EQ(b.take(), "e1a008255\rsb008255\r");
    // The channel off the bus and on again starts error-active.
    send(first, "C");
    send(second, "C");
    send(first, "O");
    a.take();
    hub.errorRecord(record(0x01, 0, 0), false);  // frames lost in the adapter
    hub.flush();
    EXPECT_EQ(a.take(), "e1o000000\r");
    send(first, "F");
    EXPECT_EQ(a.take(), "F08\r");
}

TEST_F(HubTest, AcceptanceFilterPerClient) {
    const ClientId filtered = connect(a);
    const ClientId open = connect(b);
    // Standard identifier 0x123 exactly: compare word 0x123 << 21.
    for (const char* line : {"M24600000", "m001FFFFF", "O"}) send(filtered, line);
    EXPECT_EQ(a.take(), "\r\r\r");
    send(filtered, "M00000000");  // settings are for closed sessions
    EXPECT_EQ(a.take(), "\a");
    send(open, "O");
    b.take();
    const CanFrame frames[] = {standardFrame(0x123), standardFrame(0x124)};
    hub.received(frames, 2);
    hub.flush();
    EXPECT_EQ(a.take(), "t123100\r");
    EXPECT_EQ(b.take(), "t123100\rt124100\r");
}

TEST(SlcanAcceptance, TheAdaptersCompareRule) {
    CanFrame extended{};
    extended.identifier = 0x12345678;
    extended.extended_flag = 1;
    CanFrame remote = standardFrame(0x123);
    remote.remote_flag = 1;
    struct Case {
        uint32_t code, mask;
        CanFrame frame;
        bool passes;
    };
    const Case cases[] = {
        {0x00000000, 0xFFFFFFFF, standardFrame(0x555), true},  // the default passes all
        {0x24600000, 0x001FFFFF, standardFrame(0x123), true},
        {0x24600000, 0x001FFFFF, standardFrame(0x122), false},
        {0x24600000, 0x001FFFFF, remote, true},                // bit 20 is not tested for standard frames
        {0x24600000, 0x00FFFFFF, standardFrame(0x124), true},  // the low 3 bits untested
        {0x12345678u << 3, 0x00000003, extended, true},
        {0x12345678u << 3 | 0x4, 0x00000003, extended, false},  // wants the remote bit
        {0x1234567Fu << 3, 0x0000003F, extended, true},         // identifier bits 0..2 untested
        {0x1234567Fu << 3, 0x0000001F, extended, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(acceptancePasses(c.code, c.mask, c.frame), c.passes) << std::hex << c.code << " " << c.mask;
}

}  // namespace
}  // namespace velmora::tool::slcan
