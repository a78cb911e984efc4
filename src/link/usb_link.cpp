// SPDX-License-Identifier: MIT
// The link's lifecycle and transfers: open, read and write gates, aborts, release.
#include "link/usb_link.h"

#include "platform/platform.h"
#include "velmora.h"

namespace velmora::link {

namespace {

constinit LinkState gLinks[VELMORA_MAX_DEVICES]{};

uint32_t linkIndexOf(uint32_t deviceIndex) { return gLinks[deviceIndex].linkIndex.load(std::memory_order_relaxed); }

bool readInFlight(const LinkState& state) { return state.readerBusy.load(std::memory_order_seq_cst) != 0; }
bool writeInFlight(const LinkState& state) { return state.writersBusy.load(std::memory_order_seq_cst) != 0; }

// An abort for a transfer in flight, made only while the link is not yet
// closed: a second closer waiting here may find the transfer ended and the
// link closed by the first between its look and its call. Announce, then look
// at the flag; the closer clears the flag, then waits for announced aborts.
// All sequentially consistent, so one of the two sees the other.
void abortInFlight(LinkState& state, uint32_t link) {
    state.abortersBusy.fetch_add(1, std::memory_order_seq_cst);
    if (state.linkAbortable.load(std::memory_order_seq_cst) != 0) {
        if (readInFlight(state)) platform::driverAbortRead(link);
        if (writeInFlight(state)) platform::driverAbortWrite(link);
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
    state.linkWritable.store(0, std::memory_order_seq_cst);
}

}  // namespace

LinkState& linkAt(uint32_t deviceIndex) { return gLinks[deviceIndex]; }

uint32_t openLink(uint32_t deviceIndex) {
    LinkState& state = linkAt(deviceIndex);
    state.linkIndex.store(deviceIndex, std::memory_order_relaxed);
    if (!platform::driverOpen(deviceIndex)) return LINK_OPEN_FAILED;
    state.linkAbortable.store(1, std::memory_order_seq_cst);
    platform::driverSetBufUpload(deviceIndex, 1);
    platform::driverSetBufDownload(deviceIndex, 1);
    platform::driverSetExclusive(deviceIndex, 1);
    state.linkWritable.store(1, std::memory_order_seq_cst);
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

void closeLink(uint32_t deviceIndex) {
    LinkState& state = linkAt(deviceIndex);
    const uint32_t link = linkIndexOf(deviceIndex);
    // Aborts only what is in flight before the driver's close.
    shutGates(state);
    abortInFlight(state, link);
    waitForTransfers(state, link);
    closeDriver(state, link);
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

uint32_t writePacket(uint32_t deviceIndex, const uint8_t* bytes, uint32_t length) {
    LinkState& state = linkAt(deviceIndex);
    // Announce the write, then look at the gate; the closer shuts the gate,
    // then looks for writers. All sequentially consistent, so one of the two
    // sees the other.
    state.writersBusy.fetch_add(1, std::memory_order_seq_cst);
    uint32_t result = LINK_WRITE_FAILED;
    if (state.linkWritable.load(std::memory_order_seq_cst) != 0) {
        uint32_t written = length;
        if (platform::driverWrite(linkIndexOf(deviceIndex), bytes, &written) != 0) result = LINK_OK;
    }
    state.writersBusy.fetch_sub(1, std::memory_order_seq_cst);
    return result;
}

uint32_t readUploadBytes(uint32_t deviceIndex, uint8_t (&buffer)[kUploadReadSize], uint32_t& received) {
    LinkState& state = linkAt(deviceIndex);
    received = 0;
    // The same handshake as a write's, with the read gate.
    state.readerBusy.store(1, std::memory_order_seq_cst);
    uint32_t result = LINK_READ_FAILED;
    if (state.linkReadable.load(std::memory_order_seq_cst) != 0) {
        uint32_t length = kUploadReadSize;
        if (platform::driverRead(linkIndexOf(deviceIndex), buffer, &length) != 0) {
            received = length > kUploadReadSize ? kUploadReadSize : length;
            result = LINK_OK;
        }
    }
    state.readerBusy.store(0, std::memory_order_seq_cst);
    return result;
}

}  // namespace velmora::link
