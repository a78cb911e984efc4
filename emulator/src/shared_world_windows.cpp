// SPDX-License-Identifier: MIT
// Shared worlds on Windows are not built yet: entering one fails with a
// reason, and the process keeps a world of its own.
#include "shared_world.h"

namespace vemu {

bool SharedWorld::available() { return false; }

bool SharedWorld::mapRegion(bool&, std::string& error) {
    error = "shared worlds are not available on Windows";
    return false;
}

void SharedWorld::unmapRegion() {}
void SharedWorld::removeName() {}
void SharedWorld::initLock() {}
bool SharedWorld::lockRegion() { return false; }
void SharedWorld::unlock() {}
void SharedWorld::wait(uint32_t, uint64_t) {}
void SharedWorld::wake() {}
bool SharedWorld::holdMark(unsigned) { return false; }
void SharedWorld::dropMark() {}
bool SharedWorld::markHeld(unsigned) const { return false; }
uint32_t SharedWorld::processId() { return 0; }
void SharedWorld::pause() {}

}  // namespace vemu
