// SPDX-License-Identifier: MIT
// The gates of the fourteen exports: which adapter state lets each call
// through, what it returns when refused, and which status bits it leaves in
// the error records of channels 0 and 1.
#include <cstring>
#include <stdexcept>
#include <vector>

#include "export_gates.h"

namespace velmora::testing {
namespace {

// Checks the library's exported calls against a table of adapter states, then probes three areas
// more closely. Each table row puts an adapter into a state with given status words, makes one
// call through a captureless lambda, and lists the return value and the status words expected
// afterwards, with an optional extra check. The hand-written tests below follow the same pattern
// themselves: they prepare the slot, refill the shared global records, make the call and compare.
// The refill has to come before the call, because calls write into those globals and a leftover
// from an earlier case would hide or fake a change.
constexpr uint32_t kDevice = kGateDevice;

// A row reads: name, adapter state, status words of channels 0 and 1 before the call, the call,
// its result, both words after it, a count that is 1 for a plain InitCAN and 0 for device type 20,
// which sends nothing, and sometimes a check. Rows with two faults fix the order of the gates.
// InitCAN on channel 2 of a never-opened adapter leaves only kNotOpen, so the open gate comes
// first, while Transmit in the same position leaves only kBadChannel. New bits are ORed in:
// kBadChannel before a not-open InitCAN becomes kBadChannel | kNotOpen.
const GateRow kGateRows[] = {
    // VCI_OpenDevice
    {"OpenDevice clears both error records", Adapter::NeverOpened, kBadChannel | kNotOpen, kNotOpen,
     [](uint32_t d) { return VCI_OpenDevice(4, d, 0); }, 1, 0, 0, 1},
    // VCI_CloseDevice
    {"CloseDevice of an open adapter keeps the error records", Adapter::Open, kBadChannel, 0x21,
     [](uint32_t d) { return VCI_CloseDevice(4, d); }, 1, kBadChannel, 0x21, 1},
    {"CloseDevice of a never-opened adapter", Adapter::NeverOpened, 0, 0,
     [](uint32_t d) { return VCI_CloseDevice(4, d); }, 1, 0, 0, 0},
    // VCI_InitCAN
    {"InitCAN not open, channel 1: bit in channel 0", Adapter::NeverOpened, 0, 0,
     [](uint32_t d) { return VCI_InitCAN(4, d, 1, &gConfig); }, 0, kNotOpen, 0, 0},
    {"InitCAN not open, channel 2: only not open", Adapter::NeverOpened, 0, 0,
     [](uint32_t d) { return VCI_InitCAN(4, d, 2, &gConfig); }, 0, kNotOpen, 0, 0},
    {"InitCAN open, channel 2", Adapter::Open, 0, 0, [](uint32_t d) { return VCI_InitCAN(4, d, 2, &gConfig); }, 0,
     kBadChannel, 0, 0},
    {"InitCAN open, channel 1", Adapter::Open, 0, 0, [](uint32_t d) { return VCI_InitCAN(4, d, 1, &gConfig); }, 1, 0, 0,
     1},
    {"InitCAN device type 20 stores and sends nothing", Adapter::Open, 0, 0,
     [](uint32_t d) { return VCI_InitCAN(20, d, 1, &gConfig); }, 1, 0, 0, 0},
    {"InitCAN device type 21 stores and sends nothing", Adapter::Open, 0, 0,
     [](uint32_t d) { return VCI_InitCAN(21, d, 0, &gConfig); }, 1, 0, 0, 0},
    {"InitCAN device type 20 not open", Adapter::NeverOpened, 0, 0,
     [](uint32_t d) { return VCI_InitCAN(20, d, 0, &gConfig); }, 0, kNotOpen, 0, 0},
    {"InitCAN device type 21, channel 2", Adapter::Open, 0, 0,
     [](uint32_t d) { return VCI_InitCAN(21, d, 2, &gConfig); }, 0, kBadChannel, 0, 0},
    {"InitCAN after close", Adapter::ClosedAfterAnswer, 0, 0, [](uint32_t d) { return VCI_InitCAN(4, d, 0, &gConfig); },
     0, kNotOpen, 0, 0},
    {"InitCAN needs the open flag only", Adapter::OpenNotAnswering, 0, 0,
     [](uint32_t d) { return VCI_InitCAN(4, d, 0, &gConfig); }, 1, 0, 0, 1},
    {"InitCAN bits accumulate in channel 0", Adapter::NeverOpened, kBadChannel, 0,
     [](uint32_t d) { return VCI_InitCAN(4, d, 1, &gConfig); }, 0, kBadChannel | kNotOpen, 0, 0},
    // VCI_StartCAN
    {"StartCAN not open, channel 1: bit in channel 0", Adapter::NeverOpened, 0, 0,
     [](uint32_t d) { return VCI_StartCAN(4, d, 1); }, 0, kNotOpen, 0, 0},
    {"StartCAN not open, channel 2: only not open", Adapter::NeverOpened, 0, 0,
     [](uint32_t d) { return VCI_StartCAN(4, d, 2); }, 0, kNotOpen, 0, 0},
    {"StartCAN open, channel 2", Adapter::Open, 0, 0, [](uint32_t d) { return VCI_StartCAN(4, d, 2); }, 0, kBadChannel,
     0, 0},
    {"StartCAN open, channel 1", Adapter::Open, 0, 0, [](uint32_t d) { return VCI_StartCAN(4, d, 1); }, 1, 0, 0, 2},
    {"StartCAN keeps the adapter bits", Adapter::ClosedAfterAnswer, 0x81, 0x02,
     [](uint32_t d) { return VCI_StartCAN(4, d, 1); }, 0, kNotOpen | 0x81, 0x02, 0},
    // VCI_ResetCAN
    {"ResetCAN not open", Adapter::NeverOpened, 0, 0, [](uint32_t d) { return VCI_ResetCAN(4, d, 0); }, 0, kNotOpen, 0,
     0},
    {"ResetCAN open, channel 2", Adapter::Open, 0, 0, [](uint32_t d) { return VCI_ResetCAN(4, d, 2); }, 0, kBadChannel,
     0, 0},
    {"ResetCAN channel 1 clears channel 1 only", Adapter::Open, kLinkFailed, kLinkFailed | 0x21,
     [](uint32_t d) { return VCI_ResetCAN(4, d, 1); }, 1, kLinkFailed, 0, 1},
    {"ResetCAN channel 0 clears channel 0 only", Adapter::Open, kLinkFailed, kLinkFailed | 0x21,
     [](uint32_t d) { return VCI_ResetCAN(4, d, 0); }, 1, 0, kLinkFailed | 0x21, 1},
    // VCI_SetReference
    {"SetReference not open", Adapter::NeverOpened, 0, 0,
     [](uint32_t d) { return VCI_SetReference(4, d, 0, REF_RANGE_FILTER_ON, nullptr); }, 0, kNotOpen, 0, 0},
    {"SetReference open, channel 2", Adapter::Open, 0, 0,
     [](uint32_t d) { return VCI_SetReference(4, d, 2, REF_RANGE_FILTER_ON, nullptr); }, 0, kBadChannel, 0, 0},
    {"SetReference range filter on, channel 1", Adapter::Open, 0, 0,
     [](uint32_t d) { return VCI_SetReference(4, d, 1, REF_RANGE_FILTER_ON, nullptr); }, 1, 0, 0, 0,
     rangeFilterOnChannel1},
    {"SetReference unknown type", Adapter::Open, 0, 0, [](uint32_t d) { return VCI_SetReference(4, d, 0, 5, nullptr); },
     1, 0, 0, 0},
    // VCI_Transmit
    {"Transmit channel 2 on a never-opened adapter", Adapter::NeverOpened, 0, 0,
     [](uint32_t d) { return VCI_Transmit(4, d, 2, gFrames, 1); }, 0, kBadChannel, 0, 0},
    {"Transmit on a never-opened adapter: no bit", Adapter::NeverOpened, 0, 0,
     [](uint32_t d) { return VCI_Transmit(4, d, 0, gFrames, 1); }, 0, 0, 0, 0},
    {"Transmit open, channel 0", Adapter::Open, 0, 0, [](uint32_t d) { return VCI_Transmit(4, d, 0, gFrames, 1); }, 1,
     0, 0, 1},
    {"Transmit open, channel 1, two frames", Adapter::Open, 0, 0,
     [](uint32_t d) { return VCI_Transmit(4, d, 1, gFrames, 2); }, 2, 0, 0, 1},
    {"Transmit not alive: no bit", Adapter::OpenNotAnswering, 0, 0,
     [](uint32_t d) { return VCI_Transmit(4, d, 0, gFrames, 1); }, 0, 0, 0, 0},
    {"Transmit nothing present: no bit", Adapter::OpenNothingPresent, 0, 0,
     [](uint32_t d) { return VCI_Transmit(4, d, 0, gFrames, 1); }, 0, 0, 0, 0},
    {"Transmit either present channel will do", Adapter::OpenChannel0Only, 0, 0,
     [](uint32_t d) { return VCI_Transmit(4, d, 1, gFrames, 1); }, 1, 0, 0, 1},
    {"Transmit on a link released by a close", Adapter::ClosedAfterAnswer, 0, 0,
     [](uint32_t d) { return VCI_Transmit(4, d, 0, gFrames, 1); }, 0, STATUS_LINK_FAILED, 0, 0},
    {"Transmit zero frames", Adapter::Open, 0, 0, [](uint32_t d) { return VCI_Transmit(4, d, 0, gFrames, 0); }, 0, 0, 0,
     0},
    {"Transmit bits accumulate in channel 0", Adapter::NeverOpened, kNotOpen, 0,
     [](uint32_t d) { return VCI_Transmit(4, d, 2, gFrames, 1); }, 0, kNotOpen | kBadChannel, 0, 0},
    {"Transmit keeps the adapter bits", Adapter::Open, 0x21, 0,
     [](uint32_t d) { return VCI_Transmit(4, d, 2, gFrames, 1); }, 0, kBadChannel | 0x21, 0, 0},
    // VCI_Receive
    {"Receive not open, channel 2: only not open", Adapter::NeverOpened, 0, 0,
     [](uint32_t d) { return VCI_Receive(4, d, 2, gFrames, 2, 0); }, 0, kNotOpen, 0, 0},
    {"Receive not open, channel 1: bit in channel 0", Adapter::NeverOpened, 0, 0,
     [](uint32_t d) { return VCI_Receive(4, d, 1, gFrames, 2, 0); }, 0, kNotOpen, 0, 0},
    {"Receive open, channel 2", Adapter::Open, 0, 0, [](uint32_t d) { return VCI_Receive(4, d, 2, gFrames, 2, 0); }, 0,
     kBadChannel, 0, 0},
    {"Receive not alive is tested before the channel", Adapter::OpenNotAnswering, 0, 0,
     [](uint32_t d) { return VCI_Receive(4, d, 2, gFrames, 2, 0); }, 0, 0, 0, 0},
    {"Receive not alive: frames stay", Adapter::OpenNotAnswering, 0, 0,
     [](uint32_t d) { return VCI_Receive(4, d, 0, gFrames, 2, 0); }, 0, 0, 0, 0, channel0FramesStillWaiting},
    {"Receive after close", Adapter::ClosedAfterAnswer, 0, 0,
     [](uint32_t d) { return VCI_Receive(4, d, 0, gFrames, 2, 0); }, 0, kNotOpen, 0, 0, channel0FramesStillWaiting},
    {"Receive open, channel 0", Adapter::Open, 0, 0, [](uint32_t d) { return VCI_Receive(4, d, 0, gFrames, 2, 0); }, 2,
     0, 0, 0},
    // VCI_GetReceiveNum
    {"GetReceiveNum channel 1", Adapter::Open, 0, 0, [](uint32_t d) { return VCI_GetReceiveNum(4, d, 1); }, 1, 0, 0, 0},
    {"GetReceiveNum channel 7 answers for channel 0", Adapter::Open, 0, 0,
     [](uint32_t d) { return VCI_GetReceiveNum(4, d, 7); }, 2, 0, 0, 0},
    {"GetReceiveNum after close", Adapter::ClosedAfterAnswer, 0, 0,
     [](uint32_t d) { return VCI_GetReceiveNum(4, d, 0); }, 2, 0, 0, 0},
    // VCI_ClearBuffer
    {"ClearBuffer after close empties both channels", Adapter::ClosedAfterAnswer, 0, 0,
     [](uint32_t d) { return VCI_ClearBuffer(4, d, 9); }, 1, 0, 0, 0, ringsEmpty},
    // VCI_ReadErrInfo
    {"ReadErrInfo not open marks the channel it reads", Adapter::NeverOpened, 0, 0,
     [](uint32_t d) { return VCI_ReadErrInfo(4, d, 1, &gErrorInfo); }, 1, 0, kNotOpen, 0},
    {"ReadErrInfo of channel 1 leaves channel 0's not open", Adapter::NeverOpened, kNotOpen, 0,
     [](uint32_t d) { return VCI_ReadErrInfo(4, d, 1, &gErrorInfo); }, 1, kNotOpen, kNotOpen, 0},
    {"ReadErrInfo open clears not open in channel 0 only", Adapter::Open, kNotOpen | kBadChannel, kNotOpen,
     [](uint32_t d) { return VCI_ReadErrInfo(4, d, 0, &gErrorInfo); }, 1, kBadChannel, kNotOpen, 0},
    {"ReadErrInfo open clears not open in channel 1 only", Adapter::Open, kNotOpen | kBadChannel, kNotOpen,
     [](uint32_t d) { return VCI_ReadErrInfo(4, d, 1, &gErrorInfo); }, 1, kNotOpen | kBadChannel, 0, 0},
    {"ReadErrInfo open keeps the adapter bits", Adapter::Open, kNotOpen | 0x21, 0,
     [](uint32_t d) { return VCI_ReadErrInfo(4, d, 0, &gErrorInfo); }, 1, 0x21, 0, 0},
    {"ReadErrInfo channel 0xFFFFFFFF is channel 0, open", Adapter::Open, kNotOpen | kBadChannel, kNotOpen,
     [](uint32_t d) { return VCI_ReadErrInfo(4, d, 0xFFFFFFFF, &gErrorInfo); }, 1, kBadChannel, kNotOpen, 0},
    {"ReadErrInfo channel 0xFFFFFFFF is channel 0, not open", Adapter::NeverOpened, 0, 0,
     [](uint32_t d) { return VCI_ReadErrInfo(4, d, 0xFFFFFFFF, &gErrorInfo); }, 1, kNotOpen, 0, 0},
    {"ReadErrInfo channel 2 not open: nothing", Adapter::NeverOpened, 0, 0,
     [](uint32_t d) { return VCI_ReadErrInfo(4, d, 2, &gErrorInfo); }, 0, 0, 0, 0, errorInfoUntouched},
    {"ReadErrInfo channel 2 open: nothing", Adapter::Open, kNotOpen | kBadChannel, kNotOpen,
     [](uint32_t d) { return VCI_ReadErrInfo(4, d, 2, &gErrorInfo); }, 0, kNotOpen | kBadChannel, kNotOpen, 0,
     errorInfoUntouched},
    {"ReadErrInfo after close", Adapter::ClosedAfterAnswer, 0, 0,
     [](uint32_t d) { return VCI_ReadErrInfo(4, d, 0, &gErrorInfo); }, 1, kNotOpen, 0, 0},
    // VCI_ReadCANStatus
    {"ReadCANStatus writes nothing", Adapter::NeverOpened, kNotOpen, 0,
     [](uint32_t d) { return VCI_ReadCANStatus(4, d, 7, &gErrorInfo); }, 1, kNotOpen, 0, 0, errorInfoUntouched},
    // VCI_ReadBoardInfo
    {"ReadBoardInfo never opened", Adapter::NeverOpened, kNotOpen, 0,
     [](uint32_t d) { return VCI_ReadBoardInfo(4, d, &gBoardInfo); }, 1, kNotOpen, 0, 0},
    {"ReadBoardInfo after close", Adapter::ClosedAfterAnswer, 0, 0,
     [](uint32_t d) { return VCI_ReadBoardInfo(4, d, &gBoardInfo); }, 1, 0, 0, 0},
    // VCI_GetReference
    {"GetReference never answered", Adapter::NeverOpened, 0, 0,
     [](uint32_t d) { return VCI_GetReference(4, d, 0, REF_BUS_REPORT, &gReport); }, 0, 0, 0, 0, reportUntouched},
    {"GetReference not alive", Adapter::OpenNotAnswering, 0, 0,
     [](uint32_t d) { return VCI_GetReference(4, d, 0, REF_BUS_REPORT, &gReport); }, 0, 0, 0, 0, reportUntouched},
    {"GetReference channel 1 absent: 1, nothing written", Adapter::OpenChannel0Only, 0, 0,
     [](uint32_t d) { return VCI_GetReference(4, d, 0, REF_BUS_REPORT, &gReport); }, 1, 0, 0, 0, reportUntouched},
    {"GetReference channel 1 absent, other type", Adapter::OpenChannel0Only, 0, 0,
     [](uint32_t d) { return VCI_GetReference(4, d, 1, 0, &gReport); }, 1, 0, 0, 0, reportUntouched},
    {"GetReference type other than the bus report", Adapter::Open, 0, 0,
     [](uint32_t d) { return VCI_GetReference(4, d, 0, 0, &gReport); }, 0, 0, 0, 0, reportUntouched},
    {"GetReference channel 2 touches nothing", Adapter::Open, 0, 0,
     [](uint32_t d) { return VCI_GetReference(4, d, 2, REF_BUS_REPORT, &gReport); }, 0, 0, 0, 0, reportUntouched},
};

// Null record pointers: the gates before the record's first use act as
// usual, and the use itself gives 0 instead of a fault.
const GateRow kNullRecordRows[] = {
    {"InitCAN", Adapter::Open, 0, 0, [](uint32_t d) { return VCI_InitCAN(4, d, 0, nullptr); }, 0, 0, 0, 0},
    {"InitCAN not open", Adapter::NeverOpened, 0, 0, [](uint32_t d) { return VCI_InitCAN(4, d, 0, nullptr); }, 0,
     kNotOpen, 0, 0},
    {"InitCAN channel 2", Adapter::Open, 0, 0, [](uint32_t d) { return VCI_InitCAN(4, d, 2, nullptr); }, 0, kBadChannel,
     0, 0},
    {"InitCAN device type 20 never reads it", Adapter::Open, 0, 0,
     [](uint32_t d) { return VCI_InitCAN(20, d, 1, nullptr); }, 1, 0, 0, 0},
    {"Transmit zero frames never reads it", Adapter::Open, 0, 0,
     [](uint32_t d) { return VCI_Transmit(4, d, 0, nullptr, 0); }, 0, 0, 0, 0},
    {"Transmit", Adapter::Open, 0, 0, [](uint32_t d) { return VCI_Transmit(4, d, 1, nullptr, 3); }, 0, 0, 0, 0},
    {"Transmit channel 2", Adapter::NeverOpened, 0, 0, [](uint32_t d) { return VCI_Transmit(4, d, 2, nullptr, 1); }, 0,
     kBadChannel, 0, 0},
    {"Receive", Adapter::Open, 0, 0, [](uint32_t d) { return VCI_Receive(4, d, 0, nullptr, 2, 0); }, 0, 0, 0, 0,
     channel0FramesStillWaiting},
    {"Receive not open", Adapter::NeverOpened, 0, 0, [](uint32_t d) { return VCI_Receive(4, d, 0, nullptr, 2, 0); }, 0,
     kNotOpen, 0, 0},
    {"Receive channel 2", Adapter::Open, 0, 0, [](uint32_t d) { return VCI_Receive(4, d, 2, nullptr, 2, 0); }, 0,
     kBadChannel, 0, 0},
    {"ReadErrInfo renews not open before the copy", Adapter::NeverOpened, 0, 0,
     [](uint32_t d) { return VCI_ReadErrInfo(4, d, 1, nullptr); }, 0, 0, kNotOpen, 0},
    {"ReadErrInfo channel 2", Adapter::NeverOpened, 0, 0, [](uint32_t d) { return VCI_ReadErrInfo(4, d, 2, nullptr); },
     0, 0, 0, 0},
    {"ReadCANStatus", Adapter::NeverOpened, 0, 0, [](uint32_t d) { return VCI_ReadCANStatus(4, d, 0, nullptr); }, 1, 0,
     0, 0},
    {"ReadBoardInfo", Adapter::Open, 0, 0, [](uint32_t d) { return VCI_ReadBoardInfo(4, d, nullptr); }, 0, 0, 0, 0},
    {"GetReference bus report", Adapter::Open, 0, 0,
     [](uint32_t d) { return VCI_GetReference(4, d, 0, REF_BUS_REPORT, nullptr); }, 0, 0, 0, 0},
    {"GetReference channel 1 absent never reads it", Adapter::OpenChannel0Only, 0, 0,
     [](uint32_t d) { return VCI_GetReference(4, d, 0, REF_BUS_REPORT, nullptr); }, 1, 0, 0, 0},
    {"GetReference never answered", Adapter::NeverOpened, 0, 0,
     [](uint32_t d) { return VCI_GetReference(4, d, 0, REF_BUS_REPORT, nullptr); }, 0, 0, 0, 0},
    {"SetReference timing word", Adapter::Open, 0, 0,
     [](uint32_t d) { return VCI_SetReference(4, d, 0, REF_TIMING_WORD, nullptr); }, 0, 0, 0, 0},
    {"SetReference range", Adapter::Open, 0, 0,
     [](uint32_t d) { return VCI_SetReference(4, d, 0, REF_RANGE_FILTER, nullptr); }, 0, 0, 0, 0},
    {"SetReference timing word not open", Adapter::NeverOpened, 0, 0,
     [](uint32_t d) { return VCI_SetReference(4, d, 0, REF_TIMING_WORD, nullptr); }, 0, kNotOpen, 0, 0},
    {"SetReference range filter on never reads it", Adapter::Open, 0, 0,
     [](uint32_t d) { return VCI_SetReference(4, d, 1, REF_RANGE_FILTER_ON, nullptr); }, 1, 0, 0, 0,
     rangeFilterOnChannel1},
};

// Rows start from the status words they name, so they also show which bits survive. ResetCAN on
// channel 1, for example, starts with kLinkFailed in channel 0 and kLinkFailed | 0x21 in channel
// 1, and must end with kLinkFailed and 0.
TEST_F(ExportGates, EachExportAgainstEachAdapterState) { runRows(kGateRows); }

// The status words tell how far a call got before it met the null pointer. ReadErrInfo on channel
// 1 of a never-opened adapter returns 0 yet leaves kNotOpen in channel 1, so the bit is set before
// the copy. Calls that never read the record keep their normal result, such as 1 for InitCAN with
// device type 20.
TEST_F(ExportGates, NullRecordGivesZeroWhereTheRecordIsFirstUsed) { runRows(kNullRecordRows); }

// The copy of VCI_ReadErrInfo is the named channel's whole record; a channel
// it refuses leaves the caller's bytes as they were.
TEST_F(ExportGates, ReadErrInfoHandsOutTheNamedChannelsRecord) {
    // One call and what must be in the caller's record after it, whether the call filled the
    // record or refused.
    struct Case {
        // Unsigned, so 0xFFFFFFFF is the bit pattern of -1. That one value stands for channel 0,
        // whereas its neighbour 0xFFFFFFFE is refused like channel 2.
        uint32_t channelIndex;
        uint32_t result;
        // Expected bytes in memory order: the status word with its low byte first, two zero bytes,
        // then the four detail bytes. Status 0x1021 therefore starts the record with 0x21, 0x10.
        std::vector<uint8_t> record;
    };
    // Eight bytes is the full record size. The comparison below is between vectors, so it also
    // fails if sizeof gErrorInfo is ever anything but 8.
    const std::vector<uint8_t> untouched(8, kGatePattern);
    // The two channels hold different values throughout, so a copy taken from the wrong channel
    // cannot match. The refused indices expect the fill pattern rather than zeros, which tells a
    // record left alone from one that was cleared.
    const Case cases[] = {
        {0, 1, {0x21, 0x10, 0, 0, 0x01, 0x02, 0x03, 0x04}},
        {0xFFFFFFFF, 1, {0x21, 0x10, 0, 0, 0x01, 0x02, 0x03, 0x04}},
        {1, 1, {0x44, 0x00, 0, 0, 0x05, 0x06, 0x07, 0x08}},
        {2, 0, untouched},
        {0xFFFFFFFE, 0, untouched},
    };
    // The open has to come before the stores below, since opening an adapter clears both error
    // records.
    openAnswering(kDevice);
    // The two bytes of this word differ, so a swapped byte order would show. Reading the record of
    // an open adapter clears the not-open bit, and as the expected bytes equal the stored ones,
    // neither test value may contain that bit.
    channelAt(kDevice, 0).statusWord.store(0x1021);
    channelAt(kDevice, 1).statusWord.store(0x0044);
    // Gives channel 0 the detail bytes 1 to 4 and channel 1 the bytes 5 to 8, so both the order
    // within a record and the channel it came from can be seen in the result.
    for (uint8_t k = 0; k < 4; ++k) {
        // The sum is computed as int, hence the cast back to a byte; for k = 3 it gives 4 here and
        // 8 in the next line.
        channelAt(kDevice, 0).detailBytes[k].store(static_cast<uint8_t>(1 + k));
        channelAt(kDevice, 1).detailBytes[k].store(static_cast<uint8_t>(5 + k));
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.channelIndex);
        // Without this, the bytes copied out for channel 1 would still be in the record when
        // channel 2 is refused, and the untouched comparison would fail.
        refillRecords();
        EXPECT_EQ(VCI_ReadErrInfo(4, kDevice, c.channelIndex, &gErrorInfo), c.result);
        // Looking at the record as raw bytes checks its layout as well, including the two zero
        // bytes, which a comparison of single fields could miss.
        const auto* bytes = reinterpret_cast<const uint8_t*>(&gErrorInfo);
        EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + sizeof gErrorInfo), c.record);
    }
}

// A device index of 16 or more reaches no slot: every export that would touch
// one returns 0, and neither the table, nor the caller's records, nor the
// driver sees anything.
TEST_F(ExportGates, DeviceIndexBeyondTheTableTouchesNothing) {
    // The call takes only the device index, so each export can be run against several indices with
    // its other arguments fixed.
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing; they reach their
        // records through globals.
        uint32_t (*call)(uint32_t device);
        uint32_t result;
    };
    // InitCAN with device type 20 returns 1 on an open adapter without sending anything, so its 0
    // here shows that the index is refused before that shortcut. ReadCANStatus expects 1 because
    // it uses no slot and has nothing to refuse.
    const Case cases[] = {
        {"OpenDevice", [](uint32_t d) { return VCI_OpenDevice(4, d, 0); }, 0},
        {"CloseDevice", [](uint32_t d) { return VCI_CloseDevice(4, d); }, 0},
        {"InitCAN", [](uint32_t d) { return VCI_InitCAN(4, d, 0, &gConfig); }, 0},
        {"InitCAN device type 20", [](uint32_t d) { return VCI_InitCAN(20, d, 0, &gConfig); }, 0},
        {"StartCAN", [](uint32_t d) { return VCI_StartCAN(4, d, 0); }, 0},
        {"ResetCAN", [](uint32_t d) { return VCI_ResetCAN(4, d, 0); }, 0},
        {"SetReference", [](uint32_t d) { return VCI_SetReference(4, d, 0, REF_RANGE_FILTER_ON, nullptr); }, 0},
        {"GetReference", [](uint32_t d) { return VCI_GetReference(4, d, 0, REF_BUS_REPORT, &gReport); }, 0},
        {"Transmit", [](uint32_t d) { return VCI_Transmit(4, d, 0, gFrames, 1); }, 0},
        {"Transmit channel 2", [](uint32_t d) { return VCI_Transmit(4, d, 2, gFrames, 1); }, 0},
        {"Receive", [](uint32_t d) { return VCI_Receive(4, d, 0, gFrames, 2, 0); }, 0},
        {"GetReceiveNum", [](uint32_t d) { return VCI_GetReceiveNum(4, d, 0); }, 0},
        {"ClearBuffer", [](uint32_t d) { return VCI_ClearBuffer(4, d, 0); }, 0},
        {"ReadErrInfo", [](uint32_t d) { return VCI_ReadErrInfo(4, d, 0, &gErrorInfo); }, 0},
        {"ReadBoardInfo", [](uint32_t d) { return VCI_ReadBoardInfo(4, d, &gBoardInfo); }, 0},
        {"ReadCANStatus", [](uint32_t d) { return VCI_ReadCANStatus(4, d, 0, &gErrorInfo); }, 1},
    };
    // Slots that an index folded into the table would land on, each open
    // with frames waiting and a status bit set.
    for (uint32_t device : {0u, 1u, 15u}) {
        // With a table of 16, a masked index would turn 16 into 0, 17 into 1, and both 31 and
        // 0xFFFFFFFF into 15. Opening exactly these slots means a folded call would pass the gates
        // and leave a trace.
        openAnswering(device);
        // A waiting frame makes a folded Receive, GetReceiveNum or ClearBuffer visible, through a
        // nonzero result or a changed buffer.
        deliver(device, {uploadRecord(0x100, 1, {1}, 0)});
        // Set after the open, which would have cleared it. On an open adapter ReadErrInfo removes
        // this bit, so a folded ReadErrInfo would alter the table and not just return 1.
        channelAt(device, 0).statusWord.store(STATUS_NOT_OPEN);
    }
    // Points at the live table, so later comparisons through it see the current bytes, while the
    // vector below keeps a copy of them.
    const auto* table = reinterpret_cast<const unsigned char*>(&gAdapterTable);
    // Taken once, after all the setup, and not renewed between cases. If one call changes the
    // table, the cases after it fail the comparison too, so look at the first failure reported.
    const std::vector<unsigned char> before(table, table + sizeof gAdapterTable);
    // Copies a record's bytes out, so that a failed comparison can print them and the copy does
    // not follow later writes to the record.
    const auto bytesOf = [](const void* record, size_t size) {
        const auto* bytes = static_cast<const uint8_t*>(record);
        return std::vector<uint8_t>(bytes, bytes + size);
    };
    for (const auto& c : cases) {
        // 16 is the first index past the end, which an off-by-one bound would let through.
        // 0xFFFFFFFF would get past a signed comparison, since as -1 it is below 16.
        for (uint32_t device : {16u, 17u, 31u, 0xFFFFFFFFu}) {
            SCOPED_TRACE(::testing::Message() << c.name << ", device " << device);
            refillRecords();
            // The frames are compared with a snapshot instead of a fixed pattern, so it must be
            // taken after the refill and before the call.
            const auto framesBefore = bytesOf(gFrames, sizeof gFrames);
            // Opening the three slots already produced driver calls, and the check below wants an
            // empty list.
            platform().clearCalls();
            EXPECT_EQ(c.call(device), c.result);
            // Looks at the calls of all devices, not just the index passed in, so a call that
            // reached the driver under a folded index is caught too.
            EXPECT_TRUE(platform().calls().empty());
            // Compares the whole table byte for byte, so a write to any slot counts, not only to
            // those opened above. Wrapping the result in EXPECT_TRUE keeps a failure from printing
            // the table.
            EXPECT_TRUE(std::memcmp(before.data(), table, before.size()) == 0);
            EXPECT_TRUE(errorInfoUntouched(device));
            EXPECT_EQ(gReport, kReportPattern);
            // The expected vector is built from sizeof, so the check covers the complete record
            // even if its size changes.
            EXPECT_EQ(bytesOf(&gBoardInfo, sizeof gBoardInfo), std::vector<uint8_t>(sizeof gBoardInfo, kGatePattern));
            EXPECT_EQ(bytesOf(gFrames, sizeof gFrames), framesBefore);
        }
    }
}

// No exception leaves an export: one raised inside the work gives 0.
TEST_F(ExportGates, ExceptionInsideTheWorkGivesZero) {
    // There is no result field, because every case must give 0.
    struct Case {
        const char* name;
        uint32_t (*call)(uint32_t device);
    };
    // The exception is thrown from the tick hook, so a case only proves something if its call lets
    // virtual time pass. OpenDevice, InitCAN and StartCAN return 1 when they go through
    // undisturbed, so a 0 from them shows that the throw was reached.
    const Case cases[] = {
        {"OpenDevice", [](uint32_t d) { return VCI_OpenDevice(4, d, 0); }},
        {"InitCAN", [](uint32_t d) { return VCI_InitCAN(4, d, 0, &gConfig); }},
        {"StartCAN", [](uint32_t d) { return VCI_StartCAN(4, d, 1); }},
        {"Transmit with a mode change",
         [](uint32_t d) {
             // Set inside the lambda because the loop refills the records just before the call,
             // which would undo an earlier change. The changed send type stays in the global frame
             // until the next refill.
             gFrames[0].send_type = SEND_TYPE_SINGLE;
             return VCI_Transmit(4, d, 0, gFrames, 1);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case was broken off in the middle of its work, so each case starts from a
        // reset library and a newly opened adapter instead of whatever state that left.
        resetLibrary();
        openAnswering(kDevice);
        refillRecords();
        // Installed only after the adapter is open. Earlier, the throw could strike during the
        // setup and not inside the export being tested.
        platform().onTick([](uint32_t) { throw std::runtime_error("fault inside a pause"); });
        // An exception that got out of the export would also fail the test here, as nothing in
        // this loop catches it.
        EXPECT_EQ(c.call(kDevice), 0u);
        // Removed before the next round, whose reset and open would otherwise run with a hook that
        // throws on every tick.
        platform().onTick(nullptr);
    }
}

}  // namespace
}  // namespace velmora::testing
