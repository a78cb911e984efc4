// SPDX-License-Identifier: MIT
// The transfer layer on libusb-1.0: one context and one event thread while
// any link is open.
#pragma once

#include <memory>

#include "transfer_layer.h"

namespace velmora::usb {

std::unique_ptr<TransferLayer> makeLibusbLayer();

}  // namespace velmora::usb
