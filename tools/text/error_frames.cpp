// SPDX-License-Identifier: MIT
// Turning a channel's error record and bus report into candump error frames.
#include "text/error_frames.h"

#include "text/text_syntax.h"

namespace velmora::tool {

namespace {

constexpr uint8_t kErrorFrameLength = 8;

// The detail bytes of the error record: receive and transmit error counters
// of the last bus error report, and the bit at which arbitration was lost.
constexpr size_t kReceiveErrors = 1;
constexpr size_t kTransmitErrors = 2;
constexpr size_t kLostBit = 3;

uint8_t controllerBits(BusState state, uint8_t receiveErrors, uint8_t transmitErrors) {
    const bool receiving = receiveErrors >= transmitErrors;
    switch (state) {
    case BusState::Warning:
        return receiving ? kControllerRxWarning : kControllerTxWarning;
    case BusState::Passive:
        return receiving ? kControllerRxPassive : kControllerTxPassive;
    case BusState::Active:
        return kControllerActive;
    case BusState::BusOff:
        break;
    }
    return 0;
}

struct NamedBit {
    uint32_t bit;
    const char* name;
};

constexpr NamedBit kControllerNames[] = {
    {kControllerRxOverflow, "rx-overflow"}, {kControllerRxWarning, "rx-warning"}, {kControllerTxWarning, "tx-warning"},
    {kControllerRxPassive, "rx-passive"},   {kControllerTxPassive, "tx-passive"}, {kControllerActive, "active"},
};

}  // namespace

std::optional<ErrorRecordChange> ErrorRecordTracker::update(const ErrorInfo& info, bool busOff) {
    ErrorRecordChange change;
    change.state = busStateOf(info.status_word, busOff);
    change.receiveErrors = info.detail[kReceiveErrors];
    change.transmitErrors = info.detail[kTransmitErrors];
    const uint32_t rising = info.status_word & ~(known_ ? last_.status_word : 0);
    change.stateChanged = change.state != state_;
    change.restarted = change.stateChanged && state_ == BusState::BusOff;
    change.overflow = (rising & (STATUS_ADAPTER_OVERRUN | STATUS_RX_OVERFLOW)) != 0;
    const bool countersMoved = known_ && (info.detail[kReceiveErrors] != last_.detail[kReceiveErrors] ||
                                          info.detail[kTransmitErrors] != last_.detail[kTransmitErrors]);
    change.busError =
        (info.status_word & STATUS_ADAPTER_ERROR_SEEN) && (countersMoved || (rising & STATUS_ADAPTER_ERROR_SEEN));
    change.transmitError =
        change.busError && info.detail[kTransmitErrors] > (known_ ? last_.detail[kTransmitErrors] : 0);
    if (info.detail[kLostBit] != (known_ ? last_.detail[kLostBit] : 0))
        change.lostArbitrationBit = info.detail[kLostBit];
    known_ = true;
    state_ = change.state;
    last_ = info;
    if (!change.stateChanged && !change.overflow && !change.busError && !change.lostArbitrationBit) return std::nullopt;
    return change;
}

CanFrame errorFrameOf(const ErrorRecordChange& change) {
    uint32_t classes = 0;
    CanFrame frame{};
    if (change.stateChanged) {
        if (change.state == BusState::BusOff) {
            classes |= kErrorBusOff;
        } else {
            classes |= kErrorController;
            frame.data[1] |= controllerBits(change.state, change.receiveErrors, change.transmitErrors);
            if (change.restarted) classes |= kErrorRestarted;
        }
    }
    if (change.overflow) {
        classes |= kErrorController;
        frame.data[1] |= kControllerRxOverflow;
    }
    if (change.lostArbitrationBit) {
        classes |= kErrorLostArbitration;
        frame.data[0] = *change.lostArbitrationBit;
    }
    // python-can's log reader takes a line for an error frame only when the
    // bus-error class is in it: every frame here stems from the adapter's
    // bus error report, so each carries it.
    classes |= kErrorBusError | kErrorCounters;
    frame.data[6] = change.transmitErrors;
    frame.data[7] = change.receiveErrors;
    frame.identifier = kErrorFrameFlag | classes;
    frame.extended_flag = 1;
    frame.data_length = kErrorFrameLength;
    return frame;
}

std::optional<CanFrame> ErrorFrameTracker::update(const ErrorInfo& info, bool busOff) {
    const auto change = records_.update(info, busOff);
    if (!change) return std::nullopt;
    return errorFrameOf(*change);
}

std::string describeErrorFrame(const CanFrame& frame) {
    const uint32_t classes = frame.identifier & kErrorClassMask;
    std::string text;
    const auto add = [&text](const std::string& part) { text += (text.empty() ? "" : ", ") + part; };
    if (classes & kErrorBusOff) add("bus-off");
    if (classes & kErrorRestarted) add("restarted");
    if (classes & kErrorController) {
        std::string names;
        for (const NamedBit& entry : kControllerNames)
            if (frame.data[1] & entry.bit) names += (names.empty() ? "" : ",") + std::string(entry.name);
        add("controller{" + names + "}");
    }
    if (classes & kErrorLostArbitration) add("lost arbitration at bit " + std::to_string(frame.data[0]));
    if (classes & kErrorBusError) add("bus error");
    if (classes & kErrorCounters)
        add("tx errors " + std::to_string(frame.data[6]) + ", rx errors " + std::to_string(frame.data[7]));
    return text;
}

}  // namespace velmora::tool
