// SPDX-License-Identifier: MIT
// Velmora64.dll loaded and unloaded at run time by an application, with the
// emulator as its CHUSBDLL64.dll and the real multimedia timer: the receive
// wait budget in real time, and FreeLibrary while the poll timer runs, with
// an adapter unanswered or open and streaming. Bounds are wide so that a
// loaded machine passes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "velmora.h"
#include "velmora_emulator.h"
#include "win32_calls.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kDeviceType = 4;
constexpr uint32_t kOneMegabit = 1'000'000;
const wchar_t* const kLibrary = L"Velmora64.dll";

struct Library {
    void* module = nullptr;
    decltype(&VCI_OpenDevice) openDevice = nullptr;
    decltype(&VCI_CloseDevice) closeDevice = nullptr;
    decltype(&VCI_InitCAN) initCan = nullptr;
    decltype(&VCI_StartCAN) startCan = nullptr;
    decltype(&VCI_Receive) receive = nullptr;
};

template <typename Function>
void resolve(void* module, const char* name, Function& function) {
    function = reinterpret_cast<Function>(GetProcAddress(module, name));
    ASSERT_NE(function, nullptr) << name;
}

void load(Library& library) {
    library.module = LoadLibraryW(kLibrary);
    ASSERT_NE(library.module, nullptr) << "LoadLibrary(Velmora64.dll)";
    resolve(library.module, "VCI_OpenDevice", library.openDevice);
    resolve(library.module, "VCI_CloseDevice", library.closeDevice);
    resolve(library.module, "VCI_InitCAN", library.initCan);
    resolve(library.module, "VCI_StartCAN", library.startCan);
    resolve(library.module, "VCI_Receive", library.receive);
}

uint64_t readsOf(uint32_t adapter) {
    VemuAdapterState state{};
    EXPECT_EQ(vemu_adapter_state(adapter, &state), 1);
    return state.reads;
}

class LibraryLifetime : public ::testing::Test {
protected:
    void SetUp() override {
        velmora::testing::failOnAnyThreadsFault();
        ASSERT_EQ(vemu_reset(""), 1);
        load(vci_);
    }
    void TearDown() override {
        if (vci_.module != nullptr) {
            for (uint32_t device = 0; device < VELMORA_MAX_DEVICES; ++device) vci_.closeDevice(kDeviceType, device);
            FreeLibrary(vci_.module);
        }
        vemu_reset(nullptr);
    }

    void openAndStart(uint32_t device) {
        ASSERT_EQ(vci_.openDevice(kDeviceType, device, 0), 1u);
        InitConfig config{};
        config.acceptance_mask = 0xFFFFFFFF;
        config.timing0 = 0x00;
        config.timing1 = 0x14;  // 1 Mbit/s
        for (uint32_t channel = 0; channel < VELMORA_CHANNELS; ++channel) {
            ASSERT_EQ(vci_.initCan(kDeviceType, device, channel, &config), 1u);
            ASSERT_EQ(vci_.startCan(kDeviceType, device, channel), 1u);
        }
    }

    // Unloads the library; afterwards nothing of it may run: no poll cycle
    // reads the adapter and no timer calls into the unmapped code (which
    // would end the process).
    void unloadAndExpectSilence(uint32_t device) {
        ASSERT_GT(readsOf(device), 0u) << "the adapter was polled before the unload";
        ASSERT_NE(FreeLibrary(vci_.module), 0);
        vci_ = Library{};
        EXPECT_EQ(GetModuleHandleW(kLibrary), nullptr) << "the library really left the process";
        const uint64_t reads = readsOf(device);
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(readsOf(device), reads) << "something still polls the adapter after FreeLibrary";
    }

    Library vci_;
};

TEST_F(LibraryLifetime, ReceiveWaitsItsBudgetInRealTime) {
    openAndStart(0);
    CanFrame frame{};
    // Wait time 4000 is a budget of 200 ms, not 4000 ms.
    const auto start = Clock::now();
    EXPECT_EQ(vci_.receive(kDeviceType, 0, 0, &frame, 1, 200 * 20), 0u);
    const auto waited = Clock::now() - start;
    // The system's tick count may step by up to 16 ms at a time.
    EXPECT_GE(waited, 184ms);
    EXPECT_LT(waited, 3000ms) << "the wait must be wait time / 20 ms";

    for (const int32_t waitTime : {0, 19, -19}) {
        const auto shortStart = Clock::now();
        EXPECT_EQ(vci_.receive(kDeviceType, 0, 0, &frame, 1, waitTime), 0u);
        EXPECT_LT(Clock::now() - shortStart, 3000ms) << "wait time " << waitTime << " is a budget of 0";
    }
}

TEST_F(LibraryLifetime, NegativeBudgetWaitsForTheFrame) {
    openAndStart(0);
    // -20 is a budget of -1 ms, above four thousand million read unsigned:
    // the call waits for the frame that a peer sends half a second later.
    std::thread peer([] {
        std::this_thread::sleep_for(500ms);
        vemu_add_generator("a0", 0x321, 0, 1, 8, nullptr, 0, 1, kOneMegabit);
    });
    CanFrame frame{};
    const auto start = Clock::now();
    const uint32_t received = vci_.receive(kDeviceType, 0, 0, &frame, 1, -20);
    const auto waited = Clock::now() - start;
    peer.join();
    ASSERT_EQ(received, 1u);
    EXPECT_EQ(frame.identifier, 0x321u);
    EXPECT_GE(waited, 400ms) << "the call returned before the frame was sent";
}

TEST_F(LibraryLifetime, FreeLibraryWithTheTimerRunningForAnUnansweredAdapter) {
    // The adapter never answers: the open fails, but the adapter stays
    // polled and the timer keeps running.
    ASSERT_EQ(vemu_set_first_answered_query(0, VEMU_NEVER_ANSWER), 1);
    ASSERT_EQ(vci_.openDevice(kDeviceType, 0, 0), 0u);
    unloadAndExpectSilence(0);
}

// FreeLibrary while another thread waits in an endless VCI_Receive, round
// after round: the unload ends the wait, the receive returns 0 into this
// program's code (not into the unmapped library), and the library leaves.
TEST_F(LibraryLifetime, FreeLibraryWhileAReceiveWaitsEndsTheWait) {
    constexpr int kRounds = 30;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        if (vci_.module == nullptr) load(vci_);
        ASSERT_EQ(vci_.openDevice(kDeviceType, 0, 0), 1u);
        std::atomic<bool> returned{false};
        std::atomic<uint32_t> received{99};
        const auto receive = vci_.receive;
        std::thread receiver([&] {
            CanFrame frame{};
            received = receive(kDeviceType, 0, 0, &frame, 1, -20);
            returned = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + round % 5));
        ASSERT_FALSE(returned.load()) << "the receive ended before the unload";
        ASSERT_NE(FreeLibrary(vci_.module), 0);
        vci_ = Library{};
        const auto deadline = Clock::now() + 10s;
        while (!returned && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
        if (!returned) {
            ADD_FAILURE() << "the receive still waits after FreeLibrary";
            std::abort();  // its thread sits in code that is gone
        }
        receiver.join();
        EXPECT_EQ(received.load(), 0u);
        EXPECT_EQ(GetModuleHandleW(kLibrary), nullptr) << "the library really left the process";
        ASSERT_EQ(vemu_reset(""), 1);
    }
}

TEST_F(LibraryLifetime, FreeLibraryWithAnAdapterOpenAndStreaming) {
    openAndStart(0);
    ASSERT_NE(vemu_add_generator("a0", 0x100, 0, 1, 8, nullptr, 0, 0, kOneMegabit), 0u);
    std::this_thread::sleep_for(100ms);
    unloadAndExpectSilence(0);

    // Loaded again the library starts from nothing and works as before.
    ASSERT_EQ(vemu_reset(""), 1);
    load(vci_);
    openAndStart(0);
    ASSERT_NE(vemu_add_generator("a0", 0x200, 0, 1, 8, nullptr, 0, 10, kOneMegabit), 0u);
    CanFrame frames[10]{};
    uint32_t received = 0;
    const auto deadline = Clock::now() + 30s;
    while (received < 10 && Clock::now() < deadline)
        received += vci_.receive(kDeviceType, 0, 0, frames + received, 10 - received, 100 * 20);
    EXPECT_EQ(received, 10u);
    EXPECT_EQ(frames[9].identifier, 0x200u);
}

}  // namespace
