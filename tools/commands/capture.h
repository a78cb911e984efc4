// SPDX-License-Identifier: MIT
// What the commands that receive (dump, sniff, busload, errors) share: the
// option that keeps them going when an adapter goes away, the watch on the
// adapters' links, and how long a receive may wait between their duties.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <vector>

#include "runtime/adapter_session.h"
#include "text/command_line.h"

namespace velmora::tool {

inline constexpr OptionSpec kReopenOption{"reopen", 'D', "",
                                          "when an adapter goes away, wait for it and reopen it with\n"
                                          "the same settings (default: end with status 1)"};

// The longest a capture waits in VCI_Receive when nothing else is due: a
// stop request and a lost adapter are acted on within this.
inline constexpr std::chrono::milliseconds kLongestReceiveWait{100};

// How long a pass over the channels may wait on each: an idle single
// channel waits until its next duty, as the arrival of a frame ends the wait
// anyway; several channels share the pass, and while frames come each waits
// only briefly, so that one channel's wait never holds up another's frames.
uint32_t receiveWaitMs(size_t channels, bool framesCame, std::chrono::steady_clock::duration untilNextDuty);

// Watches the links of a capture's adapters. A failed link (an unplugged
// adapter: its reads fail) ends the command with one line, or with reopen
// (-D) is said on stderr; the adapter is closed, tried again now and then,
// and once it opens its channels start again with their settings.
class AdapterWatch {
public:
    AdapterWatch(OpenAdapters& adapters, bool reopen) : adapters_(adapters), reopen_(reopen) {}

    // Due every kLongestReceiveWait or so. Returns the adapters that came
    // back during this call (their clocks started afresh). Throws the
    // command's failure for a lost link without reopen.
    std::vector<uint32_t> check();
    // While away its channels give nothing and are not asked.
    bool isAway(uint32_t device) const { return away_.count(device) != 0; }

private:
    OpenAdapters& adapters_;
    bool reopen_;
    std::map<uint32_t, std::chrono::steady_clock::time_point> away_;  // next attempt to reopen
};

}  // namespace velmora::tool
