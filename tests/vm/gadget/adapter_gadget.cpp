// SPDX-License-Identifier: MIT
// The adapter gadget: plays adapters on the USB device side of the Linux
// kernel (FunctionFS on a gadget controller such as dummy_hcd), with the
// adapter emulator's model as their firmware. Each FunctionFS instance is
// one adapter: what the host writes on bulk OUT goes to the firmware's
// write, what the firmware uploads goes to bulk IN in 64-byte packets;
// the interrupt endpoint is there and stays silent. Binding the gadget
// powers the adapter up, unbinding pulls it out (the firmware's unplug).
//
//   velmora_adapter_gadget serve FIRMWARE SOCKET FFS_DIR [FFS_DIR ...]
//       FIRMWARE the emulator library, loaded by path; VELMORA_EMULATOR
//       configures it as usual. Adapter N is the Nth FunctionFS directory.
//       SOCKET appears once every directory has its descriptors, ready to
//       be bound; it then answers the requests of gadget_control.h.
//   velmora_adapter_gadget request SOCKET WORD ...
//       sends one request, prints the answer, exits 0 when it was "ok".
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ch375_driver_abi.h"
#include "function_descriptors.h"
#include "gadget_control.h"
#include "velmora_emulator.h"

namespace velmora::gadget {

namespace {

using namespace std::chrono_literals;

constexpr auto kIdlePoll = 1ms;
constexpr uint32_t kUploadPacketsPerRequest = 4;
constexpr uint32_t kGeneratorBitrate = 1'000'000;
constexpr size_t kMaxRequestBytes = 4096;

// The emulator's entry points, found in the library loaded as firmware.
struct Firmware {
    decltype(&CH375OpenDevice) open;
    decltype(&CH375ReadData) read;
    decltype(&CH375WriteData) write;
    decltype(&vemu_configure) configure;
    decltype(&vemu_unplug) unplug;
    decltype(&vemu_replug) replug;
    decltype(&vemu_add_generator) addGenerator;
    decltype(&vemu_remove_generator) removeGenerator;
    decltype(&vemu_generator_sent) generatorSent;
    decltype(&vemu_adapter_state) adapterState;
    decltype(&vemu_channel_state) channelState;
    decltype(&vemu_channel_counters) channelCounters;
};

template <typename Function>
bool bind(void* library, const char* name, Function& function) {
    function = reinterpret_cast<Function>(dlsym(library, name));
    if (function == nullptr) std::fprintf(stderr, "gadget: the firmware has no %s\n", name);
    return function != nullptr;
}

bool loadFirmware(const char* path, Firmware& firmware) {
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "gadget: cannot load the firmware %s: %s\n", path, dlerror());
        return false;
    }
    return bind(library, "CH375OpenDevice", firmware.open) && bind(library, "CH375ReadData", firmware.read) &&
           bind(library, "CH375WriteData", firmware.write) && bind(library, "vemu_configure", firmware.configure) &&
           bind(library, "vemu_unplug", firmware.unplug) && bind(library, "vemu_replug", firmware.replug) &&
           bind(library, "vemu_add_generator", firmware.addGenerator) &&
           bind(library, "vemu_remove_generator", firmware.removeGenerator) &&
           bind(library, "vemu_generator_sent", firmware.generatorSent) &&
           bind(library, "vemu_adapter_state", firmware.adapterState) &&
           bind(library, "vemu_channel_state", firmware.channelState) &&
           bind(library, "vemu_channel_counters", firmware.channelCounters);
}

bool writeWhole(int fd, const void* bytes, size_t length) {
    return write(fd, bytes, length) == static_cast<ssize_t>(length);
}

// Ends a blocking endpoint read, so that a hold takes effect between packets.
void interruptOnly(int) {}

class GadgetAdapter {
public:
    GadgetAdapter(const Firmware& firmware, uint32_t index, std::string directory)
        : firmware_(firmware), index_(index), directory_(std::move(directory)) {}
    GadgetAdapter(const GadgetAdapter&) = delete;
    GadgetAdapter& operator=(const GadgetAdapter&) = delete;

    // Writes the descriptors and strings, opens the endpoints, starts serving.
    bool start() {
        ep0_ = openIn("ep0", O_RDWR);
        const FunctionDescriptors descriptors = adapterDescriptors();
        const FunctionStrings strings = adapterStrings();
        if (ep0_ < 0 || !writeWhole(ep0_, &descriptors, sizeof descriptors) ||
            !writeWhole(ep0_, &strings, sizeof strings)) {
            std::fprintf(stderr, "gadget %u: cannot set up %s/ep0: %s\n", index_, directory_.c_str(),
                         std::strerror(errno));
            return false;
        }
        // Non-blocking only while the endpoint is disabled: a write then fails
        // at once instead of waiting to send old data after the next bind.
        bulkIn_ = openIn(kBulkInFile, O_WRONLY | O_NONBLOCK);
        bulkOut_ = openIn(kBulkOutFile, O_RDONLY);
        if (bulkIn_ < 0 || bulkOut_ < 0) {
            std::fprintf(stderr, "gadget %u: cannot open the endpoints in %s: %s\n", index_, directory_.c_str(),
                         std::strerror(errno));
            return false;
        }
        std::thread([this] { serveControlEndpoint(); }).detach();
        std::thread([this] { serveUpload(); }).detach();
        std::thread([this] {
            outThread_ = pthread_self();
            outStarted_ = true;
            serveDownload();
        }).detach();
        while (!outStarted_) std::this_thread::sleep_for(kIdlePoll);
        return true;
    }

    std::string state() const {
        VemuAdapterState adapter{};
        firmware_.adapterState(index_, &adapter);
        std::ostringstream text;
        text << "ok powered=" << powered_.load() << " enabled=" << enabled_.load() << " binds=" << binds_.load()
             << " out_packets=" << outPackets_.load() << " in_packets=" << inPackets_.load()
             << " in_bytes=" << inBytes_.load() << " firmware_writes=" << adapter.writes
             << " malformed=" << adapter.malformed_packets << " unknown_commands=" << adapter.unknown_commands
             << " upload_dropped=" << adapter.upload_dropped << " upload_pending=" << adapter.upload_pending;
        for (uint32_t channel = 0; channel < VEMU_CHANNELS; ++channel) {
            VemuChannelState channelState{};
            VemuChannelCounters counters{};
            firmware_.channelState(index_, channel, &channelState);
            firmware_.channelCounters(index_, channel, &counters);
            const std::string prefix = " c" + std::to_string(channel) + "_";
            text << prefix << "on_bus=" << channelState.on_bus << prefix << "bitrate=" << channelState.bitrate << prefix
                 << "sent=" << counters.frames_sent << prefix << "received=" << counters.frames_received << prefix
                 << "rx_dropped=" << counters.rx_dropped << prefix << "tx_dropped=" << counters.tx_dropped;
        }
        return text.str();
    }

    // Holding, the adapter takes no bulk-OUT packet: the host's writes wait,
    // as they do on an adapter whose endpoint stays busy. Returns once the
    // download side has stopped between two packets (or goes on again).
    void holdDownload(bool hold) {
        std::unique_lock lock(holdMutex_);
        holdRequested_ = hold;
        holdChanged_.notify_all();
        while (hold && !downloadParked_) {
            pthread_kill(outThread_, SIGUSR1);
            holdChanged_.wait_for(lock, kIdlePoll);
        }
    }

    // Holding, the adapter sends nothing: what it receives waits in its
    // upload queue, as in an adapter whose host has stopped reading.
    void holdUpload(bool hold) { uploadHeld_ = hold; }

private:
    int openIn(const char* name, int flags) const { return open((directory_ + "/" + name).c_str(), flags | O_CLOEXEC); }

    void serveControlEndpoint() {
        usb_functionfs_event events[4];
        for (;;) {
            const ssize_t got = read(ep0_, events, sizeof events);
            if (got < 0) {
                if (errno != EINTR) std::this_thread::sleep_for(kIdlePoll);
                continue;
            }
            for (size_t k = 0; k < static_cast<size_t>(got) / sizeof events[0]; ++k) handle(events[k]);
        }
    }

    void handle(const usb_functionfs_event& event) {
        switch (event.type) {
        case FUNCTIONFS_BIND:
            // Powered up: after an unplug as a freshly powered adapter.
            if (binds_.load() > 0) firmware_.replug(index_);
            firmware_.open(index_);
            ++binds_;
            ++powerCycle_;
            powered_ = true;
            break;
        case FUNCTIONFS_UNBIND:
            powered_ = false;
            enabled_ = false;
            ++powerCycle_;
            firmware_.unplug(index_);
            break;
        case FUNCTIONFS_ENABLE:
            enabled_ = true;
            break;
        case FUNCTIONFS_DISABLE:
            enabled_ = false;
            break;
        case FUNCTIONFS_SETUP:
            refuse(event.u.setup);
            break;
        default:
            break;
        }
    }

    // The adapter answers no request of its own on ep0: each is stalled
    // (FunctionFS stalls when the data stage is taken the wrong way round).
    void refuse(const usb_ctrlrequest& setup) {
        std::fprintf(stderr, "gadget %u: stalled control request %02X %02X value %04X index %04X length %u\n", index_,
                     setup.bRequestType, setup.bRequest, le16toh(setup.wValue), le16toh(setup.wIndex),
                     le16toh(setup.wLength));
        uint8_t none = 0;
        if ((setup.bRequestType & USB_DIR_IN) != 0) {
            [[maybe_unused]] ssize_t ignored = read(ep0_, &none, 0);
        } else {
            [[maybe_unused]] ssize_t ignored = write(ep0_, &none, 0);
        }
    }

    bool live() const { return powered_.load() && enabled_.load(); }

    // Upload: whatever the firmware has, up to four 64-byte packets (16
    // records) per request, as an adapter's upload buffer holds several
    // packets; the controller still sends them one packet at a time, so the
    // host sees 64-byte packets. (One request per packet would make this
    // process, not the host's USB stack, the limit of the throughput in
    // software emulation.) A write waits until the host has taken every
    // packet; what an unplug cuts off is lost with the adapter.
    void serveUpload() {
        uint8_t packets[kUploadPacketsPerRequest * kBulkPacketBytes];
        for (;;) {
            const uint64_t cycle = powerCycle_.load();
            uint32_t length = sizeof packets;
            if (!live() || uploadHeld_.load() || firmware_.read(index_, packets, &length) == 0 || length == 0) {
                std::this_thread::sleep_for(kIdlePoll);
                continue;
            }
            // What the adapter had before it was pulled out is gone with it.
            if (powerCycle_.load() != cycle) continue;
            if (writeWhole(bulkIn_, packets, length)) {
                inPackets_ += (length + kBulkPacketBytes - 1) / kBulkPacketBytes;
                inBytes_ += length;
            }
        }
    }

    // Download: each packet the host writes, handed to the firmware, which
    // may hold it while its transmit queue is full.
    void serveDownload() {
        uint8_t packet[kBulkPacketBytes];
        for (;;) {
            parkWhileHeld();
            const ssize_t got = read(bulkOut_, packet, sizeof packet);
            const uint64_t cycle = powerCycle_.load();
            if (got <= 0) {
                if (got < 0 && errno != EINTR) std::this_thread::sleep_for(kIdlePoll);
                continue;
            }
            ++outPackets_;
            uint32_t length = static_cast<uint32_t>(got);
            // A packet taken before an unplug never reaches the replugged adapter.
            if (powerCycle_.load() == cycle) firmware_.write(index_, packet, &length);
        }
    }

    void parkWhileHeld() {
        std::unique_lock lock(holdMutex_);
        if (!holdRequested_) return;
        downloadParked_ = true;
        holdChanged_.notify_all();
        holdChanged_.wait(lock, [this] { return !holdRequested_; });
        downloadParked_ = false;
    }

    const Firmware& firmware_;
    const uint32_t index_;
    const std::string directory_;
    int ep0_ = -1;
    int bulkIn_ = -1;
    int bulkOut_ = -1;
    std::atomic<bool> powered_{false};
    std::atomic<bool> enabled_{false};
    std::atomic<bool> uploadHeld_{false};
    std::atomic<uint32_t> binds_{0};
    std::atomic<uint64_t> powerCycle_{0};  // moved on by every bind and unbind
    std::atomic<uint64_t> outPackets_{0};
    std::atomic<uint64_t> inPackets_{0};
    std::atomic<uint64_t> inBytes_{0};
    std::mutex holdMutex_;
    std::condition_variable holdChanged_;
    bool holdRequested_ = false;
    bool downloadParked_ = false;
    pthread_t outThread_{};
    std::atomic<bool> outStarted_{false};
};

class ControlServer {
public:
    ControlServer(const Firmware& firmware, std::vector<std::unique_ptr<GadgetAdapter>>& adapters)
        : firmware_(firmware), adapters_(adapters) {}

    bool listenAt(const std::string& path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof address.sun_path) return false;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        unlink(path.c_str());
        listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        return listener_ >= 0 && bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
               ::listen(listener_, 8) == 0;
    }

    [[noreturn]] void serve() {
        for (;;) {
            const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            std::string request;
            char byte;
            while (request.size() < kMaxRequestBytes && read(client, &byte, 1) == 1 && byte != '\n') request += byte;
            const std::string answer = handle(request) + "\n";
            writeWhole(client, answer.data(), answer.size());
            close(client);
        }
    }

private:
    GadgetAdapter* adapterNamed(const std::string& word) const {
        char* end = nullptr;
        const unsigned long index = std::strtoul(word.c_str(), &end, 10);
        if (word.empty() || *end != '\0' || index >= adapters_.size()) return nullptr;
        return adapters_[index].get();
    }

    std::string handle(const std::string& request) {
        std::istringstream words(request);
        std::string verb;
        words >> verb;
        if (verb == "configure") {
            std::string text;
            std::getline(words >> std::ws, text);
            return firmware_.configure(text.c_str()) == 1 ? "ok" : "error part of the text was not applied";
        }
        if (verb == "generator") {
            std::string bus;
            uint32_t identifier = 0, length = 0, rate = 0, count = 0;
            if (!(words >> bus >> std::hex >> identifier >> std::dec >> length >> rate >> count) || length > 8)
                return "error generator BUS ID LENGTH RATE COUNT";
            const uint8_t pattern[8] = {};
            const uint32_t generator =
                firmware_.addGenerator(bus.c_str(), identifier, 0, 1, length, pattern, rate, count, kGeneratorBitrate);
            return generator != 0 ? "ok " + std::to_string(generator) : "error generator refused";
        }
        uint32_t number = 0;
        if (verb == "remove-generator" && words >> number)
            return firmware_.removeGenerator(number) == 1 ? "ok" : "error no such generator";
        if (verb == "generator-sent" && words >> number) return "ok " + std::to_string(firmware_.generatorSent(number));
        std::string which;
        words >> which;
        GadgetAdapter* adapter = adapterNamed(which);
        if (adapter == nullptr) return "error unknown request or adapter: " + request;
        if (verb == "state") return adapter->state();
        int hold = -1;
        if (verb == "hold-out" && words >> hold && (hold == 0 || hold == 1)) {
            adapter->holdDownload(hold == 1);
            return "ok";
        }
        if (verb == "hold-in" && words >> hold && (hold == 0 || hold == 1)) {
            adapter->holdUpload(hold == 1);
            return "ok";
        }
        return "error unknown request: " + request;
    }

    const Firmware& firmware_;
    std::vector<std::unique_ptr<GadgetAdapter>>& adapters_;
    int listener_ = -1;
};

int serve(const char* firmwarePath, const std::string& socketPath, const std::vector<std::string>& directories) {
    struct sigaction interrupt {};
    interrupt.sa_handler = interruptOnly;  // no SA_RESTART: a blocked read returns EINTR
    sigaction(SIGUSR1, &interrupt, nullptr);
    signal(SIGPIPE, SIG_IGN);
    static Firmware firmware{};
    if (!loadFirmware(firmwarePath, firmware)) return 1;
    std::vector<std::unique_ptr<GadgetAdapter>> adapters;
    for (const std::string& directory : directories) {
        adapters.push_back(
            std::make_unique<GadgetAdapter>(firmware, static_cast<uint32_t>(adapters.size()), directory));
        if (!adapters.back()->start()) return 1;
    }
    ControlServer server(firmware, adapters);
    if (!server.listenAt(socketPath)) {
        std::fprintf(stderr, "gadget: cannot listen at %s: %s\n", socketPath.c_str(), std::strerror(errno));
        return 1;
    }
    std::printf("gadget: %zu adapters ready, control at %s\n", adapters.size(), socketPath.c_str());
    std::fflush(stdout);
    server.serve();
}

}  // namespace

}  // namespace velmora::gadget

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "serve" && argc >= 5)
        return velmora::gadget::serve(argv[2], argv[3], std::vector<std::string>(argv + 4, argv + argc));
    if (mode == "request" && argc >= 4) {
        std::string request;
        for (int k = 3; k < argc; ++k) request += (k > 3 ? " " : "") + std::string(argv[k]);
        const std::string answer = velmora::gadget::controlRequest(argv[2], request);
        std::printf("%s\n", answer.c_str());
        return answer.rfind("ok", 0) == 0 ? 0 : 1;
    }
    std::fprintf(stderr,
                 "usage: velmora_adapter_gadget serve FIRMWARE SOCKET FFS_DIR...\n"
                 "       velmora_adapter_gadget request SOCKET WORD...\n");
    return 2;
}
