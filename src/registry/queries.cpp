// SPDX-License-Identifier: MIT
// Error and board-information queries read from an adapter's slot.
#include "registry/queries.h"

#include <cstring>

#include "registry/adapter_table.h"

namespace velmora::registry {

namespace {

// BoardInfo byte layout written by the library.
namespace board_info {
constexpr size_t kVersionWords = 0;  // four u16 and a u16 spare word
constexpr size_t kLeadByte = 10;
constexpr size_t kSerialNumber = 11;
// Covers bytes 11..22, so 23..30, between the serial and the hardware type, are left unwritten.
constexpr size_t kSerialBytesWritten = 12;
constexpr size_t kHardwareType = 31;
constexpr size_t kHardwareTypeBytes = 5;
}  // namespace board_info
// readBoardInfo writes through raw byte offsets, so a change to the struct's layout has to stop
// the build here rather than shift fields silently.
static_assert(board_info::kLeadByte == offsetof(BoardInfo, lead_byte), "BoardInfo lead byte");
static_assert(board_info::kSerialNumber == offsetof(BoardInfo, serial_number), "BoardInfo serial number");
static_assert(board_info::kHardwareType == offsetof(BoardInfo, hardware_type), "BoardInfo hardware type");

// Version words 0x0102, 0x0103, 0x0100, 0x0101 and the spare word 0.
constexpr uint8_t kVersionBytes[10] = {0x02, 0x01, 0x03, 0x01, 0x00, 0x01, 0x01, 0x01, 0x00, 0x00};
constexpr char kSerialPrefix[2] = {'Q', 'X'};
constexpr size_t kSerialInfoFirst = 7;  // identity bytes 7..15 make the serial
constexpr size_t kSerialInfoCount = 9;
constexpr size_t kLeadInfoByte = 7;

}  // namespace

bool errorInfoChannel(uint32_t channelIndex, uint32_t& channel) noexcept {
    // Mapped before the range check, which would otherwise refuse 0xFFFFFFFF. On a refusal the
    // caller's channel stays unchanged.
    if (channelIndex == kChannelIndexAlias0) channelIndex = 0;
    if (channelIndex >= kChannelCount) return false;
    channel = channelIndex;
    return true;
}

uint32_t readErrorInfo(uint32_t deviceIndex, uint32_t channel, ErrorInfo* out) noexcept {
    ChannelSlot& slot = channelAt(deviceIndex, channel);
    // The bit is renewed from openFlag before the null check, so a call without a record still
    // updates the channel's status word.
    if (adapterAt(deviceIndex).openFlag.load(std::memory_order_relaxed) != 0)
        clearStatusBits(slot, STATUS_NOT_OPEN);
    else
        setStatusBits(slot, STATUS_NOT_OPEN);
    if (out == nullptr) return 0;
    out->status_word = slot.statusWord.load(std::memory_order_relaxed);
    for (size_t k = 0; k < 4; ++k) out->detail[k] = slot.detailBytes[k].load(std::memory_order_relaxed);
    return 1;
}

// Requires a non-null out. Only bytes 0..22 and 31..35 are written; the others keep what the
// caller had there.
void readBoardInfo(uint32_t deviceIndex, BoardInfo* out) {
    const AdapterSlot& adapter = adapterAt(deviceIndex);
    uint8_t info[16];
    // One snapshot serves all the fields, so the lead byte and the serial's third character, both
    // from identity byte 7, agree even if the slot changes meanwhile.
    for (size_t k = 0; k < 16; ++k) info[k] = adapter.deviceInfo[k].load(std::memory_order_relaxed);

    uint8_t* bytes = reinterpret_cast<uint8_t*>(out);
    std::memcpy(bytes + board_info::kVersionWords, kVersionBytes, sizeof kVersionBytes);
    bytes[board_info::kLeadByte] = info[kLeadInfoByte];
    // Prefix and identity bytes fill 2 + 9 = 11 of the 12 bytes; the zero initialiser leaves the
    // last as terminator.
    uint8_t serial[board_info::kSerialBytesWritten] = {};
    std::memcpy(serial, kSerialPrefix, sizeof kSerialPrefix);
    std::memcpy(serial + sizeof kSerialPrefix, info + kSerialInfoFirst, kSerialInfoCount);
    std::memcpy(bytes + board_info::kSerialNumber, serial, sizeof serial);
    std::memcpy(bytes + board_info::kHardwareType, info, board_info::kHardwareTypeBytes);
}

}  // namespace velmora::registry
