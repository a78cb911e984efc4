// SPDX-License-Identifier: MIT
// Figures of the kernel's USB stack, measured in the virtual machine (qemu
// in software emulation, so every figure is a software-emulated machine's)
// against the two gadget adapters of guest/usb_stack_bench.sh:
//   velmora_vm_bench idle SECONDS
//       the idle CPU of this process with adapter 0 open through the driver,
//       against a bare thread waking every 1 ms in the same machine
//   velmora_vm_bench rate SECONDS
//       the highest frame rate that crosses the USB stack with nothing lost,
//       against the same traffic with the emulator as the driver library
//       (a child process of this program, run with the emulator first on the
//       library search path)
// Traffic for the rate: one line-rate-capable peer per adapter on the bus
// both its channels share (so each frame arrives twice), stepped up level
// by level; a level passes when every channel received every frame its
// peer sent, in order.
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "figure.h"
#include "gadget_control.h"
#include "process_usage.h"
#include "velmora.h"
#include "velmora_emulator.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using velmora::bench::Figure;
using velmora::bench::printFigure;

constexpr uint32_t kDeviceType = 4;
constexpr uint32_t kAdapters = 2;
constexpr uint32_t kFrameLength = 4;  // room for the peer's sequence number
constexpr const char* kGadgetSocket = "/run/velmora-gadget.sock";
constexpr const char* kEmulatorDirectory = "/opt/velmora-gadget/firmware";
constexpr uint8_t kTiming1M[2] = {0x00, 0x14};
constexpr int32_t kWait20Ms = 20 * 20;
// Frames per second of each peer; 0 is the line rate at 1 Mbit/s, about
// 11 700 four-byte frames per second (kLineRateFrames a little below it, so
// that the count is sent within the window).
constexpr uint32_t kLevels[] = {1000, 2000, 4000, 6000, 8000, 10000, 0};
constexpr uint32_t kLineRateFrames = 11'000;
constexpr auto kDrain = 5s;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

bool openAndStart(uint32_t device) {
    if (VCI_OpenDevice(kDeviceType, device, 0) != 1) return false;
    for (uint32_t channel = 0; channel < VELMORA_CHANNELS; ++channel) {
        InitConfig config{};
        config.acceptance_mask = 0xFFFFFFFF;
        config.timing0 = kTiming1M[0];
        config.timing1 = kTiming1M[1];
        if (VCI_InitCAN(kDeviceType, device, channel, &config) != 1 || VCI_StartCAN(kDeviceType, device, channel) != 1)
            return false;
    }
    return true;
}

// The peers, either in the gadget's firmware (over its control socket) or
// in this process's emulator, when the emulator is the driver library.
class Peers {
public:
    Peers() {
        addGenerator_ = reinterpret_cast<decltype(addGenerator_)>(dlsym(RTLD_DEFAULT, "vemu_add_generator"));
        generatorSent_ = reinterpret_cast<decltype(generatorSent_)>(dlsym(RTLD_DEFAULT, "vemu_generator_sent"));
        removeGenerator_ = reinterpret_cast<decltype(removeGenerator_)>(dlsym(RTLD_DEFAULT, "vemu_remove_generator"));
    }
    bool inProcess() const { return addGenerator_ != nullptr; }
    std::string driverName() const { return inProcess() ? "the emulator as driver library" : "the USB driver"; }

    // count frames at rate on adapter N's bus; 0 when refused.
    uint32_t start(uint32_t adapter, uint32_t identifier, uint32_t rate, uint32_t count) {
        const std::string bus = "a" + std::to_string(adapter);
        if (inProcess())
            return addGenerator_(bus.c_str(), identifier, 0, 1, kFrameLength, nullptr, rate, count, 1'000'000);
        char request[96];
        std::snprintf(request, sizeof request, "generator %s %X %u %u %u", bus.c_str(), identifier, kFrameLength, rate,
                      count);
        const std::string answer = velmora::gadget::controlRequest(kGadgetSocket, request);
        return answer.rfind("ok ", 0) == 0 ? static_cast<uint32_t>(std::stoul(answer.substr(3))) : 0;
    }
    uint64_t sent(uint32_t generator) const {
        if (inProcess()) return generatorSent_(generator);
        const std::string answer =
            velmora::gadget::controlRequest(kGadgetSocket, "generator-sent " + std::to_string(generator));
        return answer.rfind("ok ", 0) == 0 ? std::stoull(answer.substr(3)) : 0;
    }
    // Records the adapters' upload queues dropped so far (the gadget's only:
    // the emulator as driver library counts in its own process).
    uint64_t uploadDropped() const {
        if (inProcess()) return 0;
        uint64_t dropped = 0;
        for (uint32_t adapter = 0; adapter < kAdapters; ++adapter) {
            const std::string answer =
                velmora::gadget::controlRequest(kGadgetSocket, "state " + std::to_string(adapter));
            dropped += velmora::gadget::answerValues(answer)["upload_dropped"];
        }
        return dropped;
    }
    void remove(uint32_t generator) {
        if (inProcess()) {
            removeGenerator_(generator);
        } else {
            velmora::gadget::controlRequest(kGadgetSocket, "remove-generator " + std::to_string(generator));
        }
    }

private:
    decltype(&vemu_add_generator) addGenerator_ = nullptr;
    decltype(&vemu_generator_sent) generatorSent_ = nullptr;
    decltype(&vemu_remove_generator) removeGenerator_ = nullptr;
};

// Receives one channel and checks that the sequence numbers run on.
class ChannelReader {
public:
    ChannelReader(uint32_t device, uint32_t channel) : device_(device), channel_(channel) {}
    void start() {
        thread_ = std::thread([this] { run(); });
    }
    void stop() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }
    uint64_t received() const { return received_.load(); }
    bool inOrder() const { return inOrder_.load(); }

private:
    void run() {
        std::vector<CanFrame> batch(2048);
        uint32_t expected = 0;
        while (running_) {
            const uint32_t got = VCI_Receive(kDeviceType, device_, channel_, batch.data(), 2048, kWait20Ms);
            for (uint32_t k = 0; k < got; ++k) {
                uint32_t sequence;
                std::memcpy(&sequence, batch[k].data, sizeof sequence);
                if (sequence != expected) inOrder_ = false;
                expected = sequence + 1;
            }
            received_ += got;
        }
    }
    uint32_t device_, channel_;
    std::thread thread_;
    std::atomic<bool> running_{true};
    std::atomic<uint64_t> received_{0};
    std::atomic<bool> inOrder_{true};
};

// One level: each adapter's peer sends rate x seconds frames (line rate:
// as many as the bus takes in that time) and stops; true when every channel
// got every frame in order. The frames received per second of sending, all
// four channels together, go to `rate`.
bool runLevel(Peers& peers, uint32_t framesPerSecond, double seconds, double& rate) {
    for (uint32_t device = 0; device < kAdapters; ++device)
        if (!openAndStart(device)) return false;
    std::vector<std::unique_ptr<ChannelReader>> readers;
    for (uint32_t device = 0; device < kAdapters; ++device)
        for (uint32_t channel = 0; channel < VELMORA_CHANNELS; ++channel)
            readers.push_back(std::make_unique<ChannelReader>(device, channel));
    for (auto& reader : readers) reader->start();
    const uint64_t droppedBefore = peers.uploadDropped();
    const auto count = static_cast<uint32_t>((framesPerSecond != 0 ? framesPerSecond : kLineRateFrames) * seconds);
    std::vector<uint32_t> generators;
    const Clock::time_point start = Clock::now();
    for (uint32_t device = 0; device < kAdapters; ++device)
        generators.push_back(peers.start(device, 0x100, framesPerSecond, count));
    const auto sent = [&] {
        uint64_t total = 0;
        for (uint32_t generator : generators) total += peers.sent(generator);
        return total;
    };
    const auto received = [&] {
        uint64_t total = 0;
        for (auto& reader : readers) total += reader->received();
        return total;
    };
    const uint64_t expected = uint64_t(count) * kAdapters * VELMORA_CHANNELS;
    const auto patience = std::chrono::duration<double>(2 * seconds) + kDrain;
    while (sent() < uint64_t(count) * kAdapters && Clock::now() - start < patience) std::this_thread::sleep_for(10ms);
    const double sending = secondsSince(start);
    while (received() < expected && Clock::now() - start < patience) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(100ms);  // anything beyond the count would show now
    bool inOrder = true;
    for (auto& reader : readers) {
        reader->stop();
        inOrder = inOrder && reader->inOrder();
    }
    for (uint32_t generator : generators) peers.remove(generator);
    for (uint32_t device = 0; device < kAdapters; ++device) VCI_CloseDevice(kDeviceType, device);
    rate = received() / sending;
    const bool complete = received() == expected && inOrder;
    std::printf(
        "rate level %u frames/s per peer (%s): %llu of %llu frames, %s, %.0f frames/s, %llu dropped by the "
        "adapters' upload queues\n",
        framesPerSecond, peers.driverName().c_str(), static_cast<unsigned long long>(received()),
        static_cast<unsigned long long>(expected), complete ? "complete" : "LOST or out of order", rate,
        static_cast<unsigned long long>(peers.uploadDropped() - droppedBefore));
    return complete;
}

// The highest rate among the levels that lost nothing; 0 when none did.
double highestCompleteRate(double seconds) {
    Peers peers;
    double best = 0;
    for (uint32_t level : kLevels) {
        double rate = 0;
        if (runLevel(peers, level, seconds, rate)) best = std::max(best, rate);
    }
    return best;
}

// The reference: this program again, with the emulator found first.
double emulatorReferenceRate(double seconds) {
    int output[2];
    if (pipe(output) != 0) return 0;
    const pid_t child = fork();
    if (child == 0) {
        dup2(output[1], STDOUT_FILENO);
        close(output[0]);
        setenv("LD_LIBRARY_PATH", kEmulatorDirectory, 1);
        setenv("VELMORA_EMULATOR", "adapters=2", 1);
        const std::string duration = std::to_string(seconds);
        execl("/proc/self/exe", "velmora_vm_bench", "rate-levels", duration.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(output[1]);
    std::string text;
    char buffer[512];
    for (ssize_t got; (got = read(output[0], buffer, sizeof buffer)) > 0;) text.append(buffer, got);
    close(output[0]);
    int status = 0;
    waitpid(child, &status, 0);
    std::fputs(text.c_str(), stdout);
    const size_t at = text.rfind("highest ");
    return at == std::string::npos ? 0 : std::strtod(text.c_str() + at + 8, nullptr);
}

int rateLevels(double seconds) {
    if (!Peers().inProcess()) {
        std::printf("rate-levels needs the emulator as the driver library\n");
        return 1;
    }
    std::printf("highest %.1f\n", highestCompleteRate(seconds));
    return 0;
}

int rate(double seconds) {
    if (Peers().inProcess()) {
        std::printf("rate needs the USB driver as the driver library\n");
        return 1;
    }
    const double reference = emulatorReferenceRate(seconds);
    const double measured = highestCompleteRate(seconds);
    // The same level carried by both gives the same rate within the timing
    // of the sending window (a few tenths of a percent).
    constexpr double kSameLevel = 0.95;
    printFigure({"vm-usb-rate",
                 "software-emulated VM: highest frame rate with 0 lost through the driver, the kernel's USB stack "
                 "(dummy_hcd, 64-byte packets) and the FunctionFS gadget adapters, 2 adapters x 2 channels, 4-byte "
                 "frames, peers at up to line rate",
                 measured, "frames/s", "the same traffic with the emulator as driver library in the same VM", reference,
                 ">= 0.95 x reference (the same level)", reference > 0 && measured >= kSameLevel * reference});
    return measured > 0 && reference > 0 ? 0 : 1;
}

// Each thread's CPU time so far, from the kernel's per-task statistics:
// "name seconds" per thread.
std::string threadTimes() {
    std::string text;
    const long ticks = sysconf(_SC_CLK_TCK);
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream stat(task.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const size_t nameStart = line.find('('), nameEnd = line.rfind(')');
        if (nameStart == std::string::npos || nameEnd == std::string::npos) continue;
        std::istringstream rest(line.substr(nameEnd + 2));
        std::string field;
        unsigned long long user = 0, system = 0;
        for (int k = 3; k <= 15 && rest >> field; ++k) {
            if (k == 14) user = std::stoull(field);
            if (k == 15) system = std::stoull(field);
        }
        char entry[96];
        std::snprintf(entry, sizeof entry, " %s=%.2fs", line.substr(nameStart + 1, nameEnd - nameStart - 1).c_str(),
                      double(user + system) / ticks);
        text += entry;
    }
    return text;
}

// CPU seconds of the whole process over a window of the given length.
double cpuOver(double seconds) {
    const double cpuStart = velmora::bench::processCpuSeconds();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    return velmora::bench::processCpuSeconds() - cpuStart;
}

// A bare thread waking every millisecond for the given time.
void bareTicks(double seconds) {
    const Clock::time_point start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::thread sleeper([&] {
        for (auto deadline = start + 1ms; deadline < end; deadline += 1ms) std::this_thread::sleep_until(deadline);
    });
    sleeper.join();
}

// Windows of the reference and of the open adapter take turns, so that what
// else the machine does weighs on both alike.
int idle(double seconds) {
    constexpr int kRounds = 3;
    const double window = seconds / kRounds;
    double bareCpu = 0, openCpu = 0;
    for (int round = 0; round < kRounds; ++round) {
        const double cpuStart = velmora::bench::processCpuSeconds();
        bareTicks(window);
        bareCpu += velmora::bench::processCpuSeconds() - cpuStart;
        if (!openAndStart(0)) {
            std::printf("adapter 0 does not open through the driver\n");
            return 1;
        }
        std::this_thread::sleep_for(300ms);
        openCpu += cpuOver(window);
        if (round == kRounds - 1) std::printf("idle: CPU per thread since the start:%s\n", threadTimes().c_str());
        VCI_CloseDevice(kDeviceType, 0);
    }
    const double bare = 100 * bareCpu / seconds, open = 100 * openCpu / seconds;
    printFigure({"vm-usb-idle-cpu",
                 "software-emulated VM: idle CPU of the whole process, one adapter open through the USB driver "
                 "(poll thread, libusb event thread), silent bus, no reader",
                 open, "% of a core", "a bare thread waking every 1 ms in the same VM", bare, "<= 1.5 x reference",
                 open <= 1.5 * bare});
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    const double seconds = argc > 2 ? std::atof(argv[2]) : 0;
    if (seconds > 0 && mode == "idle") return idle(seconds);
    if (seconds > 0 && mode == "rate") return rate(seconds);
    if (seconds > 0 && mode == "rate-levels") return rateLevels(seconds);
    std::fprintf(stderr, "usage: velmora_vm_bench idle|rate SECONDS\n");
    return 2;
}
