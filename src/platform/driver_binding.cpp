// SPDX-License-Identifier: MIT
// Binds the platform's driver calls to the USB driver library, imported by
// name so that any library of that name can stand in for the vendor's.
#include "ch375_driver_abi.h"
#include "platform/platform.h"

namespace velmora::platform {

// NOLINTNEXTLINE(performance-no-int-to-ptr): the failure handle of the driver ABI is -1 in a pointer
bool driverOpen(uint32_t linkIndex) { return CH375OpenDevice(linkIndex) != CH375_INVALID_HANDLE; }
void driverClose(uint32_t linkIndex) { CH375CloseDevice(linkIndex); }
int32_t driverSetExclusive(uint32_t linkIndex, uint32_t exclusive) { return CH375SetExclusive(linkIndex, exclusive); }
int32_t driverSetBufUpload(uint32_t linkIndex, uint32_t enable) { return CH375SetBufUpload(linkIndex, enable); }
int32_t driverSetBufDownload(uint32_t linkIndex, uint32_t enable) { return CH375SetBufDownload(linkIndex, enable); }
int32_t driverWrite(uint32_t linkIndex, const uint8_t* data, uint32_t* length) {
    // The driver's prototype takes a mutable buffer; it only reads it.
    return CH375WriteData(linkIndex, const_cast<uint8_t*>(data), length);
}
int32_t driverRead(uint32_t linkIndex, uint8_t* buffer, uint32_t* length) {
    return CH375ReadData(linkIndex, buffer, length);
}
int32_t driverAbortWrite(uint32_t linkIndex) { return CH375AbortWrite(linkIndex); }
int32_t driverAbortRead(uint32_t linkIndex) { return CH375AbortRead(linkIndex); }
int32_t driverAbortInter(uint32_t linkIndex) { return CH375AbortInter(linkIndex); }

}  // namespace velmora::platform
