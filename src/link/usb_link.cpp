// SPDX-License-Identifier: MIT
// The link's lifecycle and transfers: open, read and write gates, aborts, release.
#include "link/usb_link.h"

#include "platform/platform.h"
#include "registry/adapter_table.h"

namespace velmora::link {

namespace {

uint32_t linkIndexOf(uint32_t deviceIndex) { return adapterAt(deviceIndex).linkIndex.load(std::memory_order_relaxed); }

bool readInFlight(const AdapterSlot& adapter) { return adapter.readerBusy.load(std::memory_order_seq_cst) != 0; }
bool writeInFlight(const AdapterSlot& adapter) { return adapter.writersBusy.load(std::memory_order_seq_cst) != 0; }

// An abort for a transfer in flight, made only while the link is not yet
// closed: a second closer waiting here may find the transfer ended and the
// link closed by the first between its look and its call. Announce, then look
// at the flag; the closer clears the flag, then waits for announced aborts.
// All sequentially consistent, so one of the two sees the other.
void abortInFlight(AdapterSlot& adapter, uint32_t link) {
    adapter.abortersBusy.fetch_add(1, std::memory_order_seq_cst);
    if (adapter.linkAbortable.load(std::memory_order_seq_cst) != 0) {
        if (readInFlight(adapter)) platform::driverAbortRead(link);
        if (writeInFlight(adapter)) platform::driverAbortWrite(link);
    }
    adapter.abortersBusy.fetch_sub(1, std::memory_order_seq_cst);
}

// Waits until no transfer is under way on a link whose gates are shut. What
// is still pending is aborted again every millisecond: a transfer that
// entered the driver just after the first abort would otherwise never end,
// and a close hung in its own write is ended so by a close on another thread.
void waitForTransfers(AdapterSlot& adapter, uint32_t link) {
    while (readInFlight(adapter) || writeInFlight(adapter)) {
        platform::sleepMs(1);
        abortInFlight(adapter, link);
    }
}

// The driver's close, once no other closer can still be aborting on the link.
void closeDriver(AdapterSlot& adapter, uint32_t link) {
    adapter.linkAbortable.store(0, std::memory_order_seq_cst);
    while (adapter.abortersBusy.load(std::memory_order_seq_cst) != 0) platform::sleepMs(1);
    platform::driverClose(link);
}

// Shuts both gates and ends what is in flight, aborting only what is.
void stopTransfers(AdapterSlot& adapter, uint32_t link) {
    adapter.linkReadable.store(0, std::memory_order_seq_cst);
    adapter.linkWritable.store(0, std::memory_order_seq_cst);
    if (readInFlight(adapter)) platform::driverAbortRead(link);
    if (writeInFlight(adapter)) platform::driverAbortWrite(link);
    waitForTransfers(adapter, link);
}

}  // namespace

uint32_t openLink(uint32_t deviceIndex) {
    AdapterSlot& adapter = adapterAt(deviceIndex);
    adapter.linkIndex.store(deviceIndex, std::memory_order_relaxed);
    if (!platform::driverOpen(deviceIndex)) return LINK_OPEN_FAILED;
    adapter.linkAbortable.store(1, std::memory_order_seq_cst);
    platform::driverSetBufUpload(deviceIndex, 1);
    platform::driverSetBufDownload(deviceIndex, 1);
    platform::driverSetExclusive(deviceIndex, 1);
    adapter.linkWritable.store(1, std::memory_order_seq_cst);
    return LINK_OK;
}

void startReading(uint32_t deviceIndex) { adapterAt(deviceIndex).linkReadable.store(1, std::memory_order_seq_cst); }

void stopReading(uint32_t deviceIndex) {
    AdapterSlot& adapter = adapterAt(deviceIndex);
    adapter.linkReadable.store(0, std::memory_order_seq_cst);
    const uint32_t link = linkIndexOf(deviceIndex);
    abortInFlight(adapter, link);
    waitForTransfers(adapter, link);
}

void closeLink(uint32_t deviceIndex) {
    AdapterSlot& adapter = adapterAt(deviceIndex);
    const uint32_t link = linkIndexOf(deviceIndex);
    stopTransfers(adapter, link);
    closeDriver(adapter, link);
}

void releaseLink(uint32_t deviceIndex) {
    AdapterSlot& adapter = adapterAt(deviceIndex);
    const uint32_t link = linkIndexOf(deviceIndex);
    adapter.linkReadable.store(0, std::memory_order_seq_cst);
    adapter.linkWritable.store(0, std::memory_order_seq_cst);
    platform::driverAbortWrite(link);
    platform::driverAbortRead(link);
    platform::driverAbortInter(link);
    waitForTransfers(adapter, link);
    platform::driverSetExclusive(link, 0);
    platform::driverSetBufUpload(link, 0);
    platform::driverSetBufDownload(link, 0);
    closeDriver(adapter, link);
}

uint32_t writePacket(uint32_t deviceIndex, const uint8_t* bytes, uint32_t length) {
    AdapterSlot& adapter = adapterAt(deviceIndex);
    // Announce the write, then look at the gate; the closer shuts the gate,
    // then looks for writers. All sequentially consistent, so one of the two
    // sees the other.
    adapter.writersBusy.fetch_add(1, std::memory_order_seq_cst);
    uint32_t result = LINK_WRITE_FAILED;
    if (adapter.linkWritable.load(std::memory_order_seq_cst) != 0) {
        uint32_t written = length;
        if (platform::driverWrite(linkIndexOf(deviceIndex), bytes, &written) != 0) result = LINK_OK;
    }
    adapter.writersBusy.fetch_sub(1, std::memory_order_seq_cst);
    return result;
}

uint32_t readUploadBytes(uint32_t deviceIndex, uint8_t (&buffer)[kUploadReadSize], uint32_t& received) {
    AdapterSlot& adapter = adapterAt(deviceIndex);
    received = 0;
    // The same handshake as a write's, with the read gate.
    adapter.readerBusy.store(1, std::memory_order_seq_cst);
    uint32_t result = LINK_READ_FAILED;
    if (adapter.linkReadable.load(std::memory_order_seq_cst) != 0) {
        uint32_t length = kUploadReadSize;
        if (platform::driverRead(linkIndexOf(deviceIndex), buffer, &length) != 0) {
            received = length > kUploadReadSize ? kUploadReadSize : length;
            result = LINK_OK;
        }
    }
    adapter.readerBusy.store(0, std::memory_order_seq_cst);
    return result;
}

}  // namespace velmora::link
