// SPDX-License-Identifier: MIT
// The tests' side of the emulated-USB device process: commands over its
// control socket (faults, unplug, replug, emulator settings) and its view of
// an adapter's USB state.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace velmora::usb::testing {

// Sends one command line and returns the reply line ("ok ..." or "error ...").
std::string hostCommand(const std::string& line);
// "state N" as name=value numbers: present, claimed, kernel_driver,
// in_flight, submitted, discards, claims, releases, clear_halts, ...
std::map<std::string, long> hostState(uint32_t adapter);

// Threads and open descriptors of this process now.
size_t threadCount();
size_t descriptorCount();

}  // namespace velmora::usb::testing
