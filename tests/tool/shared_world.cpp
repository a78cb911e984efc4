// SPDX-License-Identifier: MIT
// The test process as a member of a world it shares with the tool.
#include "shared_world.h"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace velmora::tool::test {

namespace {

// A command packet: a selector byte, then the code (little-endian).
constexpr size_t kCommandCodeOffset = 1;

// Starts with the highest byte, so A0 00 00 40 after the selector gives 0x400000A0. Only
// meaningful for an entry that is a command packet.
uint32_t commandCode(const VemuLogEntry& entry) {
    uint32_t code = 0;
    for (int i = 3; i >= 0; --i) code = code << 8 | entry.bytes[kCommandCodeOffset + i];
    return code;
}

}  // namespace

SharedWorld::SharedWorld(const std::string& configuration) {
    static std::atomic<int> worlds{0};
    // The process id keeps test processes running side by side apart, and the counter does the
    // same for worlds within one process: the first in process 4711 is "shared=vt4711-1".
    joinText_ = "shared=vt" + std::to_string(getpid()) + "-" + std::to_string(++worlds);
    if (vemu_reset((joinText_ + "; " + configuration).c_str()) != 1)
        throw std::runtime_error("the emulator refused '" + configuration + "'");
}

SharedWorld::~SharedWorld() { vemu_reset(""); }

VemuAdapterState SharedWorld::adapter(uint32_t index) const {
    // Zeroed first, so a field the call does not fill reads as 0.
    VemuAdapterState state{};
    vemu_adapter_state(index, &state);
    return state;
}

std::vector<VemuLogEntry> SharedWorld::log(uint32_t adapter) const {
    std::vector<VemuLogEntry> entries(vemu_log_count(adapter));
    // Shrinks the vector to the number actually read, so no blank entries remain at its end if
    // that is fewer than were counted.
    entries.resize(vemu_log_read(adapter, 0, entries.data(), static_cast<uint32_t>(entries.size())));
    return entries;
}

std::vector<uint32_t> SharedWorld::commandsWritten(uint32_t adapter) const {
    std::vector<uint32_t> codes;
    for (const VemuLogEntry& entry : log(adapter))
        if (entry.call == VEMU_CALL_WRITE && entry.packet == VEMU_PACKET_COMMAND) codes.push_back(commandCode(entry));
    return codes;
}

bool SharedWorld::closedAfterLastCommand(uint32_t adapter) const {
    bool closed = false;
    for (const VemuLogEntry& entry : log(adapter)) {
        // A later command cancels an earlier close, so the result is true only if a close follows
        // the last command; a log without a close gives false.
        if (entry.call == VEMU_CALL_WRITE && entry.packet == VEMU_PACKET_COMMAND) closed = false;
        if (entry.call == VEMU_CALL_CLOSE) closed = true;
    }
    return closed;
}

bool SharedWorld::waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds allowed) {
    const auto end = std::chrono::steady_clock::now() + allowed;
    // The condition is tested before the time, so it is evaluated at least once however short the
    // allowance.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace velmora::tool::test
