// SPDX-License-Identifier: MIT
// The adapters' USB side on Windows: the vendor's driver owns it, so the
// tool has nothing of its own to show or explain.
#include "runtime/usb_adapters.h"
#include "text/tool_error.h"

namespace velmora::tool {

std::vector<UsbAdapter> usbAdapters() {
    throw failure("the USB devices are listed on Linux only; on Windows the vendor's driver has them");
}

std::string usbIdTable() { return ""; }

std::string permissionAdvice() { return ""; }

std::string usbOpenFailureCause(uint32_t) { return ""; }

}  // namespace velmora::tool
