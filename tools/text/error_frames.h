// SPDX-License-Identifier: MIT
// Error frames in candump's convention, made from what a channel's error
// record and bus report say: state changes (warning, passive, bus-off, back
// to active) and error reports, each with the two error counters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "text/status_text.h"
#include "velmora.h"

namespace velmora::tool {

// The error classes of candump's error frames, in the identifier after
// kErrorFrameFlag (text_syntax.h), and their detail bytes.
inline constexpr uint32_t kErrorLostArbitration = 0x002;  // data[0]: the bit
inline constexpr uint32_t kErrorController = 0x004;       // data[1]: kController*
inline constexpr uint32_t kErrorBusOff = 0x040;
inline constexpr uint32_t kErrorBusError = 0x080;
inline constexpr uint32_t kErrorRestarted = 0x100;
inline constexpr uint32_t kErrorCounters = 0x200;  // data[6] transmit, data[7] receive
inline constexpr uint32_t kErrorClassMask = 0x1FFFFFFF;

inline constexpr uint8_t kControllerRxOverflow = 0x01;
inline constexpr uint8_t kControllerRxWarning = 0x04;
inline constexpr uint8_t kControllerTxWarning = 0x08;
inline constexpr uint8_t kControllerRxPassive = 0x10;
inline constexpr uint8_t kControllerTxPassive = 0x20;
inline constexpr uint8_t kControllerActive = 0x40;

// What changed in a channel's error record since the last look.
struct ErrorRecordChange {
    BusState state;              // the state now
    bool stateChanged = false;   // state differs from the last look's
    bool restarted = false;      // the state changed out of bus-off
    bool busError = false;       // a bus error report about this channel
    bool transmitError = false;  // ... that came with the transmit error counter rising
    bool overflow = false;       // frames were lost: the adapter's queue or the receive ring
    std::optional<uint8_t> lostArbitrationBit;
    uint8_t receiveErrors = 0;
    uint8_t transmitErrors = 0;
};

// Follows one channel's error record; update tells what changed, when
// anything worth a report did since the last call.
class ErrorRecordTracker {
public:
    // busOff: the bus-state flag of the channel's latest bus report.
    std::optional<ErrorRecordChange> update(const ErrorInfo& info, bool busOff);

private:
    // The last look's state and record; before the first, a quiet channel's.
    BusState state_ = BusState::Active;
    ErrorInfo last_{};
};

// The change as one candump error frame, in SocketCAN's error encoding.
CanFrame errorFrameOf(const ErrorRecordChange& change);

// Follows one channel's error record; update gives an error frame when
// something worth one changed since the last call.
class ErrorFrameTracker {
public:
    // busOff: the bus-state flag of the channel's latest bus report.
    std::optional<CanFrame> update(const ErrorInfo& info, bool busOff);

private:
    ErrorRecordTracker records_;
};

// "bus-off, restarted, controller{rx-passive}, tx errors 0, rx errors 128"
std::string describeErrorFrame(const CanFrame& frame);

}  // namespace velmora::tool
