// SPDX-License-Identifier: MIT
// The adapter gadget's control socket, as its clients see it: one request
// line, one answer line per connection. Requests:
//   configure TEXT             the emulator's configuration text, applied on top
//   generator BUS ID LENGTH RATE COUNT   a peer at 1 Mbit/s (ID hex; rate 0: line rate;
//                              count 0: no end), its frames numbered; "ok GENERATOR"
//   remove-generator GENERATOR
//   generator-sent GENERATOR   "ok FRAMES"
//   state ADAPTER              "ok key=value ..." (see the gadget)
//   hold-out ADAPTER 1|0       stop taking bulk-OUT packets (the host's writes wait) or go on
//   hold-in ADAPTER 1|0        stop sending upload packets (records queue in the adapter) or go on
// Answers start with "ok" or "error".
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace velmora::gadget {

// The answer line, or "error ..." when the socket cannot be reached.
std::string controlRequest(const std::string& socketPath, const std::string& request);

// The key=value words of an answer whose value is a number.
std::map<std::string, uint64_t> answerValues(const std::string& answer);

}  // namespace velmora::gadget
