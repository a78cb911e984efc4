#include "registry/adapter_table.h"

namespace velmora {

constinit AdapterTable gAdapterTable{};

}  // namespace velmora
