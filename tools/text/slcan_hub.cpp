// SPDX-License-Identifier: MIT
// The sessions of one channel's slcan clients and what each is sent.
#include "text/slcan_hub.h"

#include <algorithm>

namespace velmora::tool::slcan {

namespace {

// Turns each client's lines into queued answers, a frame to send or a change of the shared
// channel, and fans bus frames and error changes out to the open sessions. All output goes through
// answer into a buffer per client, which flush hands to that client's sink. A client whose buffer
// would overflow is dropped on the spot, so a call that answers may end in port_.stop(). Slots in
// clients_ are emptied, not erased: a reference survives a drop but may then show a disconnected
// client. openSessions_ must match the number of open clients, because its fall to zero takes the
// channel off the bus.
constexpr std::string_view kAcknowledged = "\r";

// The compare word of the adapter's acceptance filter and the bits of it
// that the filter tests.
constexpr unsigned kStandardIdShift = 21;
constexpr unsigned kStandardRemoteShift = 20;
// Leaves out bit 20, so a standard remote frame passes or fails exactly as a data frame with the
// same identifier does.
constexpr uint32_t kStandardTestedBits = 0xFFE00000;
constexpr unsigned kExtendedIdShift = 3;
constexpr unsigned kExtendedRemoteShift = 2;
constexpr uint32_t kExtendedTestedBits = 0xFFFFFFFC;

// Only the timing pair decides: S6 and s001C both give 0x00 and 0x1C and so count as the same
// rate, without a look at bitsPerSecond.
bool sameTiming(const BusTiming& a, const BusTiming& b) { return a.timing0 == b.timing0 && a.timing1 == b.timing1; }

}  // namespace

// With code 0x24600000 and mask 0x001FFFFF, standard identifier 0x123 gives the compare word
// 0x24600000 and passes, while 0x124 gives 0x24800000 and fails. The mask 0xFFFFFFFF that a new
// client starts with leaves no bit to test, so every frame passes.
bool acceptancePasses(uint32_t code, uint32_t mask, const CanFrame& frame) {
    const uint32_t remote = frame.remote_flag ? 1 : 0;
    const bool extended = frame.extended_flag != 0;
    const uint32_t compare = extended ? frame.identifier << kExtendedIdShift | remote << kExtendedRemoteShift
                                      : frame.identifier << kStandardIdShift | remote << kStandardRemoteShift;
    const uint32_t tested = (extended ? kExtendedTestedBits : kStandardTestedBits) & ~mask;
    return ((compare ^ code) & tested) == 0;
}

ChannelHub::ChannelHub(ChannelPort& port, ChannelIdentity identity, BusTiming defaultTiming, size_t outputLimit)
    : port_(port), identity_(std::move(identity)), defaultTiming_(defaultTiming), outputLimit_(outputLimit) {}

// An id is an index into clients_. A free slot is reused before the vector grows, so ids come
// round again. The sink is kept as a pointer and must stay alive until the client is removed or
// dropped.
std::optional<ClientId> ChannelHub::addClient(ClientSink& sink) {
    auto slot = std::find_if(clients_.begin(), clients_.end(), [](const Client& c) { return !c.connected; });
    if (slot == clients_.end()) {
        if (clients_.size() >= kMaxClients) return std::nullopt;
        slot = clients_.insert(clients_.end(), Client{});
    }
    *slot = Client{};
    slot->connected = true;
    slot->sink = &sink;
    return ClientId(slot - clients_.begin());
}

void ChannelHub::removeClient(ClientId client) {
    Client& gone = clients_.at(client);
    if (!gone.connected) return;
    // Must come before the slot is emptied, since closeSession reads the open flag to decide
    // whether a session has to be counted off.
    closeSession(gone);
    gone = Client{};
}

size_t ChannelHub::clientCount() const {
    return size_t(std::count_if(clients_.begin(), clients_.end(), [](const Client& c) { return c.connected; }));
}

// A frame is returned without an answer, which the client gets only from frameSent. An id that was
// never handed out makes at() throw, while one whose client has left gives nothing.
std::optional<CanFrame> ChannelHub::line(ClientId id, std::optional<std::string_view> text) {
    Client& client = clients_.at(id);
    if (!client.connected) return std::nullopt;
    if (!text) {
        refuse(client);
        return std::nullopt;
    }
    const Command command = parseCommand(*text);
    switch (command.kind) {
    case CommandKind::Empty:
        break;
    case CommandKind::Open:
    case CommandKind::OpenListenOnly:
        openSession(client, command.kind == CommandKind::OpenListenOnly);
        break;
    case CommandKind::Close:
        closeSession(client);
        answer(client, kAcknowledged);
        break;
    case CommandKind::Bitrate:
        setTiming(client, command.timing);
        break;
    case CommandKind::Frame:
        if (client.open && !client.listenOnly) return command.frame;
        refuse(client);
        break;
    case CommandKind::Version:
        answer(client, versionLine(identity_.hardwareVersion, identity_.softwareVersion));
        break;
    case CommandKind::SoftwareVersion:
        answer(client, softwareVersionLine(identity_.softwareVersion >> 8, identity_.softwareVersion & 0xFF));
        break;
    case CommandKind::SerialNumber:
        answer(client, serialNumberLine(identity_.serialNumber));
        break;
    case CommandKind::StatusFlags:
        if (!client.open) {
            refuse(client);
            break;
        }
        // The state's flags are read afresh from state_, whereas the event flags have gathered
        // since this client's last F and are cleared once reported.
        answer(client, statusFlagsLine(uint8_t(stateFlagsOf(state_) | client.eventFlags)));
        client.eventFlags = 0;
        break;
    case CommandKind::Timestamps:
    case CommandKind::AcceptanceCode:
    case CommandKind::AcceptanceMask:
        // Settings of a closed session only, as on a serial adapter.
        if (client.open) {
            refuse(client);
            break;
        }
        if (command.kind == CommandKind::Timestamps) client.timestamps = command.timestampsOn;
        if (command.kind == CommandKind::AcceptanceCode) client.acceptanceCode = command.value;
        if (command.kind == CommandKind::AcceptanceMask) client.acceptanceMask = command.value;
        answer(client, kAcknowledged);
        break;
    case CommandKind::Invalid:
        refuse(client);
        break;
    }
    return std::nullopt;
}

// A frame that failed is refused to its sender and shown to nobody else. With kNoClient nobody is
// answered, but a sent frame still goes to all open clients, as no index equals that id.
void ChannelHub::frameSent(ClientId id, const CanFrame& frame, bool sent) {
    if (id != kNoClient && clients_.at(id).connected) {
        if (sent) {
            answer(clients_[id], frameSentAnswer(frame));
        } else {
            refuse(clients_[id]);
        }
    }
    if (!sent) return;
    for (size_t other = 0; other < clients_.size(); ++other)
        if (other != id && clients_[other].open) deliver(clients_[other], frame);
}

void ChannelHub::received(const CanFrame* frames, size_t count) {
    for (Client& client : clients_) {
        if (!client.open) continue;
        // Delivering a frame can overflow the buffer and drop the client, so open is tested again
        // before each frame.
        for (size_t i = 0; i < count && client.open; ++i) deliver(client, frames[i]);
    }
}

// Error records count only while the channel runs; openSession starts the tracker and the counters
// afresh at the next start.
void ChannelHub::errorRecord(const ErrorInfo& info, bool busOff) {
    if (!running_) return;
    const auto change = errorRecords_.update(info, busOff);
    if (!change) return;
    state_ = change->state;
    receiveErrors_ = change->receiveErrors;
    transmitErrors_ = change->transmitErrors;
    const std::string state = change->stateChanged ? stateLine(state_, receiveErrors_, transmitErrors_) : "";
    const std::string errors = errorLine(*change);
    for (Client& client : clients_) {
        if (!client.open) continue;
        client.eventFlags |= eventFlagsOf(*change);
        if (!errors.empty()) answer(client, errors);
        // The error line just queued may have dropped the client, hence the second look at open.
        if (client.open && !state.empty()) answer(client, state);
    }
}

// Goes by connected, not open, so that the answer to C still leaves after the session has closed.
// What the sink did not take stays at the front of the buffer for the next call.
void ChannelHub::flush() {
    for (ClientId id = 0; id < clients_.size(); ++id) {
        Client& client = clients_[id];
        if (!client.connected || client.output.empty()) continue;
        const auto written = client.sink->writeSome(client.output);
        if (!written) {
            drop(id);
            continue;
        }
        client.output.erase(0, *written);
    }
}

bool ChannelHub::hasPendingOutput(ClientId client) const {
    return clients_.at(client).connected && !clients_.at(client).output.empty();
}

// A dropped client's slot is free at once, so fetch these ids before the next addClient, or one of
// them may already name a newcomer.
std::vector<ClientId> ChannelHub::takeDropped() {
    std::vector<ClientId> dropped;
    dropped.swap(dropped_);
    return dropped;
}

void ChannelHub::answer(Client& client, std::string_view text) {
    if (!client.connected) return;
    // A text is queued whole or not at all, so the limit never cuts a line in two. Filling the
    // buffer exactly to outputLimit_ is allowed; one byte more drops the client and discards what
    // waits.
    if (client.output.size() + text.size() > outputLimit_) {
        drop(ClientId(&client - clients_.data()));
        return;
    }
    client.output.append(text);
}

void ChannelHub::openSession(Client& client, bool listenOnly) {
    if (client.open) {
        // A repeated open, as python-can sends one, stands if it asks
        // nothing new.
        if (client.listenOnly == listenOnly) {
            answer(client, kAcknowledged);
        } else {
            refuse(client);
        }
        return;
    }
    // The client's own rate comes first, then that of the running channel, then the default. A
    // client that set none can thus join at whatever rate is in use.
    const BusTiming timing = client.timing.value_or(running_ ? runningTiming_ : defaultTiming_);
    if (running_) {
        // A listen-only client may join a channel that others send on, but
        // a channel put on the bus listen-only cannot send for anyone.
        if (!sameTiming(timing, runningTiming_) || (runningListenOnly_ && !listenOnly)) {
            refuse(client);
            return;
        }
    } else {
        // Nothing has been changed yet when the adapter refuses, so the client can simply try to
        // open again.
        if (!port_.start(timing, listenOnly)) {
            refuse(client);
            return;
        }
        running_ = true;
        runningTiming_ = timing;
        runningListenOnly_ = listenOnly;
        errorRecords_ = ErrorRecordTracker{};
        state_ = BusState::Active;
        receiveErrors_ = transmitErrors_ = 0;
    }
    client.open = true;
    client.listenOnly = listenOnly;
    client.eventFlags = 0;
    ++openSessions_;
    answer(client, kAcknowledged);
    // A client that joins a troubled channel learns its state at once.
    if (state_ != BusState::Active) answer(client, stateLine(state_, receiveErrors_, transmitErrors_));
}

// Timing, filter and timestamp settings survive for the next open. Closing a session that is not
// open does nothing, which keeps openSessions_ from being counted down twice.
void ChannelHub::closeSession(Client& client) {
    if (!client.open) return;
    client.open = false;
    if (--openSessions_ != 0) return;
    port_.stop();
    running_ = false;
}

// Only stores the rate; the port sees it in openSession. If another client starts the channel at a
// different rate in between, this client's open is refused there.
void ChannelHub::setTiming(Client& client, const BusTiming& timing) {
    // A running channel keeps its rate: another is refused, the same taken.
    if (client.open || (running_ && !sameTiming(timing, runningTiming_))) {
        refuse(client);
        return;
    }
    client.timing = timing;
    answer(client, kAcknowledged);
}

// Unlike removeClient, records the id for takeDropped, because the caller does not yet know that
// the client is gone.
void ChannelHub::drop(ClientId id) {
    Client& client = clients_[id];
    if (!client.connected) return;
    closeSession(client);
    client = Client{};
    dropped_.push_back(id);
}

void ChannelHub::deliver(Client& client, const CanFrame& frame) {
    if (!acceptancePasses(client.acceptanceCode, client.acceptanceMask, frame)) return;
    const std::optional<uint16_t> stamp =
        client.timestamps ? std::optional<uint16_t>(timestampOf(frame.timestamp)) : std::nullopt;
    answer(client, frameLine(frame, stamp));
}

}  // namespace velmora::tool::slcan
