// SPDX-License-Identifier: MIT
// The operations the library performs on an adapter's USB link, each naming
// the adapter by the link index kept in its slot.
#pragma once

#include <atomic>
#include <cstdint>

#include "link/transfer_gate.h"

namespace velmora::link {

// Results of the library's internal operations; they never leave the library.
constexpr uint32_t LINK_OK = 1;
constexpr uint32_t LINK_READ_FAILED = 0xE0000001;
constexpr uint32_t LINK_OPEN_FAILED = 0xE0000002;
constexpr uint32_t LINK_WRITE_FAILED = 0xE0000004;
// A write refused, or ended by a close: the link it was meant for is shut or
// has been closed since the write's sequence began.
constexpr uint32_t LINK_CLOSED = 0xE0000008;

// Largest upload read; a driver that claims more is not believed.
constexpr uint32_t kUploadReadSize = 4096;

// Each link has two gates, for reads (the poll cycle) and writes (the
// exports). Whoever closes or reopens a link first shuts its gates and ends
// what is in flight (a driver read may only end when aborted), and only then
// waits for it: no driver call is made on a link after its close.

// One adapter's link, zero at load. Handshake between the transfers and
// whoever opens or closes the link: the poll cycle visits the link only
// through the open read gate and the exports write only while the write gate
// is open at the serial of the open their sequence began under; each is
// marked inside its gate for the duration (the poll cycle for its whole
// visit: read, decode and store), so that the link is never closed, released
// or reset under it.
struct LinkState {
    std::atomic<uint32_t> linkIndex;                    // VCI_OpenDevice; equal to the device index
    TransferGate<uint8_t, Entrants::kOne> readGate;     // the poll cycle; 1 while open
    TransferGate<uint32_t, Entrants::kMany> writeGate;  // any application thread
    std::atomic<uint32_t> openSerial;                   // counts the link's opens; the open holds
    // Open while the driver's link is open; closers that abort on it pass
    // it, and the driver's close shuts it and waits for them.
    TransferGate<uint8_t, Entrants::kMany> abortGate;  // open, close, unload
    // Set while the driver's link is open and no closer has claimed it: the
    // one closer that claims it releases (or closes) it.
    std::atomic<uint8_t> linkUnclaimed;
};

// The link of the adapter with this device index.
LinkState& linkAt(uint32_t deviceIndex);

// The open a sequence of writes belongs to (a transmit, a channel start),
// taken once when the sequence begins: its writes pass only while the link
// stays open as it was then, so that none of them goes to a link opened
// after a close, before the new open has set up its channels.
struct WriteTicket {
    uint32_t deviceIndex;
    uint32_t openSerial;  // 0: no open link
};
WriteTicket writeTicket(uint32_t deviceIndex);

// Opens the link named by the device index, turns on buffering and exclusive
// access and opens the write gate. LINK_OPEN_FAILED when the driver refuses.
uint32_t openLink(uint32_t deviceIndex);
// Opens the read gate: the poll cycle may read the link from now on.
void startReading(uint32_t deviceIndex);
// Shuts the read gate and waits for a visit in flight, aborting its read;
// the link stays open (a close that finds the link claimed by another).
void stopReading(uint32_t deviceIndex);
// Shuts both gates and waits for what is in flight, aborting it; the link
// stays open (the open of an adapter that never answered, the library's
// unload).
void stopTransfers(uint32_t deviceIndex);
// Claims the release of an open link for the caller: true for exactly one
// closer while the driver's link is open; false when it is not open or
// another closer has claimed it.
[[nodiscard]] bool claimLink(uint32_t deviceIndex);
// With the claim: shuts both gates, ends what is in flight (aborting only
// that), and closes the link without the release steps (the reopen of an
// open adapter).
void closeLink(uint32_t deviceIndex);
// With the claim: shuts both gates, aborts pending transfers, waits for
// those in flight, turns off exclusive access and buffering, and closes.
void releaseLink(uint32_t deviceIndex);
// The child of a fork: the transfers in flight and the closers aborting
// were the parent's threads'; none of them goes on here.
void forgetTransfersInFlight();

// Writes one packet under a ticket. LINK_OK when the driver accepted it,
// LINK_WRITE_FAILED when it did not, LINK_CLOSED when the write gate no
// longer admits the ticket's open (refused, or aborted by the close).
uint32_t writePacket(const WriteTicket& ticket, const uint8_t* bytes, uint32_t length);

// The poll cycle's visit of one adapter's link, from before its read to after
// its records are stored. Whoever closes, reopens or resets the adapter waits
// for the whole visit, so that nothing read under one open is stored after
// the close. A visit begun while the read gate is shut is not admitted and
// reads nothing.
class ReadVisit {
public:
    explicit ReadVisit(uint32_t deviceIndex) noexcept;
    ~ReadVisit();
    ReadVisit(const ReadVisit&) = delete;
    ReadVisit& operator=(const ReadVisit&) = delete;

    uint32_t deviceIndex() const { return deviceIndex_; }
    bool admitted() const { return admitted_; }

private:
    uint32_t deviceIndex_;
    bool admitted_;
};

// Reads what the adapter uploaded, at most kUploadReadSize bytes. Returns
// LINK_OK with the byte count, or LINK_READ_FAILED (also when the visit was
// not admitted).
uint32_t readUploadBytes(const ReadVisit& visit, uint8_t (&buffer)[kUploadReadSize], uint32_t& received);

}  // namespace velmora::link
