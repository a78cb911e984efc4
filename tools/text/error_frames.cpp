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

// One pass over the record applies five rules, each comparing it with the
// record of the last look. Before the first look that is a quiet record (all
// zero, error-active), so a channel already in trouble says so at once.
std::optional<ErrorRecordChange> ErrorRecordTracker::update(const ErrorInfo& info, bool busOff) {
    const ErrorInfo& last = last_;
    const uint32_t rising = info.status_word & ~last.status_word;
    ErrorRecordChange change;
    change.receiveErrors = info.detail[kReceiveErrors];
    change.transmitErrors = info.detail[kTransmitErrors];

    // State: the warning and passive bits follow the latest bus error report
    // and bus-off is the bus report's flag, so the state is known at every
    // look; one that differs from the last look's is a change.
    change.state = busStateOf(info.status_word, busOff);
    change.stateChanged = change.state != state_;
    // Restart: a channel leaves bus-off only by starting afresh (its own
    // recovery or a reset), so any change out of bus-off is a restart.
    change.restarted = change.stateChanged && state_ == BusState::BusOff;
    // Overflow: a set loss bit stays set (the ring's until the record is
    // cleared, the adapter's while its reports carry it), so only a bit that
    // rose since the last look is a loss not reported yet.
    change.overflow = (rising & (STATUS_ADAPTER_OVERRUN | STATUS_RX_OVERFLOW)) != 0;
    // Bus error: the error-seen bit says the latest report is about an error
    // on this channel and stays until the next report; a report is a new one
    // when the bit has just risen or the counters it brings have moved. A
    // transmit error is one whose transmit counter rose.
    const bool countersMoved = info.detail[kReceiveErrors] != last.detail[kReceiveErrors] ||
                               info.detail[kTransmitErrors] != last.detail[kTransmitErrors];
    change.busError =
        (info.status_word & STATUS_ADAPTER_ERROR_SEEN) && (countersMoved || (rising & STATUS_ADAPTER_ERROR_SEEN));
    change.transmitError = change.busError && info.detail[kTransmitErrors] > last.detail[kTransmitErrors];
    // Lost arbitration: the detail byte holds the bit of the last lost
    // arbitration and nothing says when it was written, so a different bit
    // is a new loss (the same bit again cannot be told from the old one).
    if (info.detail[kLostBit] != last.detail[kLostBit]) change.lostArbitrationBit = info.detail[kLostBit];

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
