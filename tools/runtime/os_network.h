// SPDX-License-Identifier: MIT
// What the bridges ask of the operating system: TCP listeners and
// connections, pseudo-terminals (POSIX only), waiting on several of them at
// once, and the standard output as a binary stream. os_network_posix.cpp and
// os_network_windows.cpp each implement all of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace velmora::tool::os {

// A socket or file descriptor.
using Handle = intptr_t;
inline constexpr Handle kNoHandle = -1;

// A listening TCP socket on host (a name or address; IPv6 in brackets or
// bare) and port (0: any free one). On failure kNoHandle and error says why.
Handle listenTcp(const std::string& host, uint16_t port, std::string& error);
// "127.0.0.1:3333", "[::1]:3333": the address a listener is bound to.
std::string localAddress(Handle listener);
// The system's send buffer of an accepted connection.
inline constexpr int kConnectionSendBuffer = 64 * 1024;
// A connection waiting on a listener, made non-blocking, and its peer's
// address; kNoHandle when none waits.
Handle acceptConnection(Handle listener, std::string& peer);

// Reads what is there without waiting: the count read, 0 when the peer has
// closed, nothing when nothing is there yet; -1 when the handle failed.
std::optional<long> readSome(Handle handle, char* buffer, size_t size);
// Writes what the handle takes without waiting (never raising SIGPIPE):
// the count written, 0 when it takes nothing now; nothing when it failed.
std::optional<size_t> writeSome(Handle handle, const char* bytes, size_t size);
void closeHandle(Handle handle);

struct Waited {
    Handle handle;
    bool wantWrite = false;
    bool readable = false;  // also set when the handle failed or was closed
    bool writable = false;
};
// Waits up to timeoutMs for one of the handles to be readable (or writable,
// where wanted); returns early on a signal.
void waitForHandles(std::vector<Waited>& handles, int timeoutMs);

// A pseudo-terminal in raw mode whose slave side this process keeps open,
// so that the master never reads an end of file when a client closes it.
struct PseudoTerminal {
    Handle master = kNoHandle;
    Handle slave = kNoHandle;
    std::string slavePath;
};
// nothing, with error set, on failure (and always on Windows).
std::optional<PseudoTerminal> openPseudoTerminal(std::string& error);
// Discards whatever waits in the pseudo-terminal in both directions.
void discardPseudoTerminalQueues(const PseudoTerminal& terminal);
void closePseudoTerminal(const PseudoTerminal& terminal);

// Makes link a symbolic link to target. An existing symbolic link there is
// replaced; anything else that exists is left alone and is an error.
bool makeSymbolicLink(const std::string& target, const std::string& link, std::string& error);
// Removes link if it is still a symbolic link to target.
void removeSymbolicLink(const std::string& target, const std::string& link);

// Bytes written to the stream go out unchanged (Windows would turn a line
// feed into CR LF on a text stream).
void makeBinary(std::FILE* stream);
// Standard output goes to the file or named pipe from now on.
bool redirectStandardOutput(const std::string& path, std::string& error);

}  // namespace velmora::tool::os
