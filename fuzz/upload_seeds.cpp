// SPDX-License-Identifier: MIT
// Writes the seed inputs of the upload fuzzer (layout: targets/upload_input.h)
// from record streams that the emulator really uploads: identity answers,
// time syncs, frames of both channels in each timestamp mode, bus errors and
// detail reports, full 4096-byte reads, and invalid records mixed in.
//
// usage: velmora_upload_seeds <directory>   (the committed seeds: fuzz/corpus/upload)
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ch375_driver_abi.h"
#include "upload_input.h"
#include "velmora_emulator.h"

namespace {

namespace input = velmora::fuzz::upload_input;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t CMD_QUERY_INFO = 0x40000086;
constexpr uint32_t CMD_SET_MODE = 0x4000000C;
constexpr uint32_t CMD_SET_BITRATE = 0x40000001;
constexpr uint32_t RSP_ERROR_DETAIL = 0x40001009;
constexpr uint32_t RSP_LOST_DETAIL = 0x4000100A;
constexpr uint32_t kBitrateCode1M = 0;
constexpr uint32_t kOneMegabit = 1000000;

void putLe(Bytes& bytes, uint64_t value, size_t width) {
    for (size_t k = 0; k < width; ++k) bytes.push_back(static_cast<uint8_t>(value >> (8 * k)));
}

bool sendCommand(uint32_t channel, uint32_t code, uint32_t param0, uint32_t param1) {
    Bytes packet{static_cast<uint8_t>(channel == 1 ? 0x91 : 0x81)};
    putLe(packet, code, 4);
    packet.push_back(8);
    putLe(packet, param0, 4);
    putLe(packet, param1, 4);
    uint32_t length = static_cast<uint32_t>(packet.size());
    return CH375WriteData(0, packet.data(), &length) == 1;
}

// An upload record as given, for the invalid ones the emulator is told to inject.
Bytes record(uint32_t code, uint8_t info, uint8_t byte13, uint8_t byte14, uint8_t byte15) {
    Bytes bytes;
    putLe(bytes, code, 4);
    bytes.push_back(info);
    for (uint8_t k = 0; k < 8; ++k) bytes.push_back(static_cast<uint8_t>(0xD0 + k));
    bytes.insert(bytes.end(), {byte13, byte14, byte15});
    return bytes;
}

struct ChannelSetup {
    uint8_t filterFlag = 0;
    uint32_t code = 0;
    uint32_t mask = 0xFFFFFFFF;
    uint16_t writeIndex = 0;
    uint16_t readIndex = 0;
    uint32_t frameCounter = 0;
};

class Seed {
public:
    Seed(const uint8_t (&identity)[16], uint64_t base, const ChannelSetup& channel0, const ChannelSetup& channel1) {
        bytes_.assign(identity, identity + 16);
        putLe(bytes_, base, 8);
        bytes_.push_back(0);  // device index
        for (const ChannelSetup* channel : {&channel0, &channel1}) {
            bytes_.push_back(channel->filterFlag);
            putLe(bytes_, channel->code, 4);
            putLe(bytes_, channel->mask, 4);
            putLe(bytes_, channel->writeIndex, 2);
            putLe(bytes_, channel->readIndex, 2);
            putLe(bytes_, channel->frameCounter, 4);
        }
    }

    // One read of the emulator's upload, as the driver answered it.
    void read() {
        uint8_t buffer[input::kDriverBufferSize];
        uint32_t length = sizeof buffer;
        if (CH375ReadData(0, buffer, &length) != 1) length = 0;
        putLe(bytes_, length, 2);
        bytes_.insert(bytes_.end(), buffer, buffer + length);
    }
    // A read that the driver fails, or one whose length it overstates.
    void failedRead() { putLe(bytes_, input::kReadFailsBit, 2); }
    void overstatedRead(uint16_t reported) {
        uint8_t buffer[input::kDriverBufferSize];
        uint32_t length = sizeof buffer;
        if (CH375ReadData(0, buffer, &length) != 1) length = 0;
        putLe(bytes_, reported & input::kReportedLengthMask, 2);
        bytes_.insert(bytes_.end(), buffer, buffer + length);
    }

    // A read whose driver writes what it has but reports another length.
    void misreportedRead(uint16_t reported) {
        uint8_t buffer[input::kDriverBufferSize];
        uint32_t length = sizeof buffer;
        if (CH375ReadData(0, buffer, &length) != 1) length = 0;
        putLe(bytes_, input::kWrittenCountBit | (reported & input::kReportedLengthMask), 2);
        putLe(bytes_, length, 2);
        bytes_.insert(bytes_.end(), buffer, buffer + length);
    }
    // A read of the next adapter that writes nothing and claims a length.
    void emptyReadOfTheNextAdapter(uint16_t reported) {
        putLe(bytes_, input::kNextAdapterBit | input::kWrittenCountBit | (reported & input::kReportedLengthMask), 2);
        putLe(bytes_, 0, 2);
    }

    bool save(const std::string& path) const {
        FILE* file = std::fopen(path.c_str(), "wb");
        if (file == nullptr) return false;
        const bool written = std::fwrite(bytes_.data(), 1, bytes_.size(), file) == bytes_.size();
        return std::fclose(file) == 0 && written;
    }

private:
    Bytes bytes_;
};

// A fresh emulated adapter 0 in the given timestamp mode, its link open, its
// identity asked for and both channels on the bus at 1 Mbit/s.
bool openAdapter(uint8_t modeByte, uint64_t adapterTimeUs, uint8_t (&identity)[16]) {
    VemuAdapterState state{};
    if (vemu_reset("clock=virtual") != 1 || vemu_adapter_state(0, &state) != 1) return false;
    std::memcpy(identity, state.identity, sizeof identity);
    identity[6] = modeByte;
    return vemu_attach(0, identity, 0x03) == 1 && vemu_set_adapter_time_us(0, adapterTimeUs) == 1 &&
           CH375OpenDevice(0) != CH375_INVALID_HANDLE && sendCommand(0, CMD_QUERY_INFO, 0, 0) &&
           sendCommand(0, CMD_SET_MODE, 0, 0x21) && sendCommand(0, CMD_SET_BITRATE, kBitrateCode1M, 0) &&
           sendCommand(1, CMD_SET_MODE, 0, 0x21) && sendCommand(1, CMD_SET_BITRATE, kBitrateCode1M, 0);
}

bool frames(uint32_t identifier, uint32_t extended, uint32_t count) {
    const uint8_t pattern[8] = {0, 0, 0, 0, 0x55, 0xAA, 0x0F, 0xF0};
    return vemu_add_generator("a0", identifier, extended, 4, 8, pattern, 0, count, kOneMegabit) != 0;
}

bool writeSeeds(const std::string& directory) {
    struct ModeSeed {
        const char* name;
        uint8_t modeByte;
        uint64_t adapterTimeUs;
    };
    // Adapter clocks just before an hour and a 32-bit wrap, so that syncs and
    // timestamps cross those edges.
    const ModeSeed modes[] = {
        {"accumulate", '6', 1'000'000},
        {"offset", '5', 3'599'999'000ull},
        {"seconds", 'x', 0xFFFFFFFFull - 3'000},
    };
    const uint8_t freshIdentity[16] = {};
    for (const ModeSeed& mode : modes) {
        uint8_t identity[16];
        if (!openAdapter(mode.modeByte, mode.adapterTimeUs, identity)) return false;
        // The library learns the identity from the stream, as after an open.
        Seed seed(freshIdentity, 0, ChannelSetup{}, ChannelSetup{});
        seed.read();
        if (!frames(0x123, 0, 40)) return false;
        vemu_advance_time_us(2'000);
        seed.read();
        const uint8_t detail[8] = {0x5A};
        vemu_send_response(0, 1, RSP_ERROR_DETAIL, detail);
        vemu_send_response(0, 0, RSP_LOST_DETAIL, detail);
        vemu_bus_off(0, 1);
        vemu_advance_time_us(1'000);
        seed.read();
        // A quiet gap longer than a record's delta can carry.
        vemu_advance_time_us(3'000'000);
        if (!frames(0x1ABCDE0, 1, 10)) return false;
        vemu_advance_time_us(2'000);
        seed.read();
        if (!seed.save(directory + "/" + mode.name)) return false;
    }

    // A full read of 256 records into rings close to full, one channel
    // filtered to identifier 0x123 alone.
    {
        uint8_t identity[16];
        if (!openAdapter('6', 0, identity)) return false;
        ChannelSetup nearlyFull{0, 0, 0xFFFFFFFF, 2040, 2045, 0xFFFFF0};
        ChannelSetup filtered{1, 0x123u << 21, 0, 7, 7, 0};
        Seed seed(identity, 123'456'789, nearlyFull, filtered);
        seed.read();
        if (!frames(0x122, 0, 300)) return false;
        vemu_advance_time_us(60'000);
        seed.read();
        seed.read();
        if (!seed.save(directory + "/full-read")) return false;
    }

    // Invalid records between valid frames, a failed read, a length above 4096.
    {
        uint8_t identity[16];
        if (!openAdapter('5', 500, identity)) return false;
        Seed seed(identity, 0, ChannelSetup{}, ChannelSetup{});
        seed.read();
        const Bytes invalid[] = {
            record(0x111, 8, 0x01, 0x80, 0x05),     // valid marker missing
            record(0x222, 8, 0x81, 0x80, 0x85),     // both channel markers
            record(0x333, 8, 0x01, 0x00, 0x85),     // no channel marker
            record(0x444, 0x88, 0x01, 0x80, 0x85),  // invalid info byte
        };
        for (const Bytes& bad : invalid) {
            if (!frames(0x100, 0, 3)) return false;
            vemu_advance_time_us(1'000);
            vemu_inject_upload(0, bad.data(), static_cast<uint32_t>(bad.size()));
        }
        seed.read();
        seed.failedRead();
        if (!frames(0x200, 0, 5)) return false;
        vemu_advance_time_us(1'000);
        seed.overstatedRead(5000);
        if (!seed.save(directory + "/invalid-mixed")) return false;
    }
    // Reads that report less than they wrote, then reads of the same or the
    // next adapter that report more than they wrote.
    {
        uint8_t identity[16];
        if (!openAdapter('5', 500, identity)) return false;
        Seed seed(identity, 0, ChannelSetup{}, ChannelSetup{});
        seed.read();
        if (!frames(0x300, 0, 6)) return false;
        vemu_advance_time_us(1'000);
        seed.misreportedRead(2 * 16);
        seed.emptyReadOfTheNextAdapter(12 * 16);
        seed.misreportedRead(12 * 16);
        if (!seed.save(directory + "/misreported")) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
        return 2;
    }
    if (!writeSeeds(argv[1])) {
        std::fprintf(stderr, "%s: could not write the seeds to %s\n", argv[0], argv[1]);
        return 1;
    }
    return 0;
}
