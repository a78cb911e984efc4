// SPDX-License-Identifier: MIT
// The host's wall clock, and an adapter's wrapping microsecond clock mapped onto it.
#include "text/host_time.h"

#include <algorithm>
#include <chrono>

namespace velmora::tool {

namespace {

constexpr int64_t kWrapUs = int64_t(1) << 32;

}  // namespace

int64_t hostNowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

uint64_t HostTimeline::extend(uint32_t timestamp, int64_t hostNowUs) {
    if (!started_) return timestamp;
    // The adapter's clock moved on about as far as the host's since the last
    // frame: of the times with these low 32 bits, the one nearest to that.
    // Frames of two channels may come slightly out of order; long silences
    // and wraps alike come out right.
    const int64_t expected = int64_t(lastAdapterUs_) + std::max<int64_t>(hostNowUs - lastHostNowUs_, 0);
    int64_t candidate = (expected & ~(kWrapUs - 1)) | timestamp;
    if (candidate - expected > kWrapUs / 2) candidate -= kWrapUs;
    if (expected - candidate > kWrapUs / 2) candidate += kWrapUs;
    return uint64_t(std::max<int64_t>(candidate, 0));
}

void HostTimeline::start(uint32_t timestamp, int64_t hostNowUs) {
    if (started_) return;
    started_ = true;
    lastAdapterUs_ = timestamp;
    lastHostNowUs_ = hostNowUs;
    offsetUs_ = hostNowUs - int64_t(lastAdapterUs_);
    windowStartUs_ = lastAdapterUs_;
    windowMinimum_[0] = windowMinimum_[1] = offsetUs_;
    lastMappedUs_ = hostNowUs;
}

FrameTime HostTimeline::map(uint32_t timestamp, int64_t hostNowUs) {
    if (!started_) {
        start(timestamp, hostNowUs);
        return {lastAdapterUs_, lastMappedUs_};
    }
    const uint64_t adapterUs = extend(timestamp, hostNowUs);
    // The frame arrived before it was taken: host now minus adapter time is
    // the offset plus a delay, the smallest of which tells the offset best.
    const int64_t delayed = hostNowUs - int64_t(adapterUs);
    if (adapterUs >= lastAdapterUs_ + kWindowUs) {
        // After a silence the delays of old say nothing about the drift since.
        windowMinimum_[0] = windowMinimum_[1] = delayed;
        windowStartUs_ = adapterUs;
    } else if (adapterUs >= windowStartUs_ + kWindowUs) {
        windowMinimum_[1] = windowMinimum_[0];
        windowMinimum_[0] = delayed;
        windowStartUs_ = adapterUs;
    } else {
        windowMinimum_[0] = std::min(windowMinimum_[0], delayed);
    }
    const int64_t target = std::min(windowMinimum_[0], windowMinimum_[1]);
    const bool forward = adapterUs > lastAdapterUs_;
    if (forward) {
        const int64_t slew = int64_t(adapterUs - lastAdapterUs_) * kSlewPartsPerMillion / 1'000'000;
        if (target > offsetUs_) {
            // The adapter runs slow: times stretch by at most the slew.
            offsetUs_ += std::min(target - offsetUs_, slew);
        } else if (target < offsetUs_) {
            // The adapter runs fast (or the first delay was long): times may
            // close up to the last one given out, never go before it.
            const int64_t room = std::max<int64_t>(int64_t(adapterUs) + offsetUs_ - lastMappedUs_, 0);
            offsetUs_ -= std::min(offsetUs_ - target, std::max(slew, room));
        }
        lastAdapterUs_ = adapterUs;
        lastHostNowUs_ = hostNowUs;
    }
    int64_t mapped = int64_t(adapterUs) + offsetUs_;
    if (forward) {
        mapped = std::max(mapped, lastMappedUs_);
        lastMappedUs_ = mapped;
    }
    return {adapterUs, mapped};
}

uint64_t HostTimeline::adapterTimeAt(int64_t hostUs) const {
    if (!started_) return 0;
    return uint64_t(std::max<int64_t>(hostUs - offsetUs_, 0));
}

}  // namespace velmora::tool
