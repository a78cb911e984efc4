// SPDX-License-Identifier: MIT
// The operations the library performs on an adapter's USB link, each naming
// the adapter by the link index kept in its slot.
#pragma once

#include <cstdint>

namespace velmora::link {

// Results of the library's internal operations; they never leave the library.
constexpr uint32_t LINK_OK = 1;
constexpr uint32_t LINK_READ_FAILED = 0xE0000001;
constexpr uint32_t LINK_OPEN_FAILED = 0xE0000002;
constexpr uint32_t LINK_WRITE_FAILED = 0xE0000004;

// Largest upload read; a driver that claims more is not believed.
constexpr uint32_t kUploadReadSize = 4096;

// Opens the link named by the device index and turns on buffering and
// exclusive access. LINK_OPEN_FAILED when the driver refuses the open.
uint32_t openLink(uint32_t deviceIndex);
// Closes the link without the release steps (the reopen of an open adapter).
void closeLink(uint32_t deviceIndex);
// Aborts pending transfers, turns off exclusive access and buffering, closes.
void releaseLink(uint32_t deviceIndex);

// Writes one packet. LINK_OK when the driver accepted it, else LINK_WRITE_FAILED.
uint32_t writePacket(uint32_t deviceIndex, const uint8_t* bytes, uint32_t length);

// Reads what the adapter uploaded, at most kUploadReadSize bytes. Returns
// LINK_OK with the byte count, or LINK_READ_FAILED.
uint32_t readUploadBytes(uint32_t deviceIndex, uint8_t (&buffer)[kUploadReadSize], uint32_t& received);

}  // namespace velmora::link
