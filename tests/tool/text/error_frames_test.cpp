// SPDX-License-Identifier: MIT
// Error frames from a channel's error records in turn: what each change of
// state, counters, overflow and lost arbitration gives, and what gives none.
#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <vector>

#include "text/error_frames.h"
#include "text/text_syntax.h"

namespace velmora::tool {
namespace {

struct Step {
    ErrorInfo info;
    bool busOff;
    std::optional<uint32_t> classes;  // nothing: no frame
    uint8_t controller;               // data[1]
    const char* description;
};

constexpr uint32_t kSeen = STATUS_ADAPTER_ERROR_SEEN;
constexpr uint32_t kWarning = STATUS_ADAPTER_WARNING;
constexpr uint32_t kPassive = STATUS_ADAPTER_PASSIVE | STATUS_ADAPTER_WARNING;
constexpr uint32_t kAlways = kErrorBusError | kErrorCounters;

// A peer at another bit rate: receive errors climb to passive; then the
// channel sends unacknowledged, goes bus-off and comes back.
const Step kSteps[] = {
    {{0, {0, 0, 0, 0}}, false, std::nullopt, 0, ""},
    {{0, {0, 0, 0, 0}}, false, std::nullopt, 0, ""},
    {{kSeen, {0, 8, 0, 0}}, false, kAlways, 0, "bus error, tx errors 0, rx errors 8"},
    {{kSeen, {0, 8, 0, 0}}, false, std::nullopt, 0, ""},
    {{kSeen | kWarning, {0, 100, 0, 0}},
     false,
     kAlways | kErrorController,
     kControllerRxWarning,
     "controller{rx-warning}, bus error, tx errors 0, rx errors 100"},
    {{kSeen | kPassive, {0, 128, 0, 0}},
     false,
     kAlways | kErrorController,
     kControllerRxPassive,
     "controller{rx-passive}, bus error, tx errors 0, rx errors 128"},
    // Still passive, now for sending: no state change, an error report.
    {{kSeen | kPassive, {0, 20, 136, 0}}, false, kAlways, 0, "bus error, tx errors 136, rx errors 20"},
    {{kSeen | kPassive, {0, 20, 255, 0}},
     true,
     kAlways | kErrorBusOff,
     0,
     "bus-off, bus error, tx errors 255, rx errors 20"},
    {{kSeen | kPassive, {0, 20, 255, 0}}, true, std::nullopt, 0, ""},
    {{0, {0, 0, 0, 0}},
     false,
     kAlways | kErrorController | kErrorRestarted,
     kControllerActive,
     "restarted, controller{active}, bus error, tx errors 0, rx errors 0"},
    {{STATUS_RX_OVERFLOW, {0, 0, 0, 0}},
     false,
     kAlways | kErrorController,
     kControllerRxOverflow,
     "controller{rx-overflow}, bus error, tx errors 0, rx errors 0"},
    {{STATUS_RX_OVERFLOW, {0, 0, 0, 0}}, false, std::nullopt, 0, ""},
    {{STATUS_RX_OVERFLOW | STATUS_ADAPTER_OVERRUN, {0, 0, 0, 0}},
     false,
     kAlways | kErrorController,
     kControllerRxOverflow,
     "controller{rx-overflow}, bus error, tx errors 0, rx errors 0"},
    {{STATUS_RX_OVERFLOW, {0, 0, 0, 17}},
     false,
     kAlways | kErrorLostArbitration,
     0,
     "lost arbitration at bit 17, bus error, tx errors 0, rx errors 0"},
};

// Feeds the records to one tracker in turn, checking each one's frame.
void expectFrames(std::span<const Step> steps) {
    ErrorFrameTracker tracker;
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        SCOPED_TRACE(i);
        const std::optional<CanFrame> frame = tracker.update(step.info, step.busOff);
        ASSERT_EQ(frame.has_value(), step.classes.has_value());
        if (!frame) continue;
        EXPECT_EQ(frame->identifier, kErrorFrameFlag | *step.classes);
        EXPECT_TRUE(frame->extended_flag);
        EXPECT_EQ(frame->data_length, 8);
        EXPECT_EQ(frame->data[1], step.controller);
        EXPECT_EQ(frame->data[6], step.info.detail[2]);
        EXPECT_EQ(frame->data[7], step.info.detail[1]);
        EXPECT_EQ(describeErrorFrame(*frame), step.description);
    }
}

TEST(ErrorFrames, OneFrameForEachChange) { expectFrames(kSteps); }

// A report whose counters are those of the last record is still new when its
// error-seen bit has just risen; a record looked at again, with its bit of
// the last lost arbitration as before, gives nothing.
const Step kRepeats[] = {
    {{0, {0, 5, 0, 0}}, false, std::nullopt, 0, ""},
    {{kSeen, {0, 5, 0, 0}}, false, kAlways, 0, "bus error, tx errors 0, rx errors 5"},
    {{kSeen, {0, 5, 0, 0}}, false, std::nullopt, 0, ""},
    {{kSeen, {0, 5, 0, 9}},
     false,
     kAlways | kErrorLostArbitration,
     0,
     "lost arbitration at bit 9, bus error, tx errors 0, rx errors 5"},
    {{kSeen, {0, 5, 0, 9}}, false, std::nullopt, 0, ""},
    {{0, {0, 5, 0, 9}}, false, std::nullopt, 0, ""},
};

TEST(ErrorFrames, OnlyANewReportOrLostArbitrationCounts) { expectFrames(kRepeats); }

// A channel already in trouble when the dump starts says so at once.
TEST(ErrorFrames, TheFirstRecordCountsWhenItIsNotQuiet) {
    ErrorFrameTracker tracker;
    const std::optional<CanFrame> frame = tracker.update({kSeen | kPassive, {0, 130, 0, 0}}, false);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->identifier, kErrorFrameFlag | kAlways | kErrorController);
    EXPECT_EQ(frame->data[1], kControllerRxPassive);
}

}  // namespace
}  // namespace velmora::tool
