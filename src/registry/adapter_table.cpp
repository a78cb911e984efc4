// SPDX-License-Identifier: MIT
// The one statically allocated adapter table.
#include "registry/adapter_table.h"

namespace velmora {

constinit AdapterTable gAdapterTable{};

}  // namespace velmora
