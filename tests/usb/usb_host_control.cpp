// SPDX-License-Identifier: MIT
// Talking to the emulated-USB device process, and counting what this
// process holds.
#include "usb_host_control.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace velmora::usb::testing {

// Each command gets its own connection to the Unix socket named in VELMORA_USB_HOST_CONTROL, and
// the reply is read byte by byte up to the newline, which is dropped. A failed connect or send
// gives an empty string, so callers compare with "ok". hostState builds on this call, while the
// two counters read /proc/self through entries.
std::string hostCommand(const std::string& line) {
    const char* path = std::getenv("VELMORA_USB_HOST_CONTROL");
    if (!path) return "error: not run under the emulated USB host";
    const int connection = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path);
    std::string reply;
    if (connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string request = line + "\n";
        // MSG_NOSIGNAL turns a peer that hung up into an error return instead of a SIGPIPE.
        if (send(connection, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
            char c;
            while (recv(connection, &c, 1, 0) == 1 && c != '\n') reply += c;
        }
    }
    ::close(connection);
    return reply;
}

std::map<std::string, long> hostState(uint32_t adapter) {
    std::istringstream words(hostCommand("state " + std::to_string(adapter)));
    std::map<std::string, long> state;
    std::string word;
    words >> word;  // ok
    while (words >> word) {
        const size_t equals = word.find('=');
        // The word claimed=1 becomes state["claimed"] = 1. An error reply without such words
        // leaves the map empty, and a caller's operator[] then reads 0.
        if (equals != std::string::npos) state[word.substr(0, equals)] = std::stol(word.substr(equals + 1));
    }
    return state;
}

namespace {
size_t entries(const char* path) {
    size_t count = 0;
    if (DIR* directory = opendir(path)) {
        while (dirent* entry = readdir(directory)) count += entry->d_name[0] != '.';
        closedir(directory);
    }
    return count;
}
}  // namespace

size_t threadCount() { return entries("/proc/self/task"); }
// The directory being read holds one descriptor of its own.
size_t descriptorCount() { return entries("/proc/self/fd") - 1; }

}  // namespace velmora::usb::testing
