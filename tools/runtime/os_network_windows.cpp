// SPDX-License-Identifier: MIT
// The bridges' OS layer on Windows: Winsock sockets and select; there are
// no pseudo-terminals.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>

#include "runtime/os_network.h"

namespace velmora::tool::os {

namespace {

// Winsock is started once, before the first socket, and left running.
bool startWinsock() {
    // The static runs its initialiser once, even with several threads calling. A failed start is
    // remembered as well and not tried again.
    static const bool started = [] {
        WSADATA data{};
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

// kNoHandle (-1) converts to INVALID_SOCKET, which has all bits set.
SOCKET socketOf(Handle handle) { return static_cast<SOCKET>(handle); }

std::string errorText(int code) { return "Winsock error " + std::to_string(code); }

std::string addressText(const sockaddr_storage& address) {
    // The "?" remains if inet_ntop cannot convert the address. The buffer is sized for IPv6 text,
    // the longer of the two forms.
    char host[INET6_ADDRSTRLEN] = "?";
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
        // The brackets keep the address's own colons apart from the one before the port, as in
        // [::1]:3333.
        return "[" + std::string(host) + "]:" + std::to_string(ntohs(v6.sin6_port));
    }
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(v4.sin_port));
}

void makeNonBlocking(SOCKET socket) {
    u_long on = 1;
    // A nonzero argument to FIONBIO switches the socket to non-blocking calls.
    ioctlsocket(socket, FIONBIO, &on);
}

}  // namespace

Handle listenTcp(const std::string& host, uint16_t port, std::string& error) {
    // getaddrinfo already needs Winsock, so the start comes before the lookup. The other socket
    // functions here work on handles that stem from a listener and rely on this call.
    if (!startWinsock()) {
        error = "cannot start Winsock";
        return kNoHandle;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int lookup = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (lookup != 0) {
        // On Windows getaddrinfo returns Winsock error codes, so the same text serves for it as
        // for the socket calls.
        error = errorText(lookup);
        return kNoHandle;
    }
    SOCKET listener = INVALID_SOCKET;
    // Tries the host's addresses in turn. INVALID_SOCKET means that none has worked so far, and
    // the first that binds and listens ends the loop.
    for (addrinfo* candidate = found; candidate != nullptr && listener == INVALID_SOCKET;
         candidate = candidate->ai_next) {
        listener = socket(candidate->ai_family, candidate->ai_socktype, candidate->ai_protocol);
        if (listener == INVALID_SOCKET) continue;
        // No other process may take over the port while this one listens.
        const BOOL on = TRUE;
        setsockopt(listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
        if (bind(listener, candidate->ai_addr, int(candidate->ai_addrlen)) != 0 || listen(listener, 16) != 0) {
            // Fetched before closesocket, which may replace the last error.
            error = errorText(WSAGetLastError());
            closesocket(listener);
            listener = INVALID_SOCKET;
        }
    }
    freeaddrinfo(found);
    if (listener == INVALID_SOCKET) return kNoHandle;
    // Keeps acceptConnection from blocking when the client has left again before the accept.
    makeNonBlocking(listener);
    return static_cast<Handle>(listener);
}

std::string localAddress(Handle listener) {
    sockaddr_storage address{};
    int length = sizeof address;
    // Gives the real port when the listener was opened with port 0.
    if (getsockname(socketOf(listener), reinterpret_cast<sockaddr*>(&address), &length) != 0) return "?";
    return addressText(address);
}

Handle acceptConnection(Handle listener, std::string& peer) {
    sockaddr_storage address{};
    int length = sizeof address;
    const SOCKET connection = accept(socketOf(listener), reinterpret_cast<sockaddr*>(&address), &length);
    if (connection == INVALID_SOCKET) return kNoHandle;
    // accept takes no flags here, so the connection is switched separately; readSome and writeSome
    // pass none either and depend on this to return at once.
    makeNonBlocking(connection);
    const BOOL on = TRUE;
    // Short lines are sent at once instead of being held back to fill a segment.
    setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    const int sendBuffer = kConnectionSendBuffer;
    // Bounds what the system stores for a client that does not read; once it is full, writeSome
    // returns 0.
    setsockopt(connection, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&sendBuffer), sizeof sendBuffer);
    peer = addressText(address);
    return static_cast<Handle>(connection);
}

std::optional<long> readSome(Handle handle, char* buffer, size_t size) {
    // Handles here are sockets only, so recv suffices. A result of 0 means that the peer has
    // closed.
    const int got = recv(socketOf(handle), buffer, int(size), 0);
    if (got >= 0) return long(got);
    // Nothing there yet is no failure and gives an empty result; other errors give -1.
    if (WSAGetLastError() == WSAEWOULDBLOCK) return std::nullopt;
    return -1;
}

std::optional<size_t> writeSome(Handle handle, const char* bytes, size_t size) {
    // Windows has no SIGPIPE, so no flag is needed against it. Fewer bytes than size may be taken,
    // and the caller keeps the rest.
    const int written = send(socketOf(handle), bytes, int(size), 0);
    if (written >= 0) return size_t(written);
    if (WSAGetLastError() == WSAEWOULDBLOCK) return size_t(0);
    return std::nullopt;
}

void closeHandle(Handle handle) {
    if (handle != kNoHandle) closesocket(socketOf(handle));
}

void waitForHandles(std::vector<Waited>& handles, int timeoutMs) {
    // select overwrites the sets with the sockets that are ready, so they are filled anew for each
    // call.
    fd_set readable;
    fd_set writable;
    fd_set failed;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    for (const Waited& waited : handles) {
        FD_SET(socketOf(waited.handle), &readable);
        FD_SET(socketOf(waited.handle), &failed);
        if (waited.wantWrite) FD_SET(socketOf(waited.handle), &writable);
    }
    // Splits the time into seconds and microseconds: 1500 ms becomes 1 s and 500 * 1000 = 500000
    // us.
    timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    const int ready =
        handles.empty() ? (Sleep(DWORD(timeoutMs)), 0) : select(0, &readable, &writable, &failed, &timeout);
    for (Waited& waited : handles) {
        waited.readable =
            ready > 0 && (FD_ISSET(socketOf(waited.handle), &readable) || FD_ISSET(socketOf(waited.handle), &failed));
        waited.writable = ready > 0 && FD_ISSET(socketOf(waited.handle), &writable);
    }
}

std::optional<PseudoTerminal> openPseudoTerminal(std::string& error) {
    // Since this fails every time, the two functions below get no open terminal and have nothing
    // to do.
    error = "pseudo-terminals exist only on Linux and other POSIX systems";
    return std::nullopt;
}

void discardPseudoTerminalQueues(const PseudoTerminal&) {}

void closePseudoTerminal(const PseudoTerminal&) {}

bool makeSymbolicLink(const std::string&, const std::string&, std::string& error) {
    // Fails without looking at the path, so there is no link for removeSymbolicLink to take away.
    error = "not available on Windows";
    return false;
}

void removeSymbolicLink(const std::string&, const std::string&) {}

void makeBinary(std::FILE* stream) { _setmode(_fileno(stream), _O_BINARY); }

bool redirectStandardOutput(const std::string& path, std::string& error) {
    std::fflush(stdout);
    // The "wb" mode keeps line feeds unchanged in the new file without a call of makeBinary.
    // freopen closes the old output even when the new file does not open, so after false stdout is
    // not usable, unlike on POSIX.
    if (std::freopen(path.c_str(), "wb", stdout) == nullptr) {
        error = "cannot open it for writing";
        return false;
    }
    return true;
}

}  // namespace velmora::tool::os
