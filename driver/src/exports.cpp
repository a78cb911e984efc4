// SPDX-License-Identifier: MIT
// The ten entry points of the driver ABI, on the one driver of the process.
#include "ch375_driver_abi.h"
#include "libusb_layer.h"
#include "usb_driver.h"

namespace {

using velmora::usb::UsbDriver;

// Lives for the process and is never destroyed, so that nothing is torn
// down under an event thread still running at exit.
UsbDriver& driver() {
    static UsbDriver* const instance = new UsbDriver(*velmora::usb::makeLibusbLayer().release());
    return *instance;
}

// Any non-null value other than the failure handle: later calls name the
// link by its index.
// NOLINTNEXTLINE(performance-no-int-to-ptr): a handle is a token, never dereferenced
void* handleOf(uint32_t index) { return reinterpret_cast<void*>(uintptr_t(index) + 1); }

}  // namespace

extern "C" {

CH375_API void* CH375_CALL CH375OpenDevice(uint32_t linkIndex) {
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the failure handle of the driver ABI is -1 in a pointer
    return driver().open(linkIndex) ? handleOf(linkIndex) : CH375_INVALID_HANDLE;
}

CH375_API void CH375_CALL CH375CloseDevice(uint32_t linkIndex) { driver().close(linkIndex); }

CH375_API int32_t CH375_CALL CH375SetExclusive(uint32_t linkIndex, uint32_t exclusive) {
    return driver().setExclusive(linkIndex, exclusive);
}

CH375_API int32_t CH375_CALL CH375SetBufUpload(uint32_t linkIndex, uint32_t enable) {
    return driver().setBufferedUpload(linkIndex, enable);
}

CH375_API int32_t CH375_CALL CH375SetBufDownload(uint32_t linkIndex, uint32_t enable) {
    return driver().setBufferedDownload(linkIndex, enable);
}

CH375_API int32_t CH375_CALL CH375WriteData(uint32_t linkIndex, void* buffer, uint32_t* length) {
    return driver().write(linkIndex, static_cast<const uint8_t*>(buffer), length);
}

CH375_API int32_t CH375_CALL CH375ReadData(uint32_t linkIndex, void* buffer, uint32_t* length) {
    return driver().read(linkIndex, static_cast<uint8_t*>(buffer), length);
}

CH375_API int32_t CH375_CALL CH375AbortWrite(uint32_t linkIndex) { return driver().abortWrite(linkIndex); }

CH375_API int32_t CH375_CALL CH375AbortRead(uint32_t linkIndex) { return driver().abortRead(linkIndex); }

CH375_API int32_t CH375_CALL CH375AbortInter(uint32_t linkIndex) { return driver().abortInterrupt(linkIndex); }

}  // extern "C"
