// SPDX-License-Identifier: MIT
// velmora slcan: channels served in the slcan serial-line protocol on
// pseudo-terminals and TCP, several clients on each. One thread per channel
// takes the received frames and error records to the channel's hub and
// writes them out; the main thread accepts connections, reads the clients'
// commands and sends their frames, never holding a hub while it waits on
// the adapter.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/channel_receive.h"
#include "commands/shared_options.h"
#include "commands/subcommands.h"
#include "runtime/adapter_session.h"
#include "runtime/driver_library.h"
#include "runtime/line_output.h"
#include "runtime/os_network.h"
#include "runtime/os_services.h"
#include "text/frame_format.h"
#include "text/slcan_hub.h"
#include "text/tool_error.h"

namespace velmora::tool {

namespace {

using Clock = std::chrono::steady_clock;

// The most frames taken in one receive call, and so the most handed to the hub under one hold of
// its mutex. The array sits on the receive thread's stack.
constexpr uint32_t kReceiveBatch = 64;
// A receive call's wait: how soon a receive thread sees the stop request.
constexpr uint32_t kReceiveWaitMs = 20;
// Limits the error record queries to about 50 a second for each channel, however fast frames
// arrive.
constexpr auto kErrorRecordInterval = std::chrono::milliseconds(20);
// The bus report is asked for far less often than the error record; the bus-off state it gives is
// reused for the records in between.
constexpr auto kBusReportInterval = std::chrono::milliseconds(1000);
// The main thread's wait for input: also how soon a client that stopped
// reading is closed once its hub dropped it, and output waiting on a full
// connection goes out when the client reads again.
constexpr int kPollMs = 20;
// One read for each readable connection in a pass. What does not fit is read in the next pass, and
// a line cut in two is joined by the connection's own splitter.
constexpr size_t kReadChunk = 4096;
constexpr const char* kLoopback = "127.0.0.1";
// Also keeps the narrowing to uint16_t in SlcanServer::listen from losing bits.
constexpr uint32_t kMaxPort = 65535;

// A client's connection: a TCP socket or the master side of a pseudo-terminal.
class Connection : public slcan::ClientSink {
public:
    // Holds the handle without owning it: destroying a Connection closes nothing. SlcanServer
    // closes it in forget(), in accept() for a refused client, or in its destructor.
    Connection(os::Handle handle, std::string name) : handle_(handle), name_(std::move(name)) {}
    // The hub writes a client's output through this. A failed write is only noted here;
    // closeDropped() reads the mark later, to tell a peer that has gone from one that stopped
    // reading.
    std::optional<size_t> writeSome(std::string_view bytes) override {
        const auto written = os::writeSome(handle_, bytes.data(), bytes.size());
        if (!written) failed = true;
        return written;
    }
    os::Handle handle() const { return handle_; }
    const std::string& name() const { return name_; }
    slcan::LineSplitter& splitter() { return splitter_; }
    // Forgets a half-received line, so that its rest is not joined to the first command of the
    // next session.
    void restart() { splitter_ = {}; }

    // Meaningful only while dropped is false.
    slcan::ClientId client = 0;
    // The hub has dropped the client (or a pseudo-terminal waits for a free
    // place): its id may belong to another client now.
    bool dropped = false;
    bool failed = false;                         // a write failed: the peer has gone
    // Also decides how the connection ends: with a terminal it stays in the list and is served
    // again, without one it is closed and forgotten.
    std::optional<os::PseudoTerminal> terminal;  // set for a pseudo-terminal
    std::string link;                            // its symbolic link

private:
    os::Handle handle_;
    std::string name_;
    slcan::LineSplitter splitter_;
};

// The adapter side of a channel, as its hub uses it.
class AdapterPort : public slcan::ChannelPort {
public:
    AdapterPort(OpenAdapter& adapter, ChannelAddress address) : adapter_(adapter), address_(address) {}
    // Turns a ToolError into false after printing it, so an adapter that will not start costs the
    // client its command and not the whole server its main loop.
    bool start(const BusTiming& timing, bool listenOnly) override {
        try {
            adapter_.startChannel(address_.channel, ChannelSettings{timing, std::nullopt, listenOnly});
        } catch (const ToolError& error) {
            printLine(stderr, std::string("velmora: ") + error.what());
            return false;
        }
        return true;
    }
    void stop() override { adapter_.resetChannel(address_.channel); }

private:
    OpenAdapter& adapter_;
    ChannelAddress address_;
};

slcan::ChannelIdentity identityOf(const OpenAdapter& adapter) {
    const BoardInfo board = adapter.boardInfo();
    return {board.version[0], board.version[1], serialNumberText(board)};
}

// One channel with its hub, its listener and its clients' connections.
struct ServedChannel {
    // Inside the initializers the name adapter means the parameter. The port is declared ahead of
    // the hub because members are built in declaration order and the hub is constructed with the
    // port.
    ServedChannel(OpenAdapter& adapter, ChannelAddress at, const BusTiming& defaultTiming)
        : address(at), adapter(adapter), port(adapter, at), hub(port, identityOf(adapter), defaultTiming) {}

    ChannelAddress address;
    OpenAdapter& adapter;
    AdapterPort port;
    std::mutex mutex;  // guards the hub, and with it every client's output
    slcan::ChannelHub hub;
    os::Handle listener = os::kNoHandle;
    // A list, as the hub and serveOnce() refer to connections by address, and adding or removing
    // others must not move them. Once the receive threads run, only the main thread walks or
    // changes it.
    std::list<Connection> connections;
    // Started and joined in SlcanServer::run.
    std::thread receiver;
    // The adapter's clock as last seen, for the timestamps of frames that
    // clients send: guarded by mutex.
    uint32_t lastAdapterUs = 0;
    // Set together with lastAdapterUs, as adapterTimeNow() adds the host time since this moment to
    // that value.
    Clock::time_point lastAdapterSeen = Clock::now();
};

std::string channelName(const ServedChannel& channel) { return interfaceName(channel.address); }

struct ListenAddress {
    std::string host;
    uint32_t port;
};

// HOST:PORT, [IPV6]:PORT, :PORT or PORT; the host is loopback unless given.
ListenAddress parseListenAddress(const std::string& text) {
    std::string host;
    std::string port = text;
    // The brackets keep the colons of an IPv6 address apart from the one before the port:
    // "[::1]:2000" has "]:" at index 4, which gives host "::1" and port "2000".
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find("]:");
        if (close == std::string::npos) throw usageError("bad --listen '" + text + "': expected [ADDRESS]:PORT");
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else if (const size_t colon = text.rfind(':'); colon != std::string::npos) {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    // A port of 0 is let through: the system then picks a free one, which listen() prints.
    const uint32_t number = parseNumber("port in --listen", port, 0);
    if (number > kMaxPort) throw usageError("bad --listen '" + text + "': a port is at most 65535");
    return {host.empty() ? kLoopback : host, number};
}

struct PseudoTerminalLink {
    size_t channel;  // index into the served channels
    std::string link;
};

// LINK or DEV:CH=LINK, comma-separated; DEV:CH may be left out only when
// one channel is served.
std::vector<PseudoTerminalLink> parsePseudoTerminalLinks(const std::string& text,
                                                         const std::vector<ChannelAddress>& addresses) {
    std::vector<PseudoTerminalLink> links;
    size_t start = 0;
    // The comparison is <= so that an empty text or one ending in a comma yields an empty last
    // item, and with it an error. "a," has size 2: after "a" start is 2, the loop runs once more
    // and finds an empty link name. For "a,b" start ends at 4, past the size of 3.
    while (start <= text.size()) {
        const size_t comma = std::min(text.find(',', start), text.size());
        const std::string item = text.substr(start, comma - start);
        start = comma + 1;
        const size_t equals = item.find('=');
        // Index 0 is the answer for an item without "=", since that form is accepted only when a
        // single channel is served.
        PseudoTerminalLink link{0, equals == std::string::npos ? item : item.substr(equals + 1)};
        if (link.link.empty()) throw usageError("bad --pty '" + text + "': an empty link name");
        if (equals == std::string::npos) {
            if (addresses.size() > 1)
                throw usageError("--pty " + item + ": with several channels each link needs DEV:CH=, as 0:1=" + item);
        } else {
            const ChannelAddress address = parseChannelAddress(item.substr(0, equals));
            const auto found = std::find(addresses.begin(), addresses.end(), address);
            if (found == addresses.end())
                throw usageError("--pty " + item + ": " + item.substr(0, equals) + " is not a served channel");
            // With 0:0 and 0:1 served, "0:1=/tmp/b" gets index 1. runSlcan compares it with the
            // position of each channel, so both must follow the order of addresses.
            link.channel = size_t(found - addresses.begin());
        }
        links.push_back(link);
    }
    return links;
}

// The frames a client sends carry the adapter's time as the channel's last
// frame showed it, moved on by the host's clock since.
uint32_t adapterTimeNow(const ServedChannel& channel) {
    // Call with the channel's mutex held, since the receive thread changes both values. The sum
    // wraps at 32 bits: a last time of 4294967000 and 500 microseconds elapsed give 204.
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - channel.lastAdapterSeen).count();
    return channel.lastAdapterUs + uint32_t(elapsed);
}

// The body of a channel's receive thread. It waits for frames without the mutex and takes it just
// to hand over what it got, so the main thread can serve clients meanwhile. The error state is
// checked between batches, on a timer of its own.
void receiveLoop(ServedChannel& channel, const VelmoraExports& vci, const std::atomic<bool>& stopping) {
    CanFrame frames[kReceiveBatch];
    auto errorRecordDue = Clock::now();
    auto busReportDue = Clock::now();
    bool busReports = true;
    bool busOff = false;
    while (!stopping.load(std::memory_order_relaxed)) {
        const uint32_t received = receiveFrames(vci, channel.address, frames, kReceiveWaitMs);
        if (received > 0) {
            const std::lock_guard<std::mutex> hold(channel.mutex);
            // The last frame of the batch gives the newest time. It is stored before the hub gets
            // the frames, under the same lock, so a client's frame is never stamped from a
            // half-updated pair.
            channel.lastAdapterUs = frames[received - 1].timestamp;
            channel.lastAdapterSeen = Clock::now();
            channel.hub.received(frames, received);
            channel.hub.flush();
        }
        const auto now = Clock::now();
        // Busy traffic makes receive calls return early; without this each small batch would also
        // cost an error query.
        if (now < errorRecordDue) continue;
        errorRecordDue = now + kErrorRecordInterval;
        if (busReports && now >= busReportDue) {
            busReportDue = now + kBusReportInterval;
            try {
                if (const auto report = readBusReport(vci, channel.address))
                    busOff = (*report & BUS_REPORT_BUS_STATE) != 0;
            } catch (const ToolError&) {
                // An adapter or driver that cannot give the report is not asked again. busOff
                // keeps its last value, which is false if no report ever came, and the error
                // records go on.
                busReports = false;
            }
        }
        // Asked before the mutex is taken, to keep the adapter's delay out of the time the hub is
        // held.
        const ErrorInfo info = channel.adapter.errorInfo(channel.address.channel);
        const std::lock_guard<std::mutex> hold(channel.mutex);
        channel.hub.errorRecord(info, busOff);
        channel.hub.flush();
    }
}

class SlcanServer {
public:
    // Keeps references only: the exports and the channels must outlive the server.
    SlcanServer(const VelmoraExports& vci, std::list<ServedChannel>& channels) : vci_(vci), channels_(channels) {}

    void addPseudoTerminal(ServedChannel& channel, const std::string& link) {
        std::string error;
        const auto terminal = os::openPseudoTerminal(error);
        if (!terminal) throw failure("cannot make a pseudo-terminal for " + link + ": " + error);
        // Put in the list before the link is made: if that fails and throws, the destructor still
        // finds the terminal and closes it.
        Connection& connection = channel.connections.emplace_back(terminal->master, link);
        connection.terminal = terminal;
        connection.link = link;
        if (!os::makeSymbolicLink(terminal->slavePath, link, error))
            throw failure("cannot link " + link + " to " + terminal->slavePath + ": " + error);
        const std::lock_guard<std::mutex> hold(channel.mutex);
        // The hub is given the connection itself as its output, so the connection has to be in its
        // final place in the list by now.
        connection.client = *channel.hub.addClient(connection);
        printLine(stdout, channelName(channel) + ": slcan on " + terminal->slavePath + " as " + link);
    }

    void listen(ServedChannel& channel, const ListenAddress& address) {
        std::string error;
        channel.listener = os::listenTcp(address.host, uint16_t(address.port), error);
        if (channel.listener == os::kNoHandle)
            throw failure("cannot listen on " + address.host + ":" + std::to_string(address.port) + ": " + error);
        // Prints the address the socket really has, which is how the user learns the port when 0
        // was asked for.
        printLine(stdout, channelName(channel) + ": slcan on " + os::localAddress(channel.listener));
    }

    void run() {
        // The threads hold a reference to this local, so they must be joined before run() returns.
        std::atomic<bool> stopping{false};
        for (ServedChannel& channel : channels_)
            channel.receiver = std::thread(receiveLoop, std::ref(channel), std::cref(vci_), std::cref(stopping));
        while (!os::stopRequested()) serveOnce();
        // Relaxed order is enough: the flag guards no other data, and the joins below do the
        // synchronizing. A thread idle in its receive call sees it after that wait of about 20 ms.
        stopping.store(true, std::memory_order_relaxed);
        for (ServedChannel& channel : channels_) channel.receiver.join();
    }

    // Runs after run() has joined the receive threads, so no lock is taken. A pseudo-terminal's
    // link is removed while the terminal is still open, so the name does not outlive what it
    // points to.
    ~SlcanServer() {
        for (ServedChannel& channel : channels_) {
            for (Connection& connection : channel.connections) {
                if (connection.terminal) {
                    os::removeSymbolicLink(connection.terminal->slavePath, connection.link);
                    os::closePseudoTerminal(*connection.terminal);
                } else {
                    os::closeHandle(connection.handle());
                }
            }
            os::closeHandle(channel.listener);
        }
    }

private:
    // What the entry of the same index in waited stands for; serveOnce() fills both vectors in
    // step.
    struct Watched {
        ServedChannel* channel;
        Connection* connection;  // nullptr: the channel's listener
    };

    // One pass of the main thread: collect the handles, wait, serve those that are ready, then
    // clean up dropped clients. The pointers in watched stay good through the pass because list
    // nodes do not move, and readFrom() removes at most the connection it was called for, whose
    // entry is then finished with.
    void serveOnce() {
        std::vector<os::Waited> waited;
        std::vector<Watched> watched;
        for (ServedChannel& channel : channels_) {
            if (channel.listener != os::kNoHandle) {
                waited.push_back({channel.listener});
                watched.push_back({&channel, nullptr});
            }
            const std::lock_guard<std::mutex> hold(channel.mutex);
            for (Connection& connection : channel.connections) {
                // Writability is asked for only when output is pending. An idle socket is nearly
                // always writable, and watching it regardless would end each wait at once and keep
                // the thread spinning.
                waited.push_back({connection.handle(), channel.hub.hasPendingOutput(connection.client)});
                watched.push_back({&channel, &connection});
            }
        }
        // No mutex is held here, so the receive threads can pass frames on during the wait.
        os::waitForHandles(waited, kPollMs);
        for (size_t i = 0; i < waited.size(); ++i) {
            ServedChannel& channel = *watched[i].channel;
            if (waited[i].writable) {
                const std::lock_guard<std::mutex> hold(channel.mutex);
                channel.hub.flush();
            }
            if (!waited[i].readable) continue;
            if (watched[i].connection == nullptr) {
                accept(channel);
            } else {
                readFrom(channel, *watched[i].connection);
            }
        }
        for (ServedChannel& channel : channels_) closeDropped(channel);
    }

    void accept(ServedChannel& channel) {
        std::string peer;
        const os::Handle handle = os::acceptConnection(channel.listener, peer);
        // The peer may have gone between the wait and this call; there is then nothing to serve.
        if (handle == os::kNoHandle) return;
        const std::lock_guard<std::mutex> hold(channel.mutex);
        // The hub may give the new client a dropped one's place.
        markDropped(channel);
        // Added before the hub is asked, since the hub needs the address the connection will keep.
        // If every place is taken, the entry is removed again below.
        Connection& connection = channel.connections.emplace_back(handle, peer);
        const auto client = channel.hub.addClient(connection);
        if (!client) {
            printLine(stderr, "velmora: " + channelName(channel) + ": refused " + peer + ": it has " +
                                  std::to_string(slcan::ChannelHub::kMaxClients) + " clients already");
            os::closeHandle(handle);
            channel.connections.pop_back();
            return;
        }
        connection.client = *client;
    }

    void readFrom(ServedChannel& channel, Connection& connection) {
        char bytes[kReadChunk];
        const auto got = os::readSome(connection.handle(), bytes, sizeof bytes);
        // No result means there was nothing to read after all, which is different from a result of
        // 0 or less, the end of the connection.
        if (!got) return;
        if (*got <= 0) {
            // The peer closed or the connection failed: the session ends as
            // with C. (A pseudo-terminal never ends: its slave side stays open.)
            if (connection.terminal) return;
            {
                const std::lock_guard<std::mutex> hold(channel.mutex);
                // Must come before the removal: the hub may have dropped this client already and
                // given its id to another, and removing by that id would end the wrong session.
                markDropped(channel);
                if (!connection.dropped) channel.hub.removeClient(connection.client);
            }
            // Only after the hub has let go of the client, as the receive thread could otherwise
            // write to a destroyed connection.
            forget(channel, connection);
            return;
        }
        connection.splitter().feed(std::string_view(bytes, size_t(*got)), [&](std::optional<std::string_view> line) {
            handleLine(channel, connection, line);
        });
    }

    // Works in two locked steps with the adapter write between them. First the hub interprets the
    // line and may return a frame to send; after the write it is told the outcome, so that it can
    // answer the client and pass the frame to the others.
    void handleLine(ServedChannel& channel, Connection& connection, std::optional<std::string_view> line) {
        std::optional<CanFrame> frame;
        {
            const std::lock_guard<std::mutex> hold(channel.mutex);
            markDropped(channel);
            // One read can hold several lines. If the client is dropped during an early one, the
            // rest are ignored, as its id may no longer be its own.
            if (connection.dropped) return;
            frame = channel.hub.line(connection.client, line);
            channel.hub.flush();
        }
        if (!frame) return;
        // The adapter may make the write wait (a full transmit queue): the
        // hub stays free for the receive thread meanwhile.
        const bool sent = vci_.transmit(kDeviceType, channel.address.device, channel.address.channel, &*frame, 1) == 1;
        const std::lock_guard<std::mutex> hold(channel.mutex);
        // The receive thread may have dropped the client while the write waited. Without this
        // second look the answer could reach whoever now has its id.
        markDropped(channel);
        frame->timestamp = adapterTimeNow(channel);
        // The frame is reported even when its sender is gone: kNoClient stands in for the sender,
        // and the hub still learns of a frame that went to the bus.
        channel.hub.frameSent(connection.dropped ? slcan::ChannelHub::kNoClient : connection.client, *frame, sent);
        channel.hub.flush();
    }

    // Marks the connections whose clients the hub has dropped; with the
    // channel's mutex held.
    void markDropped(ServedChannel& channel) {
        for (const slcan::ClientId client : channel.hub.takeDropped())
            for (Connection& connection : channel.connections)
                if (!connection.dropped && connection.client == client) connection.dropped = true;
    }

    // Connections whose client the hub dropped: a TCP client is
    // disconnected, a pseudo-terminal emptied and served afresh.
    void closeDropped(ServedChannel& channel) {
        {
            const std::lock_guard<std::mutex> hold(channel.mutex);
            markDropped(channel);
        }
        // The iterator moves on before the body runs, because forget() erases the current node;
        // erasing from a list leaves iterators to other nodes valid.
        for (auto next = channel.connections.begin(); next != channel.connections.end();) {
            Connection& connection = *next++;
            if (!connection.dropped) continue;
            if (!connection.terminal) {
                // A peer that went away is no news; one that stopped reading is.
                if (!connection.failed)
                    printLine(stderr, "velmora: " + channelName(channel) + ": dropped " + connection.name() +
                                          ": it stopped reading and " +
                                          std::to_string(slcan::ChannelHub::kOutputLimit / 1024) +
                                          " KiB of output waited for it");
                forget(channel, connection);
                continue;
            }
            // Held until the loop turn ends: the receive thread must not write to the new session
            // before the old output is discarded, or that would be thrown away with it.
            const std::lock_guard<std::mutex> hold(channel.mutex);
            const auto client = channel.hub.addClient(connection);
            if (!client) continue;  // every place is taken: tried again next time
            printLine(stderr, "velmora: " + channelName(channel) + ": " + connection.name() +
                                  ": the client stopped reading; its session is closed and its output dropped");
            os::discardPseudoTerminalQueues(*connection.terminal);
            connection.restart();
            connection.client = *client;
            // Cleared last, once the connection has its new id and an empty splitter; until then
            // the old id must not be used.
            connection.dropped = false;
        }
    }

    // The hub must have dropped or removed the client first. The reference is dangling afterwards,
    // so callers must not touch the connection again. Entries are compared by address, as neither
    // names nor ids are unique.
    void forget(ServedChannel& channel, Connection& connection) {
        os::closeHandle(connection.handle());
        channel.connections.remove_if([&](const Connection& c) { return &c == &connection; });
    }

    const VelmoraExports& vci_;
    std::list<ServedChannel>& channels_;
};

int runSlcan(const ParsedArguments& arguments, bool useEmulator) {
    const std::vector<ChannelAddress> addresses = channelAddressesFrom(arguments.positional());
    const auto listenText = arguments.value("listen");
    const auto ptyText = arguments.value("pty");
    if (!listenText && !ptyText) throw usageError("nothing to serve on: give --pty LINK or --listen HOST:PORT");
    const std::optional<ListenAddress> listenAddress =
        listenText ? std::optional<ListenAddress>(parseListenAddress(*listenText)) : std::nullopt;
    // Channel n listens on PORT+n, so the last port is checked before anything is opened: 65534 is
    // enough for two channels, while 65535 would need 65536 and is refused. Port 0 is exempt, as
    // each listener then gets a port from the system.
    if (listenAddress && listenAddress->port != 0 && listenAddress->port + addresses.size() - 1 > kMaxPort)
        throw usageError("--listen " + *listenText + ": not enough ports above it for every channel");
    const std::vector<PseudoTerminalLink> links =
        ptyText ? parsePseudoTerminalLinks(*ptyText, addresses) : std::vector<PseudoTerminalLink>{};
    const BusTiming defaultTiming = parseBitrate(arguments.value("bitrate").value_or("500k"));

    const DriverLibrary driver(useEmulator);
    const VelmoraExports& vci = driver.vci();
    os::catchStopSignals();
    // One adapter for each device, shared by its channels: 0:0, 0:1 and 1:0 make two adapters and
    // three channels. The order of these locals matters, as they are destroyed in reverse: the
    // server closes the connections, then the channels go, then the adapters they refer to, and
    // the driver last.
    std::map<uint32_t, std::unique_ptr<OpenAdapter>> adapters;
    std::list<ServedChannel> channels;
    for (const ChannelAddress& address : addresses) {
        std::unique_ptr<OpenAdapter>& adapter = adapters[address.device];
        // Opened by the first channel that names the device. Later ones find it in the map, and
        // the unique_ptr keeps its address fixed for the references the channels hold.
        if (!adapter) adapter = std::make_unique<OpenAdapter>(vci, address.device);
        channels.emplace_back(*adapter, address, defaultTiming);
    }
    SlcanServer server(vci, channels);
    size_t index = 0;
    // Everything is set up before run() starts the threads, so a port in use or a link that cannot
    // be made ends the command before any client is served.
    for (ServedChannel& channel : channels) {
        if (listenAddress)
            server.listen(channel,
                          {listenAddress->host, listenAddress->port == 0 ? 0 : listenAddress->port + uint32_t(index)});
        for (const PseudoTerminalLink& link : links)
            if (link.channel == index) server.addPseudoTerminal(channel, link.link);
        ++index;
    }
    server.run();
    return 0;
}

constexpr OptionSpec kSlcanOptions[] = {
    {"pty", 'p', "LINKS",
     "serve on pseudo-terminals: LINK is made a symbolic link to one;\n"
     "several comma-separated (DEV:CH=LINK with several channels)"},
    {"listen", 'l', "HOST:PORT",
     "serve on TCP (HOST is loopback unless given; the protocol has no\n"
     "authentication); the next channel on PORT+1, and so on"},
    {"bitrate", 'b', "RATE", "the bit rate for clients that set none (default 500k); rates as for dump"},
};

// The limits of 8 clients and 64 KiB are written out in this text, while the messages above take
// them from ChannelHub::kMaxClients and kOutputLimit. A change to those constants needs a change
// here as well.
constexpr Subcommand kSlcan{"slcan",
                            "DEV:CH ...",
                            "serve channels in the slcan protocol (pseudo-terminal, TCP)",
                            "Serves each channel to slcan clients (slcand, python-can's slcan interface, any\n"
                            "program of the serial-line CAN protocol) on pseudo-terminals and TCP, until\n"
                            "Ctrl-C. The channel goes on the bus with the first client's O (or L, listen-only)\n"
                            "and off it after the last one's C or departure; each client gets the frames from\n"
                            "the bus and those the others sent. A client may ask for a bit rate (S0..S8,\n"
                            "sXXYY) only while the channel is off the bus or already runs at it. Commands: O L\n"
                            "C S0..S8 sXXYY t T r R V v N F Z0 Z1 M m; a refused one is answered with BEL.\n"
                            "State changes go out as s lines, bus errors as e lines. At most 8 clients a\n"
                            "channel; one that stops reading is dropped once 64 KiB wait for it.",
                            kSlcanOptions,
                            runSlcan};

}  // namespace

// The object has static storage, so the reference stays valid for the whole run.
const Subcommand& slcanCommand() { return kSlcan; }

}  // namespace velmora::tool
