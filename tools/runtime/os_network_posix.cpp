// SPDX-License-Identifier: MIT
// The bridges' OS layer on Linux and other POSIX systems: sockets, poll and
// pseudo-terminals.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "runtime/os_network.h"
#include "text/tool_error.h"

namespace velmora::tool::os {

namespace {

// Handle is wide enough for a Windows socket too; here it holds an int descriptor, and kNoHandle
// comes back as -1.
int fd(Handle handle) { return static_cast<int>(handle); }

// Reads the present flags first, so that setting O_NONBLOCK does not clear the others.
void makeNonBlocking(int descriptor) { fcntl(descriptor, F_SETFL, fcntl(descriptor, F_GETFL) | O_NONBLOCK); }

std::string addressText(const sockaddr_storage& address) {
    // Sized for the longer IPv6 text, which leaves room for IPv4 too. The "?" remains if inet_ntop
    // cannot convert the address.
    char host[INET6_ADDRSTRLEN] = "?";
    uint16_t port = 0;
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
        // Ports are stored in network byte order: the bytes 0D 05 become 13 * 256 + 5 = 3333.
        port = ntohs(v6.sin6_port);
        return "[" + std::string(host) + "]:" + std::to_string(port);
    }
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
    port = ntohs(v4.sin_port);
    return std::string(host) + ":" + std::to_string(port);
}

}  // namespace

Handle listenTcp(const std::string& host, uint16_t port, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The port is passed as digits, so no service name has to be looked up.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int lookup = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (lookup != 0) {
        // getaddrinfo returns its own error codes, which errno texts do not cover.
        error = gai_strerror(lookup);
        return kNoHandle;
    }
    int listener = -1;
    // A host name can have several addresses. The first that binds and listens ends the loop; a
    // failed one sets listener back to -1 so that the next is tried.
    for (addrinfo* candidate = found; candidate != nullptr && listener < 0; candidate = candidate->ai_next) {
        listener = socket(candidate->ai_family, candidate->ai_socktype | SOCK_CLOEXEC, candidate->ai_protocol);
        if (listener < 0) continue;
        const int on = 1;
        // Lets a restarted tool bind its port again while connections of the earlier run are still
        // in TIME_WAIT.
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (bind(listener, candidate->ai_addr, candidate->ai_addrlen) != 0 || listen(listener, 16) != 0) {
            // Read before close, which may change errno.
            error = errnoText(errno);
            close(listener);
            listener = -1;
        }
    }
    freeaddrinfo(found);
    if (listener < 0) return kNoHandle;
    // A client can leave between the wait and the accept; a blocking listener would then hang in
    // acceptConnection.
    makeNonBlocking(listener);
    return listener;
}

std::string localAddress(Handle listener) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    // For a listener opened with port 0 this is how the port the system chose becomes known.
    if (getsockname(fd(listener), reinterpret_cast<sockaddr*>(&address), &length) != 0) return "?";
    return addressText(address);
}

Handle acceptConnection(Handle listener, std::string& peer) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const int connection =
        accept4(fd(listener), reinterpret_cast<sockaddr*>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (connection < 0) return kNoHandle;
    // Lines go out as they are made: no waiting to fill a segment.
    const int on = 1;
    setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // What the system holds for a client that stopped reading stays bounded,
    // beside what the server itself holds for it.
    const int sendBuffer = kConnectionSendBuffer;
    setsockopt(connection, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    peer = addressText(address);
    return connection;
}

std::optional<long> readSome(Handle handle, char* buffer, size_t size) {
    // read works on sockets and pseudo-terminals alike, where recv would refuse the latter.
    const ssize_t got = read(fd(handle), buffer, size);
    if (got >= 0) return long(got);
    // An interrupted read counts as nothing there yet. It must stay distinct from 0, which tells
    // the caller that the peer has closed.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::nullopt;
    return -1;
}

std::optional<size_t> writeSome(Handle handle, const char* bytes, size_t size) {
    ssize_t written = send(fd(handle), bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    // A pseudo-terminal is not a socket, so send refuses it and plain write takes over. The flags
    // do not apply there; openPseudoTerminal has made the master non-blocking instead.
    if (written < 0 && errno == ENOTSOCK) written = write(fd(handle), bytes, size);
    // The count may be less than size; the caller has to keep the rest and offer it again.
    if (written >= 0) return size_t(written);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return size_t(0);
    return std::nullopt;
}

void closeHandle(Handle handle) {
    if (handle != kNoHandle) close(fd(handle));
}

void waitForHandles(std::vector<Waited>& handles, int timeoutMs) {
    std::vector<pollfd> polled(handles.size());
    for (size_t i = 0; i < handles.size(); ++i)
        polled[i] = {fd(handles[i].handle), short(POLLIN | (handles[i].wantWrite ? POLLOUT : 0)), 0};
    const int ready = poll(polled.data(), polled.size(), timeoutMs);
    for (size_t i = 0; i < handles.size(); ++i) {
        // On a timeout (0) or a signal (-1) no events are taken, so flags left from an earlier
        // call are cleared.
        const short events = ready > 0 ? polled[i].revents : short{0};
        // poll reports hang-ups and errors unasked. POLLHUP alone gives readable without writable,
        // and the next readSome then shows what happened.
        handles[i].readable = (events & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
        handles[i].writable = (events & POLLOUT) != 0;
    }
}

std::optional<PseudoTerminal> openPseudoTerminal(std::string& error) {
    PseudoTerminal terminal;
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // The slave can be opened only after grantpt and unlockpt. O_NOCTTY keeps the terminal from
    // becoming this process's controlling one.
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        error = errnoText(errno);
        if (master >= 0) close(master);
        return std::nullopt;
    }
    char name[PATH_MAX];
    if (ptsname_r(master, name, sizeof name) != 0) {
        error = errnoText(errno);
        close(master);
        return std::nullopt;
    }
    const int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios settings{};
    if (slave < 0 || tcgetattr(slave, &settings) != 0) {
        error = errnoText(errno);
        if (slave >= 0) close(slave);
        close(master);
        return std::nullopt;
    }
    // Raw mode turns off echo, line editing and newline translation, which would otherwise alter
    // the bytes or send them back to the master.
    cfmakeraw(&settings);
    tcsetattr(slave, TCSANOW, &settings);
    makeNonBlocking(master);
    terminal.master = master;
    terminal.slave = slave;
    terminal.slavePath = name;
    return terminal;
}

void discardPseudoTerminalQueues(const PseudoTerminal& terminal) { tcflush(fd(terminal.slave), TCIOFLUSH); }

void closePseudoTerminal(const PseudoTerminal& terminal) {
    // closeHandle skips kNoHandle, so a terminal that was never opened may be passed.
    closeHandle(terminal.slave);
    closeHandle(terminal.master);
}

bool makeSymbolicLink(const std::string& target, const std::string& link, std::string& error) {
    struct stat existing {};
    // lstat looks at the link itself, so a link whose target is gone is found and replaced too;
    // stat would miss it and symlink would then fail.
    if (lstat(link.c_str(), &existing) == 0) {
        if (!S_ISLNK(existing.st_mode)) {
            error = "exists and is not a symbolic link";
            return false;
        }
        unlink(link.c_str());
    }
    if (symlink(target.c_str(), link.c_str()) != 0) {
        error = errnoText(errno);
        return false;
    }
    return true;
}

void removeSymbolicLink(const std::string& target, const std::string& link) {
    char pointsTo[PATH_MAX];
    const ssize_t length = readlink(link.c_str(), pointsTo, sizeof pointsTo - 1);
    // readlink adds no terminating zero, so the length bounds the text. A link that now points
    // elsewhere does not match and stays.
    if (length > 0 && std::string(pointsTo, size_t(length)) == target) unlink(link.c_str());
}

// POSIX streams make no difference between text and binary.
void makeBinary(std::FILE*) {}

bool redirectStandardOutput(const std::string& path, std::string& error) {
    // Opened before stdout is touched, so a failure leaves the output where it was. Opening a
    // named pipe waits here until a reader opens it.
    const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (file < 0) {
        error = errnoText(errno);
        return false;
    }
    // Text still buffered belongs to the old destination, so it goes out before the descriptor is
    // switched.
    std::fflush(stdout);
    dup2(file, STDOUT_FILENO);
    close(file);
    return true;
}

}  // namespace velmora::tool::os
