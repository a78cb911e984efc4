// SPDX-License-Identifier: MIT
#include "registry/adapter_table.h"

namespace velmora {

constinit AdapterTable gAdapterTable{};

}  // namespace velmora
