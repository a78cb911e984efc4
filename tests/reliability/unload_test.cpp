// SPDX-License-Identifier: MIT
// The library unloaded with dlclose while another thread waits in an endless
// VCI_Receive, round after round, with the emulator as its driver: the
// unload ends the wait (the receive returns 0 into the application's code,
// never into unmapped code), waits for the thread to leave, and the library
// really leaves the process, its timer thread with it.
#include <dlfcn.h>

#include <atomic>
#include <thread>

#include "reliability_fixture.h"

namespace reliability {
namespace {

struct Exports {
    decltype(&VCI_OpenDevice) openDevice = nullptr;
    decltype(&VCI_CloseDevice) closeDevice = nullptr;
    decltype(&VCI_Receive) receive = nullptr;
};

template <typename Function>
Function resolve(void* library, const char* name) {
    return reinterpret_cast<Function>(dlsym(library, name));
}

TEST(Unload, DlcloseWhileAReceiveWaitsEndsTheWaitAndLeavesNothing) {
    constexpr int kRounds = 30;
    ASSERT_EQ(vemu_reset(""), 1);
    std::thread([] {}).join();
    const int threadsBefore = threadCount();
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        void* library = dlopen(VELMORA_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << dlerror();
        Exports vci;
        vci.openDevice = resolve<decltype(vci.openDevice)>(library, "VCI_OpenDevice");
        vci.closeDevice = resolve<decltype(vci.closeDevice)>(library, "VCI_CloseDevice");
        vci.receive = resolve<decltype(vci.receive)>(library, "VCI_Receive");
        ASSERT_TRUE(vci.openDevice && vci.closeDevice && vci.receive);
        ASSERT_EQ(vci.openDevice(kDeviceType, 0, 0), 1u);

        std::atomic<bool> returned{false};
        std::atomic<uint32_t> received{99};
        std::thread receiver([&] {
            CanFrame frame{};
            received = vci.receive(kDeviceType, 0, 0, &frame, 1, -20);
            returned = true;
        });
        // Into its wait: a silent bus gives it nothing to return with.
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + round % 5));
        ASSERT_FALSE(returned.load()) << "the receive ended before the unload";

        ASSERT_EQ(dlclose(library), 0);
        if (!eventually([&] { return returned.load(); }, 10s)) {
            ADD_FAILURE() << "the receive still waits after the unload";
            std::abort();  // its thread sits in code that is gone
        }
        receiver.join();
        EXPECT_EQ(received.load(), 0u);
        EXPECT_EQ(dlopen(VELMORA_LIBRARY_FILE, RTLD_NOW | RTLD_NOLOAD), nullptr) << "the library stayed loaded";
        EXPECT_EQ(threadCount(), threadsBefore) << "a thread of the library stayed behind";
        EXPECT_EQ(adapterState(0).open, 1u) << "the unload releases nothing";
        ASSERT_EQ(vemu_reset(""), 1);
    }
}

}  // namespace
}  // namespace reliability
