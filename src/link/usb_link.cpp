// SPDX-License-Identifier: MIT
#include "link/usb_link.h"

#include "platform/platform.h"
#include "registry/adapter_table.h"

namespace velmora::link {

namespace {
uint32_t linkIndexOf(uint32_t deviceIndex) { return adapterAt(deviceIndex).linkIndex.load(std::memory_order_relaxed); }
}  // namespace

uint32_t openLink(uint32_t deviceIndex) {
    adapterAt(deviceIndex).linkIndex.store(deviceIndex, std::memory_order_relaxed);
    if (!platform::driverOpen(deviceIndex)) return LINK_OPEN_FAILED;
    platform::driverSetBufUpload(deviceIndex, 1);
    platform::driverSetBufDownload(deviceIndex, 1);
    platform::driverSetExclusive(deviceIndex, 1);
    return LINK_OK;
}

void closeLink(uint32_t deviceIndex) { platform::driverClose(linkIndexOf(deviceIndex)); }

void releaseLink(uint32_t deviceIndex) {
    const uint32_t link = linkIndexOf(deviceIndex);
    platform::driverAbortWrite(link);
    platform::driverAbortRead(link);
    platform::driverAbortInter(link);
    platform::driverSetExclusive(link, 0);
    platform::driverSetBufUpload(link, 0);
    platform::driverSetBufDownload(link, 0);
    platform::driverClose(link);
}

uint32_t writePacket(uint32_t deviceIndex, const uint8_t* bytes, uint32_t length) {
    uint32_t written = length;
    return platform::driverWrite(linkIndexOf(deviceIndex), bytes, &written) != 0 ? LINK_OK : LINK_WRITE_FAILED;
}

uint32_t readUploadBytes(uint32_t deviceIndex, uint8_t (&buffer)[kUploadReadSize], uint32_t& received) {
    uint32_t length = kUploadReadSize;
    received = 0;
    if (platform::driverRead(linkIndexOf(deviceIndex), buffer, &length) == 0) return LINK_READ_FAILED;
    received = length > kUploadReadSize ? kUploadReadSize : length;
    return LINK_OK;
}

}  // namespace velmora::link
