// SPDX-License-Identifier: MIT
// The operations the library performs on an adapter's USB link, each naming
// the adapter by the link index kept in its slot.
#pragma once

#include <atomic>
#include <cstdint>

namespace velmora::link {

// Results of the library's internal operations; they never leave the library.
constexpr uint32_t LINK_OK = 1;
constexpr uint32_t LINK_READ_FAILED = 0xE0000001;
constexpr uint32_t LINK_OPEN_FAILED = 0xE0000002;
constexpr uint32_t LINK_WRITE_FAILED = 0xE0000004;

// Largest upload read; a driver that claims more is not believed.
constexpr uint32_t kUploadReadSize = 4096;

// Each link has two gates, for reads (the poll cycle) and writes (the
// exports). Whoever closes or reopens a link first shuts its gates and ends
// what is in flight (a driver read may only end when aborted), and only then
// waits for it: no driver call is made on a link after its close.

// One adapter's link, zero at load. Handshake between the transfers and
// whoever opens or closes the link: the poll cycle reads only while readable
// is set and the exports write only while writable is set; each marks itself
// busy for the duration of its driver call, so that the link is never closed
// or released under it.
struct LinkState {
    std::atomic<uint32_t> linkIndex;  // VCI_OpenDevice; equal to the device index
    std::atomic<uint8_t> linkReadable;
    std::atomic<uint8_t> linkWritable;
    std::atomic<uint8_t> readerBusy;    // poll cycle
    std::atomic<uint32_t> writersBusy;  // any application thread
    // Set while the driver's link is open; closers that abort on it count
    // themselves in abortersBusy, and the driver's close waits for them.
    std::atomic<uint8_t> linkAbortable;
    std::atomic<uint32_t> abortersBusy;  // open, close, unload
};

// The link of the adapter with this device index.
LinkState& linkAt(uint32_t deviceIndex);

// Opens the link named by the device index, turns on buffering and exclusive
// access and opens the write gate. LINK_OPEN_FAILED when the driver refuses.
uint32_t openLink(uint32_t deviceIndex);
// Opens the read gate: the poll cycle may read the link from now on.
void startReading(uint32_t deviceIndex);
// Shuts the read gate and waits for a read in flight, aborting it; the link
// stays open (the close of an adapter that never answered).
void stopReading(uint32_t deviceIndex);
// Shuts both gates, ends what is in flight (aborting only that), and closes
// the link without the release steps (the reopen of an open adapter).
void closeLink(uint32_t deviceIndex);
// Shuts both gates, aborts pending transfers, waits for those in flight,
// turns off exclusive access and buffering, and closes.
void releaseLink(uint32_t deviceIndex);

// Writes one packet. LINK_OK when the driver accepted it, else
// LINK_WRITE_FAILED, also when the write gate is shut.
uint32_t writePacket(uint32_t deviceIndex, const uint8_t* bytes, uint32_t length);

// Reads what the adapter uploaded, at most kUploadReadSize bytes. Returns
// LINK_OK with the byte count, or LINK_READ_FAILED (also when the read gate
// is shut).
uint32_t readUploadBytes(uint32_t deviceIndex, uint8_t (&buffer)[kUploadReadSize], uint32_t& received);

}  // namespace velmora::link
