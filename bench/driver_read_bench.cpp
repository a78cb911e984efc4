// SPDX-License-Identifier: MIT
// The USB driver's own cost per CH375ReadData with buffered upload, over
// the tests' scripted transfer layer so that no USB stack is in the
// figures: a read of an idle link (transfers in flight, nothing buffered),
// and a read that hands out 4096 buffered bytes, each beside a plain
// memcpy of 4096 bytes measured in the same run. The ring is filled by the
// layer's event thread between timed batches, as completions fill it; its
// filling is not timed. Every read is checked for the bytes it must hand out.
//
//   velmora_driver_read_bench [--smoke]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fake_transfer_layer.h"
#include "figure.h"
#include "usb_driver.h"

namespace {

using namespace velmora::usb;
using velmora::bench::Figure;
using velmora::bench::printFigure;
using velmora::usb::testing::FakeTransferLayer;
using velmora::usb::testing::kBulkIn;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kReadBytes = 4096;
// High-speed packets: eight completions fill one read's worth.
constexpr uint16_t kPacket = 512;
// Reads per timed batch: as many full reads as the ring holds, less one.
constexpr uint32_t kBatch = UploadRing::kCapacity / kReadBytes - 1;

double nanosSince(Clock::time_point start) {
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

class Link {
public:
    Link() {
        layer_.addDevice(1, {1});
        layer_.device(0).description = velmora::usb::testing::adapterDescription(kPacket);
        if (!driver_.open(0) || driver_.setBufferedUpload(0, 1) != 1 || driver_.setExclusive(0, 1) != 1 ||
            !layer_.waitInFlight(kBulkIn, UsbLink::kUploadTransfers))
            fail("the link does not open");
    }

    // Completions that bring `bytes`, handed to the ring by the event thread.
    void fill(const std::vector<uint8_t>& bytes) {
        for (size_t at = 0; at < bytes.size(); at += kPacket) {
            if (!layer_.waitInFlight(kBulkIn, 1)) fail("no transfer in flight");
            layer_.complete(kBulkIn, TransferStatus::Completed,
                            std::vector<uint8_t>(bytes.begin() + long(at), bytes.begin() + long(at + kPacket)));
        }
        layer_.settle();
    }

    int32_t read(uint8_t* buffer, uint32_t* length) { return driver_.read(0, buffer, length); }

    static void fail(const char* what) {
        std::fprintf(stderr, "driver read bench: %s\n", what);
        std::exit(1);
    }

private:
    FakeTransferLayer layer_;
    UsbDriver driver_{layer_};
};

// ns per read of an idle link.
double idleRead(Link& link, uint32_t reads) {
    uint8_t buffer[kReadBytes];
    uint32_t handedOut = 0;
    const Clock::time_point start = Clock::now();
    for (uint32_t i = 0; i < reads; ++i) {
        uint32_t length = sizeof buffer;
        if (link.read(buffer, &length) != 1) Link::fail("an idle read failed");
        handedOut += length;
    }
    const double nanos = nanosSince(start);
    if (handedOut != 0) Link::fail("an idle link handed out bytes");
    return nanos / reads;
}

// ns per read handing out 4096 bytes: batches of full reads, the ring
// filled before each.
double fullRead(Link& link, uint32_t batches) {
    std::vector<uint8_t> stream(size_t(kBatch) * kReadBytes);
    std::vector<uint8_t> out(stream.size());
    double nanos = 0;
    for (uint32_t batch = 0; batch < batches; ++batch) {
        for (size_t i = 0; i < stream.size(); ++i) stream[i] = uint8_t(i * 7 + batch);
        link.fill(stream);
        const Clock::time_point start = Clock::now();
        for (uint32_t k = 0; k < kBatch; ++k) {
            uint32_t length = kReadBytes;
            if (link.read(out.data() + size_t(k) * kReadBytes, &length) != 1 || length != kReadBytes)
                Link::fail("a full read did not hand out 4096 bytes");
        }
        nanos += nanosSince(start);
        if (out != stream) Link::fail("the reads did not hand out what came in");
    }
    return nanos / (double(batches) * kBatch);
}

// ns per plain memcpy of 4096 bytes, in the same batches.
double copyReference(uint32_t batches) {
    std::vector<uint8_t> stream(size_t(kBatch) * kReadBytes);
    std::vector<uint8_t> out(stream.size());
    double nanos = 0;
    for (uint32_t batch = 0; batch < batches; ++batch) {
        for (size_t i = 0; i < stream.size(); ++i) stream[i] = uint8_t(i * 7 + batch);
        const Clock::time_point start = Clock::now();
        for (uint32_t k = 0; k < kBatch; ++k)
            std::memcpy(out.data() + size_t(k) * kReadBytes, stream.data() + size_t(k) * kReadBytes, kReadBytes);
        nanos += nanosSince(start);
        if (out != stream) Link::fail("memcpy did not copy");
    }
    return nanos / (double(batches) * kBatch);
}

}  // namespace

int main(int argc, char** argv) {
    const bool smoke = argc > 1 && std::string(argv[1]) == "--smoke";
    const int rounds = smoke ? 1 : 7;
    const uint32_t idleReads = smoke ? 1000 : 2'000'000;
    const uint32_t batches = smoke ? 4 : 400;
    Link link;
    std::vector<double> idle, full, copy;
    for (int round = 0; round < rounds; ++round) {
        idle.push_back(idleRead(link, idleReads));
        full.push_back(fullRead(link, batches));
        copy.push_back(copyReference(batches));
    }
    const double reference = median(copy);
    const double idleNanos = median(idle), fullNanos = median(full);
    std::printf("idle read %.1f ns, 4096-byte read %.1f ns, memcpy of 4096 B %.1f ns (medians of %d rounds)\n",
                idleNanos, fullNanos, reference, rounds);
    printFigure({"driver-read-idle",
                 "driver CH375ReadData, idle link (8 transfers in flight, nothing buffered): its whole cost", idleNanos,
                 "ns", "memcpy of 4096 B", reference, "<= 0.5 x reference", idleNanos <= 0.5 * reference});
    printFigure({"driver-read-4096",
                 "driver CH375ReadData handing out 4096 buffered bytes: ring copy, reader lock and index atomics; "
                 "the ring filled beforehand by the event thread, not timed",
                 fullNanos, "ns", "memcpy of 4096 B", reference, "<= 2 x reference", fullNanos <= 2 * reference});
    return 0;
}
