// SPDX-License-Identifier: MIT
// The link's lifecycle and transfers: open, read and write gates, aborts, release.
#include "link/usb_link.h"

#include "platform/platform.h"
#include "velmora.h"

namespace velmora::link {

namespace {

constinit LinkState gLinks[VELMORA_MAX_DEVICES]{};

uint32_t linkIndexOf(uint32_t deviceIndex) { return gLinks[deviceIndex].linkIndex.load(std::memory_order_relaxed); }

// The poll cycle's own visit does not count when the closer runs inside it
// (the process exiting on the timer thread): it cannot end while its thread
// waits here.
bool readInFlight(const LinkState& state) {
    return state.readerBusy.load(std::memory_order_seq_cst) != 0 && !platform::onTimerThread();
}
bool writeInFlight(const LinkState& state) { return state.writersBusy.load(std::memory_order_seq_cst) != 0; }

// An abort for a transfer in flight, made only while the link is not yet
// closed: a second closer waiting here may find the transfer ended and the
// link closed by the first between its look and its call. Announce, then look
// at the flag; the closer clears the flag, then waits for announced aborts.
// All sequentially consistent, so one of the two sees the other.
void abortInFlight(LinkState& state, uint32_t link) {
    state.abortersBusy.fetch_add(1, std::memory_order_seq_cst);
    if (state.linkAbortable.load(std::memory_order_seq_cst) != 0) {
        if (readInFlight(state)) {
            platform::pausePoint(platform::PausePoint::kAbortingInFlight);
            platform::driverAbortRead(link);
        }
        if (writeInFlight(state)) {
            platform::pausePoint(platform::PausePoint::kAbortingInFlight);
            platform::driverAbortWrite(link);
        }
    }
    state.abortersBusy.fetch_sub(1, std::memory_order_seq_cst);
}

// Waits until no transfer is under way on a link whose gates are shut. What
// is still pending is aborted again every millisecond: a transfer that
// entered the driver just after the first abort would otherwise never end,
// and a close hung in its own write is ended so by a close on another thread.
void waitForTransfers(LinkState& state, uint32_t link) {
    while (readInFlight(state) || writeInFlight(state)) {
        platform::sleepMs(1);
        abortInFlight(state, link);
    }
}

// The driver's close, once no other closer can still be aborting on the link.
void closeDriver(LinkState& state, uint32_t link) {
    state.linkAbortable.store(0, std::memory_order_seq_cst);
    while (state.abortersBusy.load(std::memory_order_seq_cst) != 0) platform::sleepMs(1);
    platform::driverClose(link);
}

// No new transfer passes the gates after this.
void shutGates(LinkState& state) {
    state.linkReadable.store(0, std::memory_order_seq_cst);
    state.writeGate.store(0, std::memory_order_seq_cst);
}

}  // namespace

LinkState& linkAt(uint32_t deviceIndex) { return gLinks[deviceIndex]; }

WriteTicket writeTicket(uint32_t deviceIndex) {
    // Relaxed: the write itself looks at the gate again, sequentially
    // consistent, and refuses a ticket of a shut or later gate.
    return {deviceIndex, linkAt(deviceIndex).writeGate.load(std::memory_order_relaxed)};
}

uint32_t openLink(uint32_t deviceIndex) {
    LinkState& state = linkAt(deviceIndex);
    state.linkIndex.store(deviceIndex, std::memory_order_relaxed);
    if (!platform::driverOpen(deviceIndex)) {
        // Whatever the driver kept of an earlier open, the link counts as
        // closed from now on: nothing is released or aborted on it.
        state.linkUnclaimed.store(0, std::memory_order_seq_cst);
        state.linkAbortable.store(0, std::memory_order_seq_cst);
        return LINK_OPEN_FAILED;
    }
    state.linkAbortable.store(1, std::memory_order_seq_cst);
    state.linkUnclaimed.store(1, std::memory_order_seq_cst);
    platform::driverSetBufUpload(deviceIndex, 1);
    platform::driverSetBufDownload(deviceIndex, 1);
    platform::driverSetExclusive(deviceIndex, 1);
    // A serial of this open alone (0 stays the shut gate's), so that a
    // sequence of writes that began under an earlier open is refused.
    uint32_t serial = state.openSerial.fetch_add(1, std::memory_order_relaxed) + 1;
    if (serial == 0) serial = state.openSerial.fetch_add(1, std::memory_order_relaxed) + 1;
    state.writeGate.store(serial, std::memory_order_seq_cst);
    return LINK_OK;
}

void startReading(uint32_t deviceIndex) { linkAt(deviceIndex).linkReadable.store(1, std::memory_order_seq_cst); }

void stopReading(uint32_t deviceIndex) {
    LinkState& state = linkAt(deviceIndex);
    state.linkReadable.store(0, std::memory_order_seq_cst);
    const uint32_t link = linkIndexOf(deviceIndex);
    abortInFlight(state, link);
    waitForTransfers(state, link);
}

void stopTransfers(uint32_t deviceIndex) {
    LinkState& state = linkAt(deviceIndex);
    const uint32_t link = linkIndexOf(deviceIndex);
    shutGates(state);
    abortInFlight(state, link);
    waitForTransfers(state, link);
}

bool claimLink(uint32_t deviceIndex) {
    // Sequentially consistent, as the other handshakes of the link: exactly
    // one exchange sees the 1 that the open stored.
    return linkAt(deviceIndex).linkUnclaimed.exchange(0, std::memory_order_seq_cst) != 0;
}

void closeLink(uint32_t deviceIndex) {
    // Aborts only what is in flight before the driver's close.
    stopTransfers(deviceIndex);
    closeDriver(linkAt(deviceIndex), linkIndexOf(deviceIndex));
}

void releaseLink(uint32_t deviceIndex) {
    LinkState& state = linkAt(deviceIndex);
    const uint32_t link = linkIndexOf(deviceIndex);
    shutGates(state);
    platform::driverAbortWrite(link);
    platform::driverAbortRead(link);
    platform::driverAbortInter(link);
    waitForTransfers(state, link);
    platform::driverSetExclusive(link, 0);
    platform::driverSetBufUpload(link, 0);
    platform::driverSetBufDownload(link, 0);
    closeDriver(state, link);
}

void forgetTransfersInFlight() {
    for (LinkState& state : gLinks) {
        state.readerBusy.store(0, std::memory_order_relaxed);
        state.writersBusy.store(0, std::memory_order_relaxed);
        state.abortersBusy.store(0, std::memory_order_relaxed);
    }
}

uint32_t writePacket(const WriteTicket& ticket, const uint8_t* bytes, uint32_t length) {
    LinkState& state = linkAt(ticket.deviceIndex);
    // Announce the write, then look at the gate; the closer shuts the gate,
    // then looks for writers. All sequentially consistent, so one of the two
    // sees the other.
    state.writersBusy.fetch_add(1, std::memory_order_seq_cst);
    platform::pausePoint(platform::PausePoint::kWriterAnnounced);
    const auto admitted = [&] {
        return ticket.openSerial != 0 && state.writeGate.load(std::memory_order_seq_cst) == ticket.openSerial;
    };
    uint32_t result = LINK_CLOSED;
    if (admitted()) {
        uint32_t written = length;
        if (platform::driverWrite(linkIndexOf(ticket.deviceIndex), bytes, &written) != 0)
            result = LINK_OK;
        else if (admitted())
            result = LINK_WRITE_FAILED;
        // Otherwise the write failed because a close aborted it: the link
        // closed under it, as for a write refused at the gate.
    }
    state.writersBusy.fetch_sub(1, std::memory_order_seq_cst);
    return result;
}

ReadVisit::ReadVisit(uint32_t deviceIndex) noexcept : deviceIndex_(deviceIndex) {
    LinkState& state = linkAt(deviceIndex);
    // The same handshake as a write's, with the read gate: announce the
    // visit, then look at the gate, both sequentially consistent.
    state.readerBusy.store(1, std::memory_order_seq_cst);
    admitted_ = state.linkReadable.load(std::memory_order_seq_cst) != 0;
}

ReadVisit::~ReadVisit() {
    // Release: a closer that sees the visit over also sees everything it
    // stored, before it resets the rings.
    linkAt(deviceIndex_).readerBusy.store(0, std::memory_order_release);
}

uint32_t readUploadBytes(const ReadVisit& visit, uint8_t (&buffer)[kUploadReadSize], uint32_t& received) {
    received = 0;
    if (!visit.admitted()) return LINK_READ_FAILED;
    uint32_t length = kUploadReadSize;
    if (platform::driverRead(linkIndexOf(visit.deviceIndex()), buffer, &length) == 0) return LINK_READ_FAILED;
    received = length > kUploadReadSize ? kUploadReadSize : length;
    return LINK_OK;
}

}  // namespace velmora::link
