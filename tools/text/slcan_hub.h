// SPDX-License-Identifier: MIT
// One channel served to several slcan clients, without any I/O of its own:
// each client's session (open or closed, its bit rate, listen-only,
// timestamps, acceptance filter, status flags) and the bounded output
// waiting for it; the channel goes on the bus with the first client's open
// and off it after the last one's close or departure. What the hub needs of
// the adapter and of a client's connection it asks through ChannelPort and
// ClientSink, so that tests can stand in for both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/error_frames.h"
#include "text/slcan_protocol.h"
#include "text/text_syntax.h"
#include "velmora.h"

namespace velmora::tool::slcan {

class ChannelPort {
public:
    virtual ~ChannelPort() = default;
    // Puts the channel on the bus; false when the adapter refused.
    virtual bool start(const BusTiming& timing, bool listenOnly) = 0;
    virtual void stop() = 0;
};

class ClientSink {
public:
    virtual ~ClientSink() = default;
    // Writes what the connection takes now without waiting; the count
    // written, or nothing when the connection has failed.
    virtual std::optional<size_t> writeSome(std::string_view bytes) = 0;
};

// What V and N answer.
struct ChannelIdentity {
    uint16_t hardwareVersion = 0;
    uint16_t softwareVersion = 0;
    std::string serialNumber;
};

using ClientId = size_t;

class ChannelHub {
public:
    // Every channel serves at most this many clients at once.
    static constexpr size_t kMaxClients = 8;
    // Output waiting for one client beyond what its connection took: about
    // a third of a second of a 1 Mbit/s bus.
    static constexpr size_t kOutputLimit = size_t{64} * 1024;
    // frameSent's sender when the client that sent the frame has gone.
    static constexpr ClientId kNoClient = ~ClientId(0);

    ChannelHub(ChannelPort& port, ChannelIdentity identity, BusTiming defaultTiming, size_t outputLimit = kOutputLimit);

    // A new client, or nothing when kMaxClients are connected.
    std::optional<ClientId> addClient(ClientSink& sink);
    // The client has gone: its session closes as with C.
    void removeClient(ClientId client);

    // One line of a client (nothing: a line too long). Answers go to the
    // client's output; a frame the client may send is given back for the
    // caller to send (without holding anything the receive side needs),
    // who then reports with frameSent.
    std::optional<CanFrame> line(ClientId client, std::optional<std::string_view> text);
    // Answers the client and, when the frame went, shows it to every other
    // open client, as a SocketCAN interface shows it to its other sockets.
    void frameSent(ClientId client, const CanFrame& frame, bool sent);

    // Frames from the bus, for every open client whose filter passes them.
    void received(const CanFrame* frames, size_t count);
    // The channel's error record and the bus-off flag of its bus report,
    // looked at now and then while it runs: what changed goes to the open
    // clients as state lines and error lines, and into their status flags.
    void errorRecord(const ErrorInfo& info, bool busOff);

    // Writes what waits for each client as far as its connection takes it.
    void flush();
    bool hasPendingOutput(ClientId client) const;
    // Clients dropped since the last call: their output overflowed or their
    // connection failed. The hub has closed their sessions and forgotten
    // them; the caller closes the connections.
    std::vector<ClientId> takeDropped();

    bool running() const { return running_; }
    size_t clientCount() const;

private:
    struct Client {
        bool connected = false;
        ClientSink* sink = nullptr;
        bool open = false;
        bool listenOnly = false;
        std::optional<BusTiming> timing;
        bool timestamps = false;
        uint32_t acceptanceCode = 0;
        uint32_t acceptanceMask = 0xFFFFFFFF;
        uint8_t eventFlags = 0;
        std::string output;
    };

    void answer(Client& client, std::string_view text);
    void refuse(Client& client) { answer(client, std::string_view(&kRefused, 1)); }
    void openSession(Client& client, bool listenOnly);
    void closeSession(Client& client);
    void setTiming(Client& client, const BusTiming& timing);
    void drop(ClientId client);
    void deliver(Client& client, const CanFrame& frame);

    ChannelPort& port_;
    ChannelIdentity identity_;
    BusTiming defaultTiming_;
    size_t outputLimit_;
    std::vector<Client> clients_;
    std::vector<ClientId> dropped_;
    bool running_ = false;
    BusTiming runningTiming_{};
    bool runningListenOnly_ = false;
    size_t openSessions_ = 0;
    ErrorRecordTracker errorRecords_;
    BusState state_ = BusState::Active;
    uint8_t receiveErrors_ = 0;
    uint8_t transmitErrors_ = 0;
};

// Whether an slcan client's acceptance code and mask pass a frame, by the
// rule of the adapter's own filter: the compare word (standard: identifier
// << 21, remote bit 20 untested; extended: identifier << 3, remote bit 2)
// equals the code wherever the mask has a 0 bit.
bool acceptancePasses(uint32_t code, uint32_t mask, const CanFrame& frame);

}  // namespace velmora::tool::slcan
