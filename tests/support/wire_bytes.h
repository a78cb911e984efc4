// SPDX-License-Identifier: MIT
// Wire codes, upload records and expected download packets, spelled out
// byte by byte in the tests' own terms, so that a fault in the library's packet builders cannot hide itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velmora::testing {

// Command codes the host sends and response codes the adapter uploads.
constexpr uint32_t CMD_SET_BITRATE = 0x40000001;
constexpr uint32_t CMD_RESET_CHANNEL = 0x40000006;
constexpr uint32_t CMD_SET_MODE = 0x4000000C;
constexpr uint32_t CMD_INIT_CHANNEL = 0x40000010;
constexpr uint32_t CMD_QUERY_INFO = 0x40000086;
constexpr uint32_t CMD_SHUTDOWN = 0x400000A0;
constexpr uint32_t RSP_INFO_LOW = 0x40000086;
constexpr uint32_t RSP_INFO_HIGH = 0x40000087;
constexpr uint32_t RSP_PRESENCE = 0x4000008B;
constexpr uint32_t RSP_BUS_ERROR = 0x40000101;
constexpr uint32_t RSP_ERROR_DETAIL = 0x40001009;
constexpr uint32_t RSP_LOST_DETAIL = 0x4000100A;
constexpr uint32_t RSP_TIME_SYNC = 0x40002000;

inline void appendLe32(std::vector<uint8_t>& bytes, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<uint8_t>(value >> shift));
}

inline uint32_t le32At(const std::vector<uint8_t>& bytes, size_t offset) {
    return static_cast<uint32_t>(bytes.at(offset)) | static_cast<uint32_t>(bytes.at(offset + 1)) << 8 |
           static_cast<uint32_t>(bytes.at(offset + 2)) << 16 | static_cast<uint32_t>(bytes.at(offset + 3)) << 24;
}

// One 16-byte upload record with bytes 13..15 as given: bit 7 of each is a
// marker (channel 1, channel 0, valid), bits 0..6 carry the time delta.
inline std::vector<uint8_t> uploadRecordBytes(uint32_t codeWord, uint8_t infoByte, const std::vector<uint8_t>& data,
                                              uint8_t byte13, uint8_t byte14, uint8_t byte15) {
    std::vector<uint8_t> record;
    appendLe32(record, codeWord);
    record.push_back(infoByte);
    for (size_t k = 0; k < 8; ++k) record.push_back(k < data.size() ? data[k] : 0);
    record.insert(record.end(), {byte13, byte14, byte15});
    return record;
}

// One valid upload record of channel 0 or 1 with the given time delta.
inline std::vector<uint8_t> uploadRecord(uint32_t codeWord, uint8_t infoByte, const std::vector<uint8_t>& data,
                                         uint32_t channel, uint32_t delta = 0) {
    return uploadRecordBytes(codeWord, infoByte, data, static_cast<uint8_t>((delta & 0x7F) | (channel == 1 ? 0x80 : 0)),
                             static_cast<uint8_t>((delta >> 7 & 0x7F) | (channel == 0 ? 0x80 : 0)),
                             static_cast<uint8_t>((delta >> 14 & 0x7F) | 0x80));
}

// The 14-byte command: selector 0x81 / 0x91, code, parameter count 8, two words.
inline std::vector<uint8_t> commandBytes(uint32_t channel, uint32_t code, uint32_t param0, uint32_t param1) {
    std::vector<uint8_t> bytes{static_cast<uint8_t>(channel == 0 ? 0x81 : 0x91)};
    appendLe32(bytes, code);
    bytes.push_back(8);
    appendLe32(bytes, param0);
    appendLe32(bytes, param1);
    return bytes;
}

// Bit 7 of the first byte is set in every command and clear in every data packet.
inline bool isCommand(const std::vector<uint8_t>& packet) { return !packet.empty() && (packet[0] & 0x80) != 0; }

}  // namespace velmora::testing
