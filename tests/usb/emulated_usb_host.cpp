// SPDX-License-Identifier: MIT
// The device side of the emulated-USB test tier: a process that builds a
// umockdev testbed with N adapters on USB, answers the usbdevfs requests of
// libusb in the child it runs (under umockdev's preload library), and plays
// each adapter with the emulator's adapter model, loaded by path here so
// that it never meets the driver under test, which has the same name.
// Bulk-out URBs go into the emulator's CH375WriteData, its CH375ReadData
// fills bulk-in URBs one packet at a time. A control socket lets the tests
// unplug and replug adapters, inject USB faults and configure the emulator.
// A program's claim shows in sysfs as on Linux: the interface is bound to
// the usbfs driver until its release.
//
// usage: velmora_emulated_usb_host [--adapters N] [--world TEXT]
//                                  [--kernel-driver] [--no-interrupt-endpoint N]
//                                  -- COMMAND [ARGS...]
#include <dlfcn.h>
#include <errno.h>
#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The bulk packet size of both endpoints. serveIn() also relies on it to tell a full packet from a
// short one, and a short packet ends a bulk-in transfer.
constexpr uint32_t kPacket = 64;

// The emulator, by the entry points this process uses.
struct EmulatorLibrary {
    void* (*open)(uint32_t);
    void (*close)(uint32_t);
    int32_t (*write)(uint32_t, void*, uint32_t*);
    int32_t (*read)(uint32_t, void*, uint32_t*);
    int32_t (*abortWrite)(uint32_t);
    int32_t (*reset)(const char*);
    int32_t (*configure)(const char*);
    int32_t (*unplug)(uint32_t);
    int32_t (*replug)(uint32_t);
};
EmulatorLibrary emulator;

// Function is deduced from the field passed in, so each symbol takes the signature declared in
// EmulatorLibrary. A missing symbol ends the process here, so later calls through `emulator` need
// no null check.
template <typename Function>
void bind(void* library, const char* name, Function& function) {
    function = reinterpret_cast<Function>(dlsym(library, name));
    if (!function) {
        std::fprintf(stderr, "emulated USB host: the emulator lacks %s\n", name);
        std::exit(70);
    }
}

// One submitted URB. It holds a reference on the ioctl data from submission until dropUrb().
// Whenever `lock` is free it sits in just one place: pendingIn, pendingOut, completed or
// Adapter::writing.
struct Urb {
    UMockdevIoctlData* data;  // the usbdevfs_urb, its buffer resolved as a child
    UMockdevIoctlClient* client;
    bool discarded = false;
    usbdevfs_urb* urb() const { return reinterpret_cast<usbdevfs_urb*>(data->data); }
    // Bit 7 of an endpoint address is the direction: 0x82 & 0x80 is nonzero, so bulk-in; 0x02 &
    // 0x80 is zero, so bulk-out.
    bool in() const { return urb()->endpoint & 0x80; }
};

// Faults a test asks for, each for the next N URBs of its kind.
struct Faults {
    uint32_t stallIn = 0, stallOut = 0, babbleIn = 0, zeroLengthIn = 0;
    // Each entry answers one URB. Bytes beyond the URB's buffer are dropped, not carried over to
    // the next one.
    std::deque<std::vector<uint8_t>> injectedIn;  // raw packets before the emulator's
    // Unlike the counted faults, this stays in force until another command changes it or a replug
    // resets all faults.
    uint32_t slowUs = 0;                          // delay before each URB is served
    // Held URBs stay in pendingOut, where a discard or an unplug still finds them.
    bool holdOut = false;                         // bulk-out URBs wait until discarded
    bool discardRace = false;                     // the next discard comes just too late
};

// Running totals for the `state` command. Neither `reset` nor `replug` clears them, so the effect
// of one step is the difference between two replies. A discard counts even when it is answered
// with EINVAL, a submission only once it is accepted.
struct Counters {
    uint32_t submitted = 0, discards = 0, claims = 0, releases = 0, clearHalts = 0, detaches = 0, attaches = 0;
};

struct Adapter {
    uint32_t index;
    uint8_t bus, port;
    uint32_t address;
    bool interruptEndpoint = true;
    std::string sysPath, devNode;
    UMockdevIoctlBase* handler = nullptr;
    bool present = true;
    uint32_t generation = 0;  // moved on by each replug: old device nodes are gone
    bool kernelDriver = false;
    // The client that holds interface 0, or null. Bulk URBs are accepted from this client alone.
    UMockdevIoctlClient* claimant = nullptr;
    std::deque<Urb*> pendingIn, pendingOut, completed;
    Urb* writing = nullptr;  // the bulk-out URB inside the emulator's write
    Faults faults;
    Counters counters;
};

// Guards the adapters' queues, claims, faults and counters, which ioctl handlers, pumps and
// control threads share. It is released around the emulator's write, which may block, but held
// across its read.
std::mutex lock;
// One condition serves the pumps of all adapters, hence notify_all(): waking a single thread could
// pick a pump that has nothing to do.
std::condition_variable work;
// Sized once in main() before any thread or node exists. Pumps and Nodes keep references to the
// elements, so a later resize would leave them dangling.
std::vector<Adapter> adapters;
// Atomic because the loop conditions of the pumps and of serveControl() read it without the lock.
std::atomic<bool> finished{false};
UMockdevTestbed* testbed;
GMainContext* mainContext;

// ---- sysfs of a claim (under lock): the interface's driver link

std::string testbedFile(const std::string& path) { return umockdev_testbed_get_root_dir(testbed) + path; }

// For the device path .../usb1/1-3 this gives .../usb1/1-3/1-3:1.0 below the testbed's root. It
// needs sysPath, which attachDevice() sets.
std::string interfaceDirectory(const Adapter& adapter) {
    const std::string name = adapter.sysPath.substr(adapter.sysPath.rfind('/') + 1);
    return testbedFile(adapter.sysPath + "/" + name + ":1.0");
}

void showClaim(const Adapter& adapter, bool claimed) {
    const std::string link = interfaceDirectory(adapter) + "/driver";
    // Removing the link first serves both cases: a release ends here, and a repeated claim does
    // not fail because the link already exists. A missing link is no error.
    unlink(link.c_str());
    // The link is relative, so it resolves inside the testbed: six levels up from
    // /sys/devices/pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.0 is /sys.
    if (claimed && symlink("../../../../../../bus/usb/drivers/usbfs", link.c_str()) != 0)
        std::perror("emulated USB host: the claim's driver link");
}

// ---- URB completion (under lock)

void finish(Adapter& adapter, Urb* urb, int status, uint32_t actual) {
    // Results go into the usbdevfs_urb itself, with the status as a negative errno as the kernel
    // reports it. The URB then waits in `completed` until its client reaps it; taking it out of
    // its pending queue is the caller's part.
    urb->urb()->status = status;
    urb->urb()->actual_length = int(actual);
    adapter.completed.push_back(urb);
}

void dropUrb(Urb* urb) {
    umockdev_ioctl_data_unref(urb->data);
    delete urb;
}

// A null client matches every URB. The one in Adapter::writing is not touched, because serveOut()
// is still using it and will finish it itself.
void dropClientUrbs(Adapter& adapter, UMockdevIoctlClient* client) {
    for (std::deque<Urb*>* queue : {&adapter.pendingIn, &adapter.pendingOut, &adapter.completed}) {
        for (auto it = queue->begin(); it != queue->end();) {
            if (client && (*it)->client != client) {
                ++it;
                continue;
            }
            dropUrb(*it);
            it = queue->erase(it);
        }
    }
}

// ---- the adapters' pumps

void serveIn(Adapter& adapter) {
    while (!finished) {
        std::unique_lock<std::mutex> guard(lock);
        // The wait can time out with the predicate still false, so both conditions are checked
        // again below.
        work.wait_for(guard, std::chrono::microseconds(250),
                      [&] { return finished || (!adapter.pendingIn.empty() && adapter.present); });
        if (finished) return;
        if (adapter.pendingIn.empty() || !adapter.present) continue;
        if (adapter.faults.slowUs) {
            const uint32_t delay = adapter.faults.slowUs;
            // Sleeping without the lock lets ioctls and commands go on. The URB may be discarded
            // or the adapter unplugged meanwhile, so the state is checked again and the front of
            // the queue is read only afterwards.
            guard.unlock();
            std::this_thread::sleep_for(std::chrono::microseconds(delay));
            guard.lock();
            if (adapter.pendingIn.empty() || !adapter.present) continue;
        }
        Urb* urb = adapter.pendingIn.front();
        uint8_t* buffer = static_cast<uint8_t*>(urb->urb()->buffer);
        const uint32_t length = uint32_t(urb->urb()->buffer_length);
        Faults& faults = adapter.faults;
        // The order of these branches is the priority of the faults. With one stall and one
        // zero-length fault set, the first URB ends with -EPIPE and the second succeeds with 0
        // bytes.
        if (faults.stallIn) {
            --faults.stallIn;
            adapter.pendingIn.pop_front();
            finish(adapter, urb, -EPIPE, 0);
        } else if (faults.babbleIn) {
            --faults.babbleIn;
            adapter.pendingIn.pop_front();
            finish(adapter, urb, -EOVERFLOW, length);
        } else if (faults.zeroLengthIn) {
            --faults.zeroLengthIn;
            adapter.pendingIn.pop_front();
            finish(adapter, urb, 0, 0);
        } else if (!faults.injectedIn.empty()) {
            const std::vector<uint8_t> packet = faults.injectedIn.front();
            faults.injectedIn.pop_front();
            // An injected packet of 80 bytes for a 64-byte buffer delivers 64; the other 16 are
            // lost.
            const uint32_t size = std::min<uint32_t>(length, uint32_t(packet.size()));
            std::memcpy(buffer, packet.data(), size);
            adapter.pendingIn.pop_front();
            finish(adapter, urb, 0, size);
        } else {
            // Packets until a short one or the URB is full; none yet: the
            // device has nothing to say and the URB waits.
            uint32_t filled = 0;
            // The lock stays held while the emulator fills the buffer, so the URB cannot be
            // discarded or freed under it. Packets of 64, 64 and 10 bytes complete one URB with
            // 138; a lone 64-byte packet with nothing behind it completes with 64.
            for (;;) {
                // chunk carries the room in and the packet's size out. Near the end of the buffer
                // the room shrinks: a 100-byte URB asks for 64, then 36.
                uint32_t chunk = std::min(kPacket, length - filled);
                if (chunk == 0 || emulator.read(adapter.index, buffer + filled, &chunk) == 0) break;
                filled += chunk;
                if (chunk < kPacket) break;
            }
            // Nothing was read, so the URB keeps its place at the front of pendingIn, where a
            // discard can still find it.
            if (filled == 0) continue;
            adapter.pendingIn.pop_front();
            finish(adapter, urb, 0, filled);
        }
    }
}

void serveOut(Adapter& adapter) {
    while (!finished) {
        std::unique_lock<std::mutex> guard(lock);
        // This wait has no time-out, so whatever makes the predicate true must notify `work`: a
        // submission does, and so does the command that lifts hold-out.
        work.wait(guard, [&] {
            return finished || (!adapter.pendingOut.empty() && adapter.present && !adapter.faults.holdOut);
        });
        if (finished) return;
        if (adapter.faults.slowUs) {
            const uint32_t delay = adapter.faults.slowUs;
            guard.unlock();
            std::this_thread::sleep_for(std::chrono::microseconds(delay));
            guard.lock();
            // During the sleep the URB may have been discarded, the adapter unplugged or hold-out
            // switched on, so all three conditions are tested again.
            if (adapter.pendingOut.empty() || !adapter.present || adapter.faults.holdOut) continue;
        }
        Urb* urb = adapter.pendingOut.front();
        adapter.pendingOut.pop_front();
        if (adapter.faults.stallOut) {
            // A stalled URB is finished without the emulator seeing any of its bytes.
            --adapter.faults.stallOut;
            finish(adapter, urb, -EPIPE, 0);
            continue;
        }
        // Set before the lock is released: the URB is in no queue now, and this pointer is how a
        // discard or an unplug finds it and aborts the write.
        adapter.writing = urb;
        uint32_t length = uint32_t(urb->urb()->buffer_length);
        // The write works on a copy taken under the lock, so it does not touch the URB's buffer
        // while the lock is released.
        std::vector<uint8_t> bytes(static_cast<uint8_t*>(urb->urb()->buffer),
                                   static_cast<uint8_t*>(urb->urb()->buffer) + length);
        guard.unlock();
        // The emulator's write may wait for room in the adapter's queue.
        const int32_t written = emulator.write(adapter.index, bytes.data(), &length);
        guard.lock();
        adapter.writing = nullptr;
        // An unplug outranks a discard, and a discard outranks the write's own result: an URB
        // discarded during its write ends with -ENOENT even if the emulator took the bytes.
        if (!adapter.present) {
            finish(adapter, urb, -ENODEV, 0);
        } else if (urb->discarded) {
            finish(adapter, urb, -ENOENT, 0);
        } else {
            finish(adapter, urb, written ? 0 : -EPROTO, written ? length : 0);
        }
    }
}

// ---- usbdevfs

void complete(UMockdevIoctlClient* client, long result, int error) {
    umockdev_ioctl_client_complete(client, result, error);
}

// Returns this client's oldest completed URB, so URBs are reaped in completion order, or null if
// there is none. The caller takes ownership and must call dropUrb().
Urb* takeCompleted(Adapter& adapter, UMockdevIoctlClient* client) {
    for (auto it = adapter.completed.begin(); it != adapter.completed.end(); ++it) {
        if ((*it)->client != client) continue;
        Urb* urb = *it;
        adapter.completed.erase(it);
        return urb;
    }
    return nullptr;
}

// Only unlinks the URB and does not free it. False means that the URB was not in this queue, which
// lets a discard try both queues in turn.
bool removeUrb(std::deque<Urb*>& queue, Urb* urb) {
    auto it = std::find(queue.begin(), queue.end(), urb);
    if (it == queue.end()) return false;
    queue.erase(it);
    return true;
}

// A client names an URB by its address in the client's own memory. Two processes may use the same
// address, so the client is compared too. Completed URBs are not searched: for a discard they are
// already too late.
Urb* findUrb(Adapter& adapter, UMockdevIoctlClient* client, gulong address) {
    for (std::deque<Urb*>* queue : {&adapter.pendingIn, &adapter.pendingOut}) {
        for (Urb* urb : *queue) {
            if (urb->client == client && urb->data->client_addr == address) return urb;
        }
    }
    if (adapter.writing && adapter.writing->client == client && adapter.writing->data->client_addr == address)
        return adapter.writing;
    return nullptr;
}

// One device node: the adapter it was made for, in which plug-in.
struct Node {
    Adapter* adapter;
    // Copied from the adapter at plug-in. A file opened on the node of generation 0 gets ENODEV
    // after a replug has moved the adapter to 1, although the adapter is present again.
    uint32_t generation;
};

// Answers one usbdevfs request under the lock. Each path completes the client exactly once and
// returns TRUE to mark the request as handled. Submissions are only queued here; the pumps do the
// transfers and a later reap collects the results.
gboolean handleIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    const Node& node = *static_cast<const Node*>(user);
    Adapter& adapter = *node.adapter;
    const gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    std::lock_guard<std::mutex> guard(lock);
    // Both reap requests are answered at once: with nothing completed, the blocking form gets
    // EAGAIN as well.
    const bool reap = request == USBDEVFS_REAPURBNDELAY || request == USBDEVFS_REAPURB;
    if (reap) {
        // Reaping comes before the presence check, so that a client can still collect the URBs an
        // unplug gave back. ENODEV follows once none are left.
        if (Urb* urb = takeCompleted(adapter, client)) {
            UMockdevIoctlData* pointer = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
            umockdev_ioctl_data_set_ptr(pointer, 0, urb->data);
            complete(client, 0, 0);
            // Dropped after the reply, because the answer refers to the URB's data.
            dropUrb(urb);
            return TRUE;
        }
        complete(client, -1, adapter.present && node.generation == adapter.generation ? EAGAIN : ENODEV);
        return TRUE;
    }
    if (!adapter.present || node.generation != adapter.generation) {
        complete(client, -1, ENODEV);
        return TRUE;
    }
    switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
        // The reap branch above keeps the promise of reaping after a disconnect, and the pumps
        // take URBs longer than one packet.
        UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, sizeof(uint32_t), nullptr);
        *reinterpret_cast<uint32_t*>(data->data) =
            USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
        complete(client, 0, 0);
        return TRUE;
    }
    case USBDEVFS_GETDRIVER: {
        UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_getdriver), nullptr);
        auto* driver = reinterpret_cast<usbdevfs_getdriver*>(data->data);
        // ENODATA is how usbfs says that no driver is bound, and libusb reads it as an inactive
        // kernel driver.
        if (!adapter.kernelDriver) {
            complete(client, -1, ENODATA);
            return TRUE;
        }
        std::snprintf(driver->driver, sizeof driver->driver, "velmora_test_kernel_driver");
        complete(client, 0, 0);
        return TRUE;
    }
    case USBDEVFS_IOCTL: {
        UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_ioctl), nullptr);
        const auto* command = reinterpret_cast<usbdevfs_ioctl*>(data->data);
        // USBDEVFS_IOCTL wraps a request to the interface's driver; here that is detach or attach.
        // A second detach in a row gets ENODATA and is not counted.
        if (command->ioctl_code == int(USBDEVFS_DISCONNECT)) {
            if (!adapter.kernelDriver) {
                complete(client, -1, ENODATA);
                return TRUE;
            }
            adapter.kernelDriver = false;
            ++adapter.counters.detaches;
        } else if (command->ioctl_code == int(USBDEVFS_CONNECT)) {
            adapter.kernelDriver = true;
            ++adapter.counters.attaches;
        } else {
            complete(client, -1, ENOTTY);
            return TRUE;
        }
        complete(client, 0, 0);
        return TRUE;
    }
    case USBDEVFS_CLAIMINTERFACE:
        // A bound kernel driver or another client's claim blocks this one. The holder itself may
        // claim again, which succeeds and is counted again.
        if (adapter.kernelDriver || (adapter.claimant && adapter.claimant != client)) {
            complete(client, -1, EBUSY);
            return TRUE;
        }
        adapter.claimant = client;
        showClaim(adapter, true);
        ++adapter.counters.claims;
        complete(client, 0, 0);
        return TRUE;
    case USBDEVFS_RELEASEINTERFACE:
        if (adapter.claimant != client) {
            complete(client, -1, EINVAL);
            return TRUE;
        }
        adapter.claimant = nullptr;
        showClaim(adapter, false);
        ++adapter.counters.releases;
        complete(client, 0, 0);
        return TRUE;
    case USBDEVFS_CLEAR_HALT:
        // Only counted. Stall faults run out by URBs served, so clearing a halt does not shorten
        // them.
        ++adapter.counters.clearHalts;
        complete(client, 0, 0);
        return TRUE;
    // Accepted without effect: even a reset leaves claims, queued URBs and faults as they are.
    case USBDEVFS_RESET:
    case USBDEVFS_RESETEP:
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_SETCONFIGURATION:
        complete(client, 0, 0);
        return TRUE;
    case USBDEVFS_SUBMITURB: {
        UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
        auto* urb = reinterpret_cast<usbdevfs_urb*>(data->data);
        // The type is judged before the claim: a non-bulk URB gets EINVAL from anyone, a bulk one
        // without the claim EPERM. The interrupt endpoint is thus described to the client, but
        // takes no URBs.
        if (urb->type != USBDEVFS_URB_TYPE_BULK || adapter.claimant != client) {
            complete(client, -1, urb->type != USBDEVFS_URB_TYPE_BULK ? EINVAL : EPERM);
            return TRUE;
        }
        // Resolving the buffer makes its pointer usable in this process, which the pumps need. An
        // URB of length 0 has no buffer to resolve.
        if (urb->buffer_length > 0 && !umockdev_ioctl_data_resolve(data, G_STRUCT_OFFSET(usbdevfs_urb, buffer),
                                                                   size_t(urb->buffer_length), nullptr)) {
            complete(client, -1, EFAULT);
            return TRUE;
        }
        // The extra reference keeps the data alive after this ioctl has returned; dropUrb() gives
        // it back.
        Urb* ours = new Urb{umockdev_ioctl_data_ref(data), client};
        (ours->in() ? adapter.pendingIn : adapter.pendingOut).push_back(ours);
        ++adapter.counters.submitted;
        work.notify_all();
        complete(client, 0, 0);
        return TRUE;
    }
    case USBDEVFS_DISCARDURB: {
        ++adapter.counters.discards;
        // For a discard the argument is itself the URB's address in the client, so it is read as a
        // number and not resolved.
        const gulong address = *reinterpret_cast<gulong*>(arg->data);
        Urb* urb = findUrb(adapter, client, address);
        if (!urb) {
            complete(client, -1, EINVAL);  // already completed
            return TRUE;
        }
        if (urb == adapter.writing) {
            // The pump is inside the emulator's write with this URB, so it is only marked here.
            // The abort ends the write, and serveOut() then completes the URB with -ENOENT for a
            // later reap.
            urb->discarded = true;
            emulator.abortWrite(adapter.index);
            complete(client, 0, 0);
            return TRUE;
        }
        // findUrb() found it and it is not being written, so one of the two queues holds it.
        removeUrb(adapter.pendingIn, urb) || removeUrb(adapter.pendingOut, urb);
        if (adapter.faults.discardRace) {
            // It completed on the bus a moment before the discard came.
            adapter.faults.discardRace = false;
            // The client is told EINVAL, as for a finished URB, and then reaps a success: 0 bytes
            // for bulk-in, the full length for bulk-out, though the emulator got none of them.
            finish(adapter, urb, 0, urb->in() ? 0 : uint32_t(urb->urb()->buffer_length));
            complete(client, -1, EINVAL);
            return TRUE;
        }
        finish(adapter, urb, -ENOENT, 0);
        complete(client, 0, 0);
        return TRUE;
    }
    default:
        complete(client, -1, ENOTTY);
        return TRUE;
    }
}

// Cleans up after a client that is gone: its claim ends and its queued and completed URBs are
// freed. The release counter does not move, so `state` still tells an explicit release from this
// one. An URB being written is only marked, since the pump still holds it.
void clientVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    Adapter& adapter = *static_cast<const Node*>(user)->adapter;
    std::lock_guard<std::mutex> guard(lock);
    if (adapter.claimant == client) {
        adapter.claimant = nullptr;
        showClaim(adapter, false);
    }
    if (adapter.writing && adapter.writing->client == client) adapter.writing->discarded = true;
    dropClientUrbs(adapter, client);
}

// ---- sysfs

// A full-speed adapter: vendor-specific interface 0 with bulk in 0x82, bulk
// out 0x02 (64 bytes) and interrupt in 0x81; or a device like it without
// the interrupt endpoint.
constexpr const char* kDescriptors =
    "12011001ff000040484337550001000000010902270001010080320904000003ff00000007058202400000070502024000"
    "000705810308000a";
constexpr const char* kDescriptorsWithoutInterrupt =
    "12011001ff000040484337550001000000010902200001010080320904000002ff00000007058202400000070502024000"
    "00";

void attachDevice(Adapter& adapter) {
    char node[64], path[128];
    // Bus 1, address 2 and port 1 give /dev/bus/usb/001/002 and .../usb1/1-1. The node follows the
    // address and so changes with a replug; the sysfs path follows the port and stays.
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", adapter.bus, adapter.address);
    std::snprintf(path, sizeof path, "/devices/pci0000:00/0000:00:14.0/usb%u/%u-%u", adapter.bus, adapter.bus,
                  adapter.port);
    adapter.devNode = node;
    // Each plug-in gets a node and handler of its own, kept for the run.
    Node* ours = new Node{&adapter, adapter.generation};
    adapter.handler = umockdev_ioctl_base_new();
    g_signal_connect(adapter.handler, "handle-ioctl", G_CALLBACK(handleIoctl), ours);
    g_signal_connect(adapter.handler, "client-vanished", G_CALLBACK(clientVanished), ours);
    GError* error = nullptr;
    // The handler is attached before the device is added, so the node already answers when the
    // device appears in the testbed.
    if (!umockdev_testbed_attach_ioctl(testbed, node, adapter.handler, &error)) {
        std::fprintf(stderr, "emulated USB host: %s\n", error->message);
        std::exit(70);
    }
    char serial[32];
    // Made from the index alone, for example VEMU0003, so an adapter keeps its serial number
    // through a replug.
    std::snprintf(serial, sizeof serial, "VEMU%04u", adapter.index);
    // A device record in umockdev's text format: P is the path, N the node without /dev/, E a
    // uevent property, A a text attribute and H a hexadecimal one. The doubled backslash leaves an
    // escaped newline in the record, since sysfs attributes end with one.
    const std::string description =
        std::string("P: ") + path + "\nN: " + (node + 5) +
        "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DEVNAME=" + node + "\nE: BUSNUM=" + std::to_string(adapter.bus) +
        "\nE: DEVNUM=" + std::to_string(adapter.address) + "\nA: busnum=" + std::to_string(adapter.bus) +
        "\\n\nA: devnum=" + std::to_string(adapter.address) + "\\n\nA: devpath=" + std::to_string(adapter.port) +
        "\\n\nA: idVendor=4348\\n\nA: idProduct=5537\\n\nA: serial=" + serial +
        "\\n\nA: speed=12\\n\nA: bConfigurationValue=1\\n\nH: descriptors=" +
        (adapter.interruptEndpoint ? kDescriptors : kDescriptorsWithoutInterrupt) + "\n";
    if (!umockdev_testbed_add_from_string(testbed, description.c_str(), &error)) {
        std::fprintf(stderr, "emulated USB host: %s\n", error->message);
        std::exit(70);
    }
    // Must be set before interfaceDirectory() is used below.
    adapter.sysPath = std::string("/sys") + path;
    // Its interface, whose driver link shows a claim.
    const std::string bus = testbedFile("/sys/bus/usb/drivers/usbfs");
    g_mkdir_with_parents(bus.c_str(), 0755);
    g_mkdir_with_parents(interfaceDirectory(adapter).c_str(), 0755);
}

// Runs fn on the main context, where the testbed lives, and waits for it.
void onMainContext(const std::function<void()>& fn) {
    // Lives on the caller's stack, which holds because the caller does not return before
    // `finished` is set. Callers release `lock` first; otherwise work on the main context that
    // needs the lock and this wait could block each other.
    struct Call {
        const std::function<void()>* fn = nullptr;
        std::mutex done;
        std::condition_variable signal;
        bool finished = false;
    } call;
    call.fn = &fn;
    g_main_context_invoke(
        mainContext,
        [](gpointer data) -> gboolean {
            Call& c = *static_cast<Call*>(data);
            (*c.fn)();
            // Notifying under the mutex keeps the waiter from returning, and destroying Call,
            // before notify_all() is done.
            std::lock_guard<std::mutex> guard(c.done);
            c.finished = true;
            c.signal.notify_all();
            return G_SOURCE_REMOVE;
        },
        &call);
    std::unique_lock<std::mutex> guard(call.done);
    call.signal.wait(guard, [&] { return call.finished; });
}

// ---- control socket

std::vector<uint8_t> parseHex(const std::string& text) {
    std::vector<uint8_t> bytes;
    // Takes pairs of hex digits and ignores an odd last digit: "0a1" gives the single byte 0x0a.
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back(uint8_t(std::stoul(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Runs one control line and returns its reply without the newline. `world` and `reset` concern the
// whole emulator; the other verbs name an adapter by index. It runs on the connections' threads,
// so adapter state is changed under the lock.
std::string command(const std::string& line) {
    std::istringstream words(line);
    std::string verb;
    words >> verb;
    if (verb == "world") {
        std::string rest;
        std::getline(words, rest);
        return emulator.configure(rest.c_str()) ? "ok" : "error: the emulator refused it";
    }
    if (verb == "reset") {
        // A new world between tests, while no link is open.
        std::string rest;
        std::getline(words, rest);
        // The adapter count is put in front, so a test gives only the rest of the world. Faults
        // and counters on this side are left alone.
        const std::string text = "adapters=" + std::to_string(adapters.size()) + "; " + rest;
        if (!emulator.reset(text.c_str())) return "error: the emulator refused it";
        for (const Adapter& adapter : adapters) emulator.open(adapter.index);
        return "ok";
    }
    uint32_t index = 0;
    if (!(words >> index) || index >= adapters.size()) return "error: no such adapter";
    Adapter& adapter = adapters[index];
    uint32_t count = 1;
    // A missing count leaves the 1 in place: "stall-in 0" stalls one URB on adapter 0, "stall-in 0
    // 3" three. "hold-out 0 0" switches holding off.
    words >> count;
    if (verb == "unplug" || verb == "vanish-at-reap") {
        {
            // Its URBs are given back: killed at once (ENODEV), or reaped
            // after the disconnect as shut down (ESHUTDOWN); every later
            // request fails with ENODEV.
            std::lock_guard<std::mutex> guard(lock);
            // Cleared in the same locked section that empties the queues, so no submission can
            // slip in behind them.
            adapter.present = false;
            const int status = verb == "unplug" ? -ENODEV : -ESHUTDOWN;
            for (std::deque<Urb*>* queue : {&adapter.pendingIn, &adapter.pendingOut}) {
                while (!queue->empty()) {
                    finish(adapter, queue->front(), status, 0);
                    queue->pop_front();
                }
            }
            // The URB being written is not finished here: the abort ends the write, and serveOut()
            // completes it with -ENODEV for both verbs.
            if (adapter.writing) emulator.abortWrite(adapter.index);
            adapter.claimant = nullptr;
            showClaim(adapter, false);
        }
        emulator.close(adapter.index);
        emulator.unplug(adapter.index);
        onMainContext([&] {
            // The event goes out while the device's sysfs entry still exists; the entry is removed
            // after it.
            umockdev_testbed_uevent(testbed, adapter.sysPath.c_str(), "remove");
            umockdev_testbed_remove_device(testbed, adapter.sysPath.c_str());
        });
        return "ok";
    }
    if (verb == "replug") {
        emulator.replug(adapter.index);
        emulator.open(adapter.index);
        {
            std::lock_guard<std::mutex> guard(lock);
            // Null drops the URBs of all clients: results of the former plug-in that nobody reaped
            // do not reach the new one.
            dropClientUrbs(adapter, nullptr);
            adapter.faults = Faults{};
            // Addresses start at 2 to 17 for up to 16 adapters, so steps of 16 never collide:
            // adapter 0 goes from 2 to 18, just past adapter 15 at 17.
            adapter.address += 16;  // the bus gives a replugged device a new address
            adapter.present = true;
            // Must come before attachDevice(), which copies the generation into the new Node.
            ++adapter.generation;
        }
        onMainContext([&] { attachDevice(adapter); });
        return "ok";
    }
    std::lock_guard<std::mutex> guard(lock);
    Faults& faults = adapter.faults;
    if (verb == "stall-in")
        faults.stallIn = count;
    else if (verb == "stall-out")
        faults.stallOut = count;
    else if (verb == "babble-in")
        faults.babbleIn = count;
    else if (verb == "zlp-in")
        faults.zeroLengthIn = count;
    else if (verb == "slow")
        faults.slowUs = count;
    else if (verb == "hold-out")
        faults.holdOut = count != 0;
    else if (verb == "discard-race")
        faults.discardRace = true;
    else if (verb == "inject-in") {
        std::string hex;
        words.clear();
        // The line is parsed afresh because reading `count` above has already eaten into the hex
        // digits: from "inject-in 0 12ab" it would have taken the 12.
        std::istringstream again(line);
        std::string skip;
        again >> skip >> skip >> hex;
        faults.injectedIn.push_back(parseHex(hex));
    } else if (verb == "state") {
        // in_flight covers URBs waiting, the one being written and those completed but not yet
        // reaped, so it falls to 0 only when the client has collected everything.
        const Counters& c = adapter.counters;
        char reply[256];
        std::snprintf(
            reply, sizeof reply,
            "ok present=%d claimed=%d kernel_driver=%d in_flight=%zu submitted=%u discards=%u claims=%u "
            "releases=%u clear_halts=%u detaches=%u attaches=%u",
            adapter.present, adapter.claimant != nullptr, adapter.kernelDriver,
            adapter.pendingIn.size() + adapter.pendingOut.size() + adapter.completed.size() + (adapter.writing ? 1 : 0),
            c.submitted, c.discards, c.claims, c.releases, c.clearHalts, c.detaches, c.attaches);
        return reply;
    } else {
        return "error: unknown command '" + verb + "'";
    }
    // Needed when hold-out is lifted: serveOut() may be waiting on URBs that were queued long
    // before.
    work.notify_all();
    return "ok";
}

void serveControl(int listener) {
    while (!finished) {
        const int connection = accept(listener, nullptr, nullptr);
        if (connection < 0) continue;
        // Each connection has its own thread, so a command that waits for the main context does
        // not hold up the other connections.
        std::thread([connection] {
            std::string pending;
            char buffer[1024];
            for (;;) {
                const ssize_t got = recv(connection, buffer, sizeof buffer, 0);
                if (got <= 0) break;
                pending.append(buffer, size_t(got));
                // A read may bring several lines or part of one. After "state 0\nsta" the first
                // command runs and "sta" waits for its remainder.
                for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
                    const std::string reply = command(pending.substr(0, end)) + "\n";
                    pending.erase(0, end + 1);
                    // MSG_NOSIGNAL turns a closed peer into an error return; SIGPIPE would end the
                    // whole host.
                    if (send(connection, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) break;
                }
            }
            ::close(connection);
        }).detach();
    }
}

}  // namespace

int main(int argc, char** argv) {
    uint32_t count = 1;
    std::string world;
    bool kernelDriver = false;
    std::vector<uint32_t> withoutInterrupt;
    int first = 1;
    for (; first < argc && std::strcmp(argv[first], "--") != 0; ++first) {
        if (!std::strcmp(argv[first], "--adapters") && first + 1 < argc)
            count = uint32_t(std::atoi(argv[++first]));
        else if (!std::strcmp(argv[first], "--world") && first + 1 < argc)
            world = argv[++first];
        else if (!std::strcmp(argv[first], "--kernel-driver"))
            kernelDriver = true;
        else if (!std::strcmp(argv[first], "--no-interrupt-endpoint") && first + 1 < argc)
            withoutInterrupt.push_back(uint32_t(std::atoi(argv[++first])));
    }
    // The first test catches both a missing "--" and a "--" with no command after it. Sixteen is
    // what two buses of eight ports hold.
    if (first + 1 >= argc || count == 0 || count > 16) {
        std::fprintf(stderr,
                     "usage: %s [--adapters N] [--world TEXT] [--kernel-driver] [--no-interrupt-endpoint N] -- "
                     "COMMAND [ARGS...]\n",
                     argv[0]);
        return 64;
    }
    // umockdev sends uevents through libudev, which must see the testbed's
    // sysfs: this process runs under the preload library too.
    if (!getenv("VELMORA_USB_HOST_PRELOAD")) {
        const char* preload = getenv("LD_PRELOAD");
        setenv("VELMORA_USB_HOST_PRELOAD", preload ? preload : "", 1);
        setenv("LD_PRELOAD",
               (std::string("libumockdev-preload.so.0") + (preload ? std::string(":") + preload : "")).c_str(), 1);
        execv("/proc/self/exe", argv);
        std::perror("emulated USB host: exec");
        return 70;
    }
    // The emulator plays the adapters in a world of this process's own.
    setenv("VELMORA_EMULATOR", "", 1);
    // RTLD_LOCAL keeps the emulator's symbols out of the global scope; they are reached through
    // bind() alone.
    void* library = dlopen(VELMORA_EMULATOR_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        std::fprintf(stderr, "emulated USB host: %s\n", dlerror());
        return 70;
    }
    bind(library, "CH375OpenDevice", emulator.open);
    bind(library, "CH375CloseDevice", emulator.close);
    bind(library, "CH375WriteData", emulator.write);
    bind(library, "CH375ReadData", emulator.read);
    bind(library, "CH375AbortWrite", emulator.abortWrite);
    bind(library, "vemu_reset", emulator.reset);
    bind(library, "vemu_configure", emulator.configure);
    bind(library, "vemu_unplug", emulator.unplug);
    bind(library, "vemu_replug", emulator.replug);
    const std::string text = "adapters=" + std::to_string(count) + (world.empty() ? "" : "; " + world);
    if (!emulator.reset(text.c_str())) {
        std::fprintf(stderr, "emulated USB host: the emulator refused '%s'\n", text.c_str());
        return 64;
    }

    testbed = umockdev_testbed_new();
    mainContext = g_main_context_default();
    // Adapters on root ports of two buses, listed out of order: the
    // driver's order (bus, then port) is for it to make.
    adapters.resize(count);
    for (uint32_t index = 0; index < count; ++index) {
        Adapter& adapter = adapters[count - 1 - index];
        adapter.index = count - 1 - index;
        // Eight ports to a bus: index 7 is bus 1 port 8, index 8 is bus 2 port 1 with address 10.
        adapter.bus = uint8_t(1 + adapter.index / 8);
        adapter.port = uint8_t(1 + adapter.index % 8);
        adapter.address = 2 + adapter.index;
        adapter.kernelDriver = kernelDriver;
        adapter.interruptEndpoint =
            std::find(withoutInterrupt.begin(), withoutInterrupt.end(), adapter.index) == withoutInterrupt.end();
        attachDevice(adapter);
        emulator.open(adapter.index);
    }

    // The control socket, named to the child.
    const std::string socketPath = std::string(umockdev_testbed_get_root_dir(testbed)) + "/velmora-usb-host";
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    // This is the socket call: an int does not convert to the void* that the template above takes.
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 8) != 0) {
        std::perror("emulated USB host: control socket");
        return 70;
    }
    // Set before the child is spawned, which inherits it and so learns where to connect.
    setenv("VELMORA_USB_HOST_CONTROL", socketPath.c_str(), 1);
    std::thread(serveControl, listener).detach();
    std::vector<std::thread> pumps;
    for (Adapter& adapter : adapters) {
        // std::ref passes the element itself; std::thread would otherwise copy its argument.
        pumps.emplace_back(serveIn, std::ref(adapter));
        pumps.emplace_back(serveOut, std::ref(adapter));
    }

    const char* preload = getenv("LD_PRELOAD");
    setenv("LD_PRELOAD",
           (std::string("libumockdev-preload.so.0") + (preload ? std::string(":") + preload : "")).c_str(), 1);
    GPid child;
    GError* error = nullptr;
    // The null environment lets the child inherit this one, with the preload library and the
    // control socket's path. The command starts after the "--", and argv's own null ends it.
    if (!g_spawn_async(nullptr, argv + first + 1, nullptr,
                       GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_SEARCH_PATH | G_SPAWN_CHILD_INHERITS_STDIN),
                       nullptr, nullptr, &child, &error)) {
        std::fprintf(stderr, "emulated USB host: %s\n", error->message);
        std::_Exit(70);  // the pumps are running
    }
    GMainLoop* loop = g_main_loop_new(mainContext, FALSE);
    int status = 0;
    struct Exit {
        GMainLoop* loop;
        int* status;
    } exit{loop, &status};
    // A child watch needs G_SPAWN_DO_NOT_REAP_CHILD from above, because it collects the exit
    // status itself.
    g_child_watch_add(
        child,
        [](GPid, gint childStatus, gpointer data) {
            Exit& e = *static_cast<Exit*>(data);
            *e.status = childStatus;
            g_main_loop_quit(e.loop);
        },
        &exit);
    // Besides waiting for the child, this loop runs what onMainContext() queues; unplug and replug
    // commands do not return until it does.
    g_main_loop_run(loop);
    finished = true;
    work.notify_all();
    // Both pumps of each adapter must have ended before the process tears down the globals they
    // use.
    for (std::thread& pump : pumps) pump.join();
    unlink(socketPath.c_str());
    // The shell's convention for a child ended by a signal: SIGKILL, number 9, gives 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}
