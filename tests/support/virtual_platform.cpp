// SPDX-License-Identifier: MIT
// The virtual platform: fake adapters, recorded driver calls, virtual time and tick hooks.
#include "virtual_platform.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace velmora::testing {

namespace {

// Stands in for the operating system and the USB driver: the platform functions at the end forward
// to one shared VirtualPlatform, which records driver calls and plays the adapters from per-link
// FakeAdapter state. Time moves only through sleep() and setClock(); sleep() steps one millisecond
// at a time and runs the timer callback on the sleeping thread. Shared state sits behind one
// recursive mutex, while hooks and callbacks are copied under it and run without it. Transfers
// told to hang block in real time until an abort or close, or until kHangLimit, which is counted
// in hangs_.
uint32_t le32(const uint8_t* at) { return at[0] | at[1] << 8 | at[2] << 16 | static_cast<uint32_t>(at[3]) << 24; }
}  // namespace

// A function-local static, built on first use, so the tests and the platform functions below work
// on the same object for the whole process.
VirtualPlatform& VirtualPlatform::instance() {
    static VirtualPlatform platform;
    return platform;
}

// Puts back time, timer, adapters, call log and hooks between tests. The unload handler is not
// touched, so one registered earlier stays in place.
void VirtualPlatform::reset() {
    clearHooks();
    std::lock_guard lock(mutex_);
    now_ = 0;
    elapsed_ = 0;
    timeBound_ = kDefaultTimeBoundMs;
    callback_ = nullptr;
    callbackRunning_ = false;
    callbackHanging_ = false;
    timerStarts_ = 0;
    hangs_ = 0;
    for (auto& adapter : adapters_) adapter = FakeAdapter{};
    calls_.clear();
    wakeCalls_ = 0;
    failTimerStarts_ = false;
}

void VirtualPlatform::clearHooks() {
    std::lock_guard lock(mutex_);
    tickHook_ = nullptr;
    tickReadHook_ = nullptr;
    wakeHook_ = nullptr;
    pauseHook_ = nullptr;
}

// Moves only the visible clock. elapsed_ stays as it was, so a jump, say to just below the 32-bit
// wrap, uses up none of the time bound and runs no ticks.
void VirtualPlatform::setClock(uint32_t nowMs) {
    std::lock_guard lock(mutex_);
    now_ = nowMs;
}

// The bound counts from the time already slept, not from the clock. With elapsed_ at 300,
// boundTime(200) gives 500, and the 201st further millisecond aborts the process.
void VirtualPlatform::boundTime(uint32_t milliseconds) {
    std::lock_guard lock(mutex_);
    timeBound_ = elapsed_ + milliseconds;
}

uint32_t VirtualPlatform::nowMs() const {
    std::lock_guard lock(mutex_);
    return now_;
}

// Does not just move the clock: due timer callbacks run on the calling thread before this returns,
// so a test sees their effects right after it.
void VirtualPlatform::advanceMs(uint32_t milliseconds) { sleep(milliseconds); }

bool VirtualPlatform::timerRunning() const {
    std::lock_guard lock(mutex_);
    return callback_ != nullptr;
}

uint32_t VirtualPlatform::timerStarts() const {
    std::lock_guard lock(mutex_);
    return timerStarts_;
}

// Hands out a live reference without taking the lock, and the index wraps, so 16 means adapter 0.
// While another thread may be in a driver call, snapshot() gives a copy made under the lock
// instead.
FakeAdapter& VirtualPlatform::adapter(uint32_t link) { return adapters_[link & 15]; }

FakeAdapter VirtualPlatform::snapshot(uint32_t link) const {
    std::lock_guard lock(mutex_);
    return adapters_[link & 15];
}

// Appends to the byte stream that read() takes from the front, so records arrive in the order
// queued, and behind any answers write() has already put there.
void VirtualPlatform::queueUpload(uint32_t link, const std::vector<uint8_t>& bytes) {
    std::lock_guard lock(mutex_);
    auto& pending = adapters_[link & 15].pendingUpload;
    pending.insert(pending.end(), bytes.begin(), bytes.end());
}

std::vector<DriverCall> VirtualPlatform::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

// Reads are left out here and remain visible through calls(). The link is compared as it was
// recorded, without the wrap to 16 that adapter() applies.
std::vector<DriverCall> VirtualPlatform::callsFor(uint32_t link) const {
    std::lock_guard lock(mutex_);
    std::vector<DriverCall> out;
    for (const auto& call : calls_)
        if (call.link == link && call.name != "read") out.push_back(call);
    return out;
}

std::vector<std::vector<uint8_t>> VirtualPlatform::writesFor(uint32_t link) const {
    std::lock_guard lock(mutex_);
    std::vector<std::vector<uint8_t>> out;
    for (const auto& call : calls_)
        if (call.link == link && call.name == "write") out.push_back(call.bytes);
    return out;
}

void VirtualPlatform::clearCalls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

void VirtualPlatform::onTick(std::function<void(uint32_t)> hook) {
    std::lock_guard lock(mutex_);
    tickHook_ = std::move(hook);
}

void VirtualPlatform::onTickRead(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    tickReadHook_ = std::move(hook);
}

void VirtualPlatform::onWake(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    wakeHook_ = std::move(hook);
}

void VirtualPlatform::onPause(std::function<void(platform::PausePoint)> hook) {
    std::lock_guard lock(mutex_);
    pauseHook_ = std::move(hook);
}

// The hook is copied under the lock and called after its release, so it may block or hand over to
// another thread that needs the platform. The copy also stays valid if the hook replaces itself.
void VirtualPlatform::pause(platform::PausePoint point) {
    std::function<void(platform::PausePoint)> hook;
    {
        std::lock_guard lock(mutex_);
        hook = pauseHook_;
    }
    if (hook) hook(point);
}

// Lets a test wait, in real time, until a transfer on this link is really stuck before it acts on
// it. Returns false if none hangs within kHangLimit.
bool VirtualPlatform::awaitHanging(uint32_t link) {
    std::unique_lock lock(mutex_);
    const FakeAdapter& fake = adapter(link);
    return changed_.wait_for(lock, kHangLimit, [&] { return fake.readsHanging + fake.writesHanging != 0; });
}

uint32_t VirtualPlatform::hangs() const {
    std::lock_guard lock(mutex_);
    return hangs_;
}

uint32_t VirtualPlatform::sleepsWaitingForCallback() const {
    std::lock_guard lock(mutex_);
    return sleepsWaiting_;
}

// Plays the library's unload on the calling thread. The handler runs outside the lock, so other
// threads can still finish their platform calls while it works.
void VirtualPlatform::unload() {
    void (*handler)() = nullptr;
    {
        std::lock_guard lock(mutex_);
        handler = unloadHandler_;
    }
    if (handler != nullptr) handler();
}

void VirtualPlatform::setUnloadHandler(void (*handler)()) {
    std::lock_guard lock(mutex_);
    unloadHandler_ = handler;
}

// Blocks a transfer until its abort counter changes; returns false if kHangLimit passes first. The
// caller must hold the recursive lock exactly once: the wait releases a single level, and with a
// second one held no abort could get in.
bool VirtualPlatform::hang(std::unique_lock<std::recursive_mutex>& lock, uint32_t& hanging, const uint32_t& aborts) {
    // Only an abort that comes after this point ends the hang; earlier ones are already in the
    // count.
    const uint32_t abortsBefore = aborts;
    const bool inCallback = callbackRunning_ && callbackThread_ == std::this_thread::get_id();
    ++hanging;
    // A hang inside the timer callback is marked, so that sleeps on other threads go on instead of
    // waiting for it. The counter's address is kept for ended() to recognise which abort belongs
    // to it.
    if (inCallback) {
        callbackHanging_ = true;
        callbackHangAborts_ = &aborts;
    }
    // Wakes awaitHanging(), and sleeps that were waiting for this callback and may now pass it.
    changed_.notify_all();
    const bool ended = changed_.wait_for(lock, kHangLimit, [&] { return aborts != abortsBefore; });
    --hanging;
    if (inCallback) {
        callbackHanging_ = false;
        callbackHangAborts_ = nullptr;
    }
    if (!ended) ++hangs_;
    return ended;
}

// Callers leave the time at 0, as it is stamped here. Several of them already hold the lock, which
// is why it must be recursive.
void VirtualPlatform::record(DriverCall call) {
    std::lock_guard lock(mutex_);
    call.atMs = now_;
    // An open is expected on a closed link, and read() and write() keep closed-link counters of
    // their own. close() records before it clears linkOpen, so a first close is not counted but a
    // second one is.
    if (call.name != "open" && call.name != "read" && call.name != "write" && !adapter(call.link).linkOpen)
        ++adapter(call.link).callsWhileClosed;
    calls_.push_back(std::move(call));
}

bool VirtualPlatform::open(uint32_t link) {
    std::lock_guard lock(mutex_);
    record({"open", link, 0, {}, 0});
    adapter(link).linkOpen = adapter(link).attached;
    return adapter(link).attached;
}

// A close ends the transfers hanging on the link, as a driver's does.
void VirtualPlatform::close(uint32_t link) {
    std::lock_guard lock(mutex_);
    record({"close", link, 0, {}, 0});
    FakeAdapter& fake = adapter(link);
    fake.linkOpen = false;
    ended(++fake.readAborts);
    ended(++fake.writeAborts);
}

// Reads and writes have separate counters, so aborting one direction leaves a transfer hanging in
// the other.
void VirtualPlatform::abort(uint32_t link, bool reads) {
    std::lock_guard lock(mutex_);
    record({reads ? "abortRead" : "abortWrite", link, 0, {}, 0});
    ended(++(reads ? adapter(link).readAborts : adapter(link).writeAborts));
}

// From the moment its abort comes, a hung callback counts as running again:
// a sleep on another thread waits for it to finish.
void VirtualPlatform::ended(const uint32_t& aborts) {
    if (callbackHangAborts_ == &aborts) callbackHanging_ = false;
    changed_.notify_all();
}

// Returns 1 for success and 0 for failure. The checks run in a fixed order: hang, then the
// failures still to come, then the limit on writes. A write on a closed link is counted but
// otherwise handled as usual.
int32_t VirtualPlatform::write(uint32_t link, const uint8_t* data, uint32_t length) {
    std::unique_lock lock(mutex_);
    record({"write", link, length, std::vector<uint8_t>(data, data + length), 0});
    FakeAdapter& fake = adapter(link);
    if (!fake.linkOpen) ++fake.writesWhileClosed;
    if (fake.hangWrites > 0) {
        // UINT32_MAX means that writes hang without end; a smaller number is used up one write at
        // a time. A hung write returns before writesSeen and so does not count there.
        if (fake.hangWrites != UINT32_MAX) --fake.hangWrites;
        hang(lock, fake.writesHanging, fake.writeAborts);
        return 0;
    }
    ++fake.writesSeen;
    if (fake.failWritesRemaining > 0) {
        --fake.failWritesRemaining;
        return 0;
    }
    // With failWritesAfter at 3, writes one to three pass and the fourth fails. Writes failed just
    // above have already been counted in writesSeen.
    if (fake.writesSeen > fake.failWritesAfter) return 0;
    // An information query is a 14-byte packet with the top bit of its first byte set and the
    // command, little-endian, in bytes 1 to 4.
    if (length == 14 && (data[0] & 0x80) && le32(data + 1) == CMD_QUERY_INFO) {
        ++fake.queriesSeen;
        // With answerFromQuery at 3, the first two queries get no answer, yet their writes still
        // succeed. The library sees the silence only in what it reads.
        if (fake.answersQueries && fake.queriesSeen >= fake.answerFromQuery) {
            const std::vector<uint8_t> low(fake.identity, fake.identity + 8);
            const std::vector<uint8_t> high(fake.identity + 8, fake.identity + 16);
            const std::vector<uint8_t> presence = {0, fake.presenceByte, 0, 0, 0, 0, 0, 0};
            for (const auto& record : {uploadRecord(RSP_INFO_LOW, 0, low, 0), uploadRecord(RSP_INFO_HIGH, 0, high, 0),
                                       uploadRecord(RSP_PRESENCE, 0, presence, 0)})
                fake.pendingUpload.insert(fake.pendingUpload.end(), record.begin(), record.end());
        }
    }
    return 1;
}

// On entry *length is the buffer's size, on success the number of bytes reported. An empty queue
// is a success with length 0, while the failing paths leave *length alone.
int32_t VirtualPlatform::read(uint32_t link, uint8_t* buffer, uint32_t* length) {
    std::unique_lock lock(mutex_);
    FakeAdapter& fake = adapter(link);
    record({"read", link, *length, {}, 0});
    if (!fake.linkOpen) ++fake.readsWhileClosed;
    if (fake.hangReads > 0) {
        if (fake.hangReads != UINT32_MAX) --fake.hangReads;
        hang(lock, fake.readsHanging, fake.readAborts);
        return 0;
    }
    if (fake.failReads) return 0;
    const uint32_t room = std::min(*length, fake.maxReadBytes);
    // The room is cut down to a multiple of 16: a 100-byte buffer takes at most 96 bytes, and with
    // 48 pending it gets 48. The rest stays queued for the next read.
    const uint32_t take = std::min<uint32_t>(room - room % 16, static_cast<uint32_t>(fake.pendingUpload.size()));
    if (take != 0) std::memcpy(buffer, fake.pendingUpload.data(), take);
    fake.pendingUpload.erase(fake.pendingUpload.begin(), fake.pendingUpload.begin() + take);
    // Fails after the buffer was filled and the bytes left the queue, so they are not delivered
    // again. failReads above fails before anything is taken.
    if (fake.failReadsAfterWriting) return 0;
    *length = fake.reportedLengthOverride != 0 ? fake.reportedLengthOverride : take;
    return 1;
}

// The hook and the callback run without the platform's lock, so that a
// callback hung in a driver call leaves other threads free; a tick that
// finds the callback still running on another thread skips it, as a
// periodic timer does.
void VirtualPlatform::sleep(uint32_t milliseconds) {
    for (uint32_t i = 0; i < milliseconds; ++i) {
        std::function<void(uint32_t)> hook;
        uint32_t now = 0;
        {
            std::unique_lock lock(mutex_);
            // Time stands still while another thread's callback is at work, which keeps a callback
            // from being overtaken by the clock. A callback that sleeps itself must not wait here,
            // as it would wait for its own end.
            if (callbackRunning_ && callbackThread_ != std::this_thread::get_id()) {
                ++sleepsWaiting_;
                if (!changed_.wait_for(lock, kHangLimit, [&] { return !callbackRunning_ || callbackHanging_; }))
                    ++hangs_;
                --sleepsWaiting_;
            }
            // Ends the whole process, because a wait that never finishes would otherwise spin
            // through virtual time forever.
            if (++elapsed_ > timeBound_) {
                std::fprintf(stderr, "virtual time ran past its bound of %u ms: a wait did not end\n", timeBound_);
                std::abort();
            }
            now = ++now_;
            hook = tickHook_;
        }
        if (hook) hook(now);
        void (*callback)() = nullptr;
        {
            std::lock_guard lock(mutex_);
            // Also holds when the callback itself sleeps: time and the tick hook go on, but no
            // second callback starts inside the first.
            if (!callbackRunning_) {
                callback = callback_;
                callbackRunning_ = callback != nullptr;
                callbackThread_ = std::this_thread::get_id();
            }
        }
        if (callback != nullptr) {
            callback();
            std::lock_guard lock(mutex_);
            callbackRunning_ = false;
            // Releases stopTimer() and the sleeps on other threads that wait for this callback to
            // finish.
            changed_.notify_all();
        }
    }
}

// Polls the word once per virtual millisecond, so a change is noticed at the next step and no wake
// is needed. A timeout of 0 returns without looking at the word. Callers get no result and must
// read the word again to tell a change from a timeout.
void VirtualPlatform::waitOnWord(const std::atomic<uint32_t>& word, uint32_t expected, uint32_t timeoutMs) {
    // The lock is let go between milliseconds, as between sleeps, so that
    // other threads' calls interleave with the wait.
    for (uint32_t i = 0; i < timeoutMs; ++i) {
        if (word.load(std::memory_order_seq_cst) != expected) return;
        sleep(1);
    }
}

// Only counts the wake and runs the hook; the waiters find the change by polling.
void VirtualPlatform::wakeWordWaiters() {
    std::function<void()> hook;
    {
        std::lock_guard lock(mutex_);
        ++wakeCalls_;
        hook = wakeHook_;
    }
    if (hook) hook();
}

uint32_t VirtualPlatform::wakeCalls() const {
    std::lock_guard lock(mutex_);
    return wakeCalls_;
}

// The hook runs before the clock is read, so time it lets pass shows in the result. nowMs() reads
// the clock without running the hook.
uint32_t VirtualPlatform::tick() {
    std::function<void()> hook;
    {
        std::lock_guard lock(mutex_);
        hook = tickReadHook_;
    }
    if (hook) hook();
    return nowMs();
}

// A second start keeps the first callback and succeeds, even while starts are set to fail, and
// timerStarts_ does not grow. Nothing runs until some thread sleeps.
bool VirtualPlatform::startTimer(void (*callback)()) {
    std::lock_guard lock(mutex_);
    if (callback_ != nullptr) return true;
    if (failTimerStarts_) return false;
    ++timerStarts_;
    callback_ = callback;
    return true;
}

void VirtualPlatform::failTimerStarts(bool fail) {
    std::lock_guard lock(mutex_);
    failTimerStarts_ = fail;
}

// There is no dedicated timer thread: it is whichever thread's sleep is running the callback at
// the moment.
bool VirtualPlatform::onTimerThread() const {
    std::lock_guard lock(mutex_);
    return callbackRunning_ && callbackThread_ == std::this_thread::get_id();
}

// Returns, as a real timer's stop does, only once no callback runs.
void VirtualPlatform::stopTimer() {
    std::unique_lock lock(mutex_);
    // Cleared before the wait, so that no sleep can start another callback meanwhile. Calling this
    // from the callback itself would wait out kHangLimit and count a hang.
    callback_ = nullptr;
    if (!changed_.wait_for(lock, kHangLimit, [&] { return !callbackRunning_; })) ++hangs_;
}

}  // namespace velmora::testing

namespace velmora::platform {

using testing::DriverCall;
using testing::VirtualPlatform;

bool driverOpen(uint32_t linkIndex) { return VirtualPlatform::instance().open(linkIndex); }
void driverClose(uint32_t linkIndex) { VirtualPlatform::instance().close(linkIndex); }
int32_t driverSetExclusive(uint32_t linkIndex, uint32_t exclusive) {
    VirtualPlatform::instance().record({"exclusive", linkIndex, exclusive, {}, 0});
    return 1;
}
int32_t driverSetBufUpload(uint32_t linkIndex, uint32_t enable) {
    VirtualPlatform::instance().record({"bufUpload", linkIndex, enable, {}, 0});
    return 1;
}
int32_t driverSetBufDownload(uint32_t linkIndex, uint32_t enable) {
    VirtualPlatform::instance().record({"bufDownload", linkIndex, enable, {}, 0});
    return 1;
}
// The length goes in by value, so *length keeps what the caller put there, even when the write
// fails.
int32_t driverWrite(uint32_t linkIndex, const uint8_t* data, uint32_t* length) {
    return VirtualPlatform::instance().write(linkIndex, data, *length);
}
int32_t driverRead(uint32_t linkIndex, uint8_t* buffer, uint32_t* length) {
    return VirtualPlatform::instance().read(linkIndex, buffer, length);
}
int32_t driverAbortWrite(uint32_t linkIndex) {
    VirtualPlatform::instance().abort(linkIndex, false);
    return 1;
}
int32_t driverAbortRead(uint32_t linkIndex) {
    VirtualPlatform::instance().abort(linkIndex, true);
    return 1;
}
// Recorded only; unlike the read and write aborts it ends no hanging transfer.
int32_t driverAbortInter(uint32_t linkIndex) {
    VirtualPlatform::instance().record({"abortInter", linkIndex, 0, {}, 0});
    return 1;
}
bool timerStart(TimerCallback callback) { return VirtualPlatform::instance().startTimer(callback); }
void timerStop() { VirtualPlatform::instance().stopTimer(); }
void sleepMs(uint32_t milliseconds) { VirtualPlatform::instance().sleep(milliseconds); }
void waitOnWord(const std::atomic<uint32_t>& word, uint32_t expected, uint32_t timeoutMs) {
    VirtualPlatform::instance().waitOnWord(word, expected, timeoutMs);
}
// The word is ignored, as the platform keeps one wake hook and one count for whatever word is
// woken.
void wakeWordWaiters(std::atomic<uint32_t>&) { VirtualPlatform::instance().wakeWordWaiters(); }
uint32_t tickMs() { return VirtualPlatform::instance().tick(); }
void setUnloadHandler(UnloadHandler handler) { VirtualPlatform::instance().setUnloadHandler(handler); }
bool onTimerThread() { return VirtualPlatform::instance().onTimerThread(); }
// Virtual time does not fork: the handlers are never called here.
void setForkHandlers(const ForkHandlers&) {}
void pausePoint(PausePoint point) { VirtualPlatform::instance().pause(point); }

}  // namespace velmora::platform
