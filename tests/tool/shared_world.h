// SPDX-License-Identifier: MIT
// An emulator world that the test process shares with the tool processes it
// runs: as a member the test watches the adapters' call logs and states, and
// unplugs, replugs or stalls adapters while the tool uses them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "velmora_emulator.h"

namespace velmora::tool::test {

class SharedWorld {
public:
    // Builds a world of a name of its own from the configuration text (the
    // emulator's syntax, without shared=).
    explicit SharedWorld(const std::string& configuration);
    ~SharedWorld();  // leaves it
    SharedWorld(const SharedWorld&) = delete;
    SharedWorld& operator=(const SharedWorld&) = delete;

    // VELMORA_EMULATOR for a tool that joins this world.
    const std::string& joinText() const { return joinText_; }

    VemuAdapterState adapter(uint32_t index) const;
    std::vector<VemuLogEntry> log(uint32_t adapter) const;
    // The command codes written to the adapter, in order, and whether its
    // link was closed after the last of them.
    std::vector<uint32_t> commandsWritten(uint32_t adapter) const;
    bool closedAfterLastCommand(uint32_t adapter) const;

    // Polls until the condition holds; false when the time ran out.
    static bool waitUntil(const std::function<bool()>& condition,
                          std::chrono::milliseconds allowed = std::chrono::milliseconds(30000));

private:
    std::string joinText_;
};

// CMD_SHUTDOWN, which a close sends before it releases the link.
inline constexpr uint32_t kShutdownCommand = 0x400000A0;

}  // namespace velmora::tool::test
