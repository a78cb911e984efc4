// SPDX-License-Identifier: MIT
// A client's side of the gadget's control socket.
#include "gadget_control.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

namespace velmora::gadget {

// Sends one request line over a fresh Unix stream connection and turns an answer line back into
// numbers. A failed socket, connect or write comes back as text starting with "error", the form
// the gadget's own refusals take, so callers have one string to check. answerValues then splits
// such a line into its key=value words.
std::string controlRequest(const std::string& socketPath, const std::string& request) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // An equal size is refused too, because the copy below includes the terminating zero.
    if (socketPath.size() >= sizeof address.sun_path) return "error socket path too long";
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    const int socketFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socketFd < 0) return "error socket: " + std::string(std::strerror(errno));
    std::string answer;
    if (connect(socketFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        answer = "error connect " + socketPath + ": " + std::strerror(errno);
    } else {
        const std::string line = request + "\n";
        if (write(socketFd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
            char byte;
            while (read(socketFd, &byte, 1) == 1 && byte != '\n') answer += byte;
        }
        if (answer.empty()) answer = "error no answer";
    }
    close(socketFd);
    return answer;
}

std::map<std::string, uint64_t> answerValues(const std::string& answer) {
    std::map<std::string, uint64_t> values;
    std::istringstream words(answer);
    std::string word;
    while (words >> word) {
        const size_t equals = word.find('=');
        // Words without '=', such as the leading "ok", are skipped. Base 0 accepts decimal and 0x
        // values alike: 0x1F is stored as 31.
        if (equals != std::string::npos)
            values[word.substr(0, equals)] = std::stoull(word.substr(equals + 1), nullptr, 0);
    }
    return values;
}

}  // namespace velmora::gadget
