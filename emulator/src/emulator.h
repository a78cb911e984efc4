// SPDX-License-Identifier: MIT
// The emulated world: sixteen adapter slots, the simulated CAN buses their
// channels sit on, the traffic generators and the clock.
//
// The simulation is lazy: every driver call and control call first runs the
// buses up to the clock's present, event by event in time order, so nothing
// needs a thread of its own and virtual time is exact. One mutex guards it
// all; every method below expects the caller to hold it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "bit_timing.h"
#include "call_log.h"
#include "can_frame.h"
#include "host_time_model.h"
#include "ring.h"
#include "velmora_emulator.h"
#include "wire_format.h"

namespace vemu {

constexpr unsigned kAdapterCount = VEMU_MAX_ADAPTERS;
constexpr unsigned kChannelCount = VEMU_CHANNELS;

// Steady wall-clock nanoseconds since a restart, or a virtual clock.
class Clock {
public:
    using Steady = std::chrono::steady_clock;

    uint64_t nowNs() const;
    bool isVirtual() const { return virtual_; }
    void setVirtual(bool enabled);
    void setVirtualNs(uint64_t ns) { virtualNs_ = ns; }
    void restart(bool virtualTime);
    Steady::time_point wallTimeOf(uint64_t ns) const { return origin_ + std::chrono::nanoseconds(ns); }

private:
    bool virtual_ = false;
    uint64_t virtualNs_ = 0;
    Steady::time_point origin_ = Steady::now();
};

struct PendingFrame {
    CanFrame frame;
    uint64_t readyNs;
};

struct Channel {
    size_t bus = 0;
    bool hasMode = false;
    bool hasBitrate = false;
    bool initialised = false;
    bool busOff = false;
    bool transmitting = false;  // its frame is on the bus now
    bool overrun = false;       // received frames lost since the last error report
    uint32_t modeParam0 = 0;
    uint32_t modeParam1 = 0;
    uint32_t bitrateParam = 0;
    BitTiming timing;
    uint32_t receiveErrors = 0;
    uint32_t transmitErrors = 0;
    Ring<PendingFrame, VEMU_TX_QUEUE_FRAMES> txQueue;
    VemuChannelCounters counters{};

    bool onBus() const { return hasMode && hasBitrate && !busOff; }
    bool listenOnly() const { return modeParam0 == 2; }
    bool selfReception() const { return modeParam0 == 4; }
    bool singleShot() const { return (modeParam1 & 0x02) != 0; }
    size_t occupancy() const { return txQueue.size() + (transmitting ? 1 : 0); }
};

enum class UploadKind : uint8_t {
    Timed,     // delta and markers are filled in when the record is handed out
    TimeSync,  // a time sync to timeUs
    Raw,       // handed out byte for byte
};

struct UploadEntry {
    uint64_t timeUs;
    UploadRecord record;
    uint8_t channel;
    UploadKind kind;
};

struct Adapter {
    bool attached = false;
    bool plugged = false;
    bool open = false;
    uint32_t exclusive = 0;
    uint32_t bufferedUpload = 0;
    uint32_t bufferedDownload = 0;
    uint8_t identity[VEMU_IDENTITY_SIZE] = {};
    uint8_t presence = 0x03;
    uint32_t firstAnsweredQuery = 1;
    uint32_t queries = 0;
    uint32_t answers = 0;
    uint64_t clockOffsetUs = 0;
    uint32_t failWrites = 0;
    uint32_t failReads = 0;
    uint32_t hangWrites = 0;
    uint32_t hangReads = 0;
    uint32_t overreportReads = 0;
    // Calls waiting now with the world unlocked; they outlive a reset of the
    // slot, so a renewal keeps them and the epochs.
    uint32_t blockedWrites = 0;
    uint32_t hungWrites = 0;
    uint32_t hungReads = 0;
    uint64_t writeEpoch = 0;  // moves on close, write abort, unplug and reset: waiting writes give up
    uint64_t readEpoch = 0;   // moves on close, read abort, unplug and reset: hung reads give up
    uint64_t overreportedReads = 0;
    uint64_t writes = 0;
    uint64_t reads = 0;
    uint64_t malformedPackets = 0;
    uint64_t unknownCommands = 0;
    uint64_t uploadDropped = 0;
    uint64_t timeSyncs = 0;
    Ring<UploadEntry, VEMU_UPLOAD_QUEUE_RECORDS> upload;
    HostTimeModel host;
    Channel channels[kChannelCount];
    CallLog log;
};

struct ChannelRef {
    uint8_t adapter;
    uint8_t channel;
};

struct Generator {
    size_t bus = 0;
    bool active = false;
    uint32_t identifier = 0;
    bool extended = false;
    uint32_t identifierSpan = 1;
    uint8_t dataLength = 0;
    uint8_t pattern[8] = {};
    uint32_t framesPerSecond = 0;
    uint32_t count = 0;
    uint32_t bitTimeNs = 0;
    uint64_t startNs = 0;
    uint64_t sent = 0;

    bool hasFramesLeft() const { return active && (count == 0 || sent < count); }
};

struct Transmission {
    bool active = false;
    bool fromGenerator = false;
    ChannelRef source{};
    size_t generator = 0;
    CanFrame frame;
    uint64_t endNs = 0;
    uint32_t bitTimeNs = 0;
};

struct Bus {
    std::string name;
    std::vector<ChannelRef> members;
    std::vector<size_t> generators;
    uint64_t idleAtNs = 0;
    Transmission current;
};

class Emulator {
public:
    static Emulator& instance();

    std::mutex& mutex() { return mutex_; }

    // Driver entry points; link is the device index.
    bool open(uint32_t link);
    void close(uint32_t link);
    int32_t setFlag(uint32_t call, uint32_t link, uint32_t value);
    int32_t write(std::unique_lock<std::mutex>& lock, uint32_t link, const uint8_t* bytes, uint32_t* length);
    int32_t read(std::unique_lock<std::mutex>& lock, uint32_t link, uint8_t* buffer, uint32_t* length);
    int32_t abort(uint32_t call, uint32_t link);

    // Configuration. reset: back to the state at load with the default
    // configuration and then config applied; false when part was ignored.
    bool reset(std::string_view config);
    bool attach(unsigned adapter, const uint8_t* identity, uint8_t presence);
    bool detach(unsigned adapter);
    Adapter* attached(unsigned adapter);
    bool wire(unsigned adapter, unsigned channel, std::string_view bus);
    uint32_t addGenerator(const Generator& settings, std::string_view bus);
    bool removeGenerator(uint32_t id);
    uint64_t generatorSent(uint32_t id) const;

    // Time.
    void catchUp() { advanceTo(clock_.nowNs()); }
    Clock& clock() { return clock_; }
    void setVirtualTime(bool enabled);
    bool advanceVirtualTime(uint64_t microseconds);
    uint64_t adapterTimeUs(const Adapter& adapter, uint64_t ns) const { return ns / 1000 + adapter.clockOffsetUs; }
    // The adapter's clock reads timeUs now (modulo 2^64).
    void setAdapterTime(Adapter& adapter, uint64_t timeUs) { adapter.clockOffsetUs = timeUs - clock_.nowNs() / 1000; }

    // Faults.
    bool unplug(unsigned adapter);
    bool replug(unsigned adapter);
    bool injectUpload(unsigned adapter, const uint8_t* bytes, uint32_t length);
    bool sendResponse(unsigned adapter, unsigned channel, uint32_t code, const uint8_t* data);
    bool busOff(unsigned adapter, unsigned channel);

    // Inspection.
    Adapter* slot(unsigned adapter) { return adapter < kAdapterCount ? &adapters_[adapter] : nullptr; }
    const std::string& busName(const Channel& channel) const { return buses_[channel.bus].name; }

private:
    Emulator();

    // Link.
    void logCall(Adapter& adapter, uint32_t call, uint32_t argument, int32_t result, uint32_t length = 0,
                 uint32_t packet = VEMU_PACKET_NONE, const uint8_t* bytes = nullptr);
    uint32_t handleCommand(unsigned adapterIndex, const uint8_t* packet, uint32_t length);
    uint32_t handleData(std::unique_lock<std::mutex>& lock, unsigned adapterIndex, const uint8_t* packet,
                        uint32_t length, bool& failed);
    bool waitForRoom(std::unique_lock<std::mutex>& lock, Adapter& adapter, Channel& channel, size_t frames);
    // Blocks until the epoch moves on: a hung driver call ended by an abort.
    void hang(std::unique_lock<std::mutex>& lock, const uint64_t& epoch, uint32_t& hung);
    void renew(Adapter& adapter);
    void answerQuery(unsigned adapterIndex);
    void resetChannel(Channel& channel);
    void powerUp(Adapter& adapter);
    void setDefaultIdentity(unsigned adapter, uint8_t* identity) const;

    // Upload.
    void pushTimed(unsigned adapterIndex, unsigned channel, uint32_t code, uint8_t info, const uint8_t* data,
                   uint64_t ns);
    void pushEntry(Adapter& adapter, const UploadEntry& entry, Channel* receiver);
    void reportBusError(unsigned adapterIndex, int eventChannel, uint64_t ns);
    void reportLostArbitration(ChannelRef ref, uint32_t bitPosition, uint64_t ns);
    void deliverFrame(ChannelRef ref, const CanFrame& frame, uint64_t ns);

    // Buses.
    size_t busIndex(std::string_view name);
    void leaveBus(ChannelRef ref);
    Channel& channelOf(ChannelRef ref) { return adapters_[ref.adapter].channels[ref.channel]; }
    uint64_t nextEventNs(const Bus& bus) const;
    uint64_t nextStartNs(const Bus& bus) const;
    uint64_t generatorReadyNs(const Generator& generator) const;
    CanFrame generatorFrame(const Generator& generator) const;
    void advanceTo(uint64_t ns);
    void startTransmission(Bus& bus, uint64_t startNs);
    void finishTransmission(Bus& bus);
    bool contends(const Channel& channel) const {
        return channel.onBus() && !channel.listenOnly() && !channel.txQueue.empty();
    }

    std::mutex mutex_;
    std::condition_variable waitersWake_;  // blocked and hung calls look at their epochs
    Clock clock_;
    Adapter adapters_[kAdapterCount];
    std::vector<Bus> buses_;
    std::vector<Generator> generators_;
    bool virtualTimeChosen_ = false;
};

}  // namespace vemu
