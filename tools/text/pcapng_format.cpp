// SPDX-License-Identifier: MIT
// Building pcapng blocks and SocketCAN records.
#include "text/pcapng_format.h"

#include <algorithm>
#include <cstring>

#include "text/text_syntax.h"

namespace velmora::tool::pcapng {

namespace {

// Builds each pcapng block as a string of bytes, little-endian on any host because the put
// functions shift values out byte by byte. A block's body is gathered first, since blockOf writes
// its size both before and after it. In a file the section header comes first, and an interface's
// description has to come before its packets, which name it by its position among the
// descriptions, counted from 0.
constexpr uint32_t kSectionHeaderType = 0x0A0D0D0A;
constexpr uint32_t kInterfaceDescriptionType = 0x00000001;
constexpr uint32_t kEnhancedPacketType = 0x00000006;
// Readers learn the section's byte order from this number; put32 writes it as 4D 3C 2B 1A.
constexpr uint32_t kByteOrderMagic = 0x1A2B3C4D;
constexpr uint16_t kMajorVersion = 1;
constexpr uint16_t kMinorVersion = 0;
constexpr uint64_t kSectionLengthUnknown = ~uint64_t(0);
// Options: their codes, and the end of the list.
constexpr uint16_t kOptionEnd = 0;
constexpr uint16_t kShbUserApplication = 4;
constexpr uint16_t kIfName = 2;
constexpr uint16_t kIfTimestampResolution = 9;
constexpr uint8_t kMicroseconds = 6;  // 10^-6 s
constexpr uint32_t kNoSnapLength = 0;

constexpr size_t kIdentifierWord = 0;  // big-endian
constexpr size_t kLength = 4;
constexpr size_t kData = 8;
constexpr uint32_t kStandardIdMask = 0x7FF;
constexpr uint32_t kExtendedIdMask = 0x1FFFFFFF;
constexpr uint8_t kMaxDataBytes = 8;

void put16(std::string& block, uint16_t value) {
    block += char(value & 0xFF);
    block += char(value >> 8);
}

void put32(std::string& block, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) block += char((value >> shift) & 0xFF);
}

void padTo32Bits(std::string& block) {
    while (block.size() % 4 != 0) block += '\0';
}

// The length field holds the value's own size without the padding: velmora0.1 is stored with
// length 10, then two zero bytes follow.
void putOption(std::string& block, uint16_t code, std::string_view value) {
    put16(block, code);
    put16(block, uint16_t(value.size()));
    block.append(value);
    padTo32Bits(block);
}

// Type, total length, the body and the total length again.
std::string blockOf(uint32_t type, const std::string& body) {
    std::string block;
    // The 12 bytes are the type and the two lengths. The body has to be a multiple of 4 bytes
    // already, as nothing is padded here.
    const uint32_t total = uint32_t(body.size() + 12);
    put32(block, type);
    put32(block, total);
    block += body;
    put32(block, total);
    return block;
}

}  // namespace

SocketCanRecord socketCanRecord(const CanFrame& frame) {
    SocketCanRecord record{};
    uint32_t word;
    // Tested before the format, so that an error frame keeps its class bits even when
    // extended_flag is unset.
    if (frame.identifier & kErrorFrameFlag) {
        word = kErrorFlag | (frame.identifier & kExtendedIdMask);
    } else if (frame.extended_flag) {
        word = kExtendedFlag | (frame.identifier & kExtendedIdMask);
    } else {
        word = frame.identifier & kStandardIdMask;
    }
    if (frame.remote_flag) word |= kRemoteFlag;
    // Highest byte first, unlike put32: standard 0x123 gives 00 00 01 23, extended 0x123 gives 80
    // 00 01 23.
    for (size_t i = 0; i < 4; ++i) record[kIdentifierWord + i] = uint8_t(word >> (24 - 8 * i));
    // The limit keeps the copy below inside the record's eight data bytes. A remote frame keeps
    // its length while its data bytes stay zero.
    const uint8_t length = std::min(frame.data_length, kMaxDataBytes);
    record[kLength] = length;
    if (!frame.remote_flag) std::memcpy(record.data() + kData, frame.data, length);
    return record;
}

std::string sectionHeader(std::string_view application) {
    std::string body;
    put32(body, kByteOrderMagic);
    put16(body, kMajorVersion);
    put16(body, kMinorVersion);
    put32(body, uint32_t(kSectionLengthUnknown));
    put32(body, uint32_t(kSectionLengthUnknown >> 32));
    putOption(body, kShbUserApplication, application);
    putOption(body, kOptionEnd, {});
    return blockOf(kSectionHeaderType, body);
}

std::string interfaceDescription(std::string_view name) {
    std::string body;
    put16(body, kLinkTypeSocketCan);
    put16(body, 0);
    put32(body, kNoSnapLength);
    putOption(body, kIfName, name);
    putOption(body, kIfTimestampResolution, std::string_view(reinterpret_cast<const char*>(&kMicroseconds), 1));
    putOption(body, kOptionEnd, {});
    return blockOf(kInterfaceDescriptionType, body);
}

std::string enhancedPacket(uint32_t interface, uint64_t timestampUs, const CanFrame& frame) {
    const SocketCanRecord record = socketCanRecord(frame);
    std::string body;
    put32(body, interface);
    // The high half goes first here, whereas the section length above has its low half first.
    put32(body, uint32_t(timestampUs >> 32));
    put32(body, uint32_t(timestampUs));
    // Captured and original length are equal, as the 16-byte record is stored whole even for a
    // frame without data.
    put32(body, uint32_t(record.size()));
    put32(body, uint32_t(record.size()));
    body.append(reinterpret_cast<const char*>(record.data()), record.size());
    return blockOf(kEnhancedPacketType, body);
}

}  // namespace velmora::tool::pcapng
