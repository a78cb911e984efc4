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
bool readInFlight(const LinkState& state) { return state.readGate.occupied() && !platform::onTimerThread(); }
bool writeInFlight(const LinkState& state) { return state.writeGate.occupied(); }

// An abort for a transfer in flight, made only while the link is not yet
// closed: a second closer waiting here may find the transfer ended and the
// link closed by the first between its look and its call. It passes the
// abort gate, which the driver's close shuts before it waits for those inside.
void abortInFlight(LinkState& state, uint32_t link) {
    if (state.abortGate.enter() != 0) {
        if (readInFlight(state)) {
            platform::pausePoint(platform::PausePoint::kAbortingInFlight);
            platform::driverAbortRead(link);
        }
        if (writeInFlight(state)) {
            platform::pausePoint(platform::PausePoint::kAbortingInFlight);
            platform::driverAbortWrite(link);
        }
    }
    state.abortGate.leave();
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
    state.abortGate.shut();
    while (state.abortGate.occupied()) platform::sleepMs(1);
    platform::driverClose(link);
}

// No new transfer passes the gates after this.
void shutGates(LinkState& state) {
    state.readGate.shut();
    state.writeGate.shut();
}

}  // namespace

LinkState& linkAt(uint32_t deviceIndex) { return gLinks[deviceIndex]; }

WriteTicket writeTicket(uint32_t deviceIndex) {
    // The write itself looks at the gate again, from inside it, and refuses
    // a ticket of a shut or later gate.
    return {deviceIndex, linkAt(deviceIndex).writeGate.value()};
}

uint32_t openLink(uint32_t deviceIndex) {
    LinkState& state = linkAt(deviceIndex);
    state.linkIndex.store(deviceIndex, std::memory_order_relaxed);
    if (!platform::driverOpen(deviceIndex)) {
        // Whatever the driver kept of an earlier open, the link counts as
        // closed from now on: nothing is released or aborted on it.
        state.linkUnclaimed.store(0, std::memory_order_seq_cst);
        state.abortGate.shut();
        return LINK_OPEN_FAILED;
    }
    state.abortGate.open(1);
    state.linkUnclaimed.store(1, std::memory_order_seq_cst);
    platform::driverSetBufUpload(deviceIndex, 1);
    platform::driverSetBufDownload(deviceIndex, 1);
    platform::driverSetExclusive(deviceIndex, 1);
    // A serial of this open alone (0 stays the shut gate's), so that a
    // sequence of writes that began under an earlier open is refused.
    uint32_t serial = state.openSerial.fetch_add(1, std::memory_order_relaxed) + 1;
    if (serial == 0) serial = state.openSerial.fetch_add(1, std::memory_order_relaxed) + 1;
    state.writeGate.open(serial);
    return LINK_OK;
}

void startReading(uint32_t deviceIndex) { linkAt(deviceIndex).readGate.open(1); }

void stopReading(uint32_t deviceIndex) {
    LinkState& state = linkAt(deviceIndex);
    state.readGate.shut();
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
        state.readGate.forgetEntrants();
        state.writeGate.forgetEntrants();
        state.abortGate.forgetEntrants();
    }
}

uint32_t writePacket(const WriteTicket& ticket, const uint8_t* bytes, uint32_t length) {
    LinkState& state = linkAt(ticket.deviceIndex);
    // Through the write gate, which admits the ticket's open alone.
    const uint32_t gate = state.writeGate.enter([] { platform::pausePoint(platform::PausePoint::kWriterAnnounced); });
    const auto admits = [&](uint32_t serial) { return ticket.openSerial != 0 && serial == ticket.openSerial; };
    uint32_t result = LINK_CLOSED;
    if (admits(gate)) {
        uint32_t written = length;
        if (platform::driverWrite(linkIndexOf(ticket.deviceIndex), bytes, &written) != 0)
            result = LINK_OK;
        else if (admits(state.writeGate.value()))
            result = LINK_WRITE_FAILED;
        // Otherwise the write failed because a close aborted it: the link
        // closed under it, as for a write refused at the gate.
    }
    state.writeGate.leave();
    return result;
}

ReadVisit::ReadVisit(uint32_t deviceIndex) noexcept : deviceIndex_(deviceIndex) {
    // Through the read gate, as a write through the write gate.
    admitted_ = linkAt(deviceIndex).readGate.enter() != 0;
}

// A closer that sees the visit over also sees everything it stored, before
// it resets the rings.
ReadVisit::~ReadVisit() { linkAt(deviceIndex_).readGate.leave(); }

uint32_t readUploadBytes(const ReadVisit& visit, uint8_t (&buffer)[kUploadReadSize], uint32_t& received) {
    received = 0;
    if (!visit.admitted()) return LINK_READ_FAILED;
    uint32_t length = kUploadReadSize;
    if (platform::driverRead(linkIndexOf(visit.deviceIndex()), buffer, &length) == 0) return LINK_READ_FAILED;
    received = length > kUploadReadSize ? kUploadReadSize : length;
    return LINK_OK;
}

}  // namespace velmora::link
