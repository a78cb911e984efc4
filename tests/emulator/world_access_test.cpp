// SPDX-License-Identifier: MIT
// Who may use a shared world, and what a joiner makes of what it finds
// under the name: a world is its user's alone unless it was opened to a
// group; what another user planted there, a world open to others, one made
// by another build of the emulator, a corrupt one and one cut short under
// its members are refused at once in one line, replaced once nobody uses
// them, and never crash a process. The other users are real: children that
// become unprivileged users before they act.
#include <cerrno>
#include <cstring>
#include <random>

#include "shared_world.h"
#include "shared_world_fixture.h"

namespace emutest {
namespace {

using vemu::SharedRegion;

// The joiner's part: refused, in a world of its own, at once.
bool refusedAtOnce(const std::string& text) {
    // The clock starts before the reset, so the one-second limit covers the whole attempt to join.
    const auto start = Clock::now();
    // A refusal needs both signs: vemu_reset() returns 0 and worldError() holds a reason.
    const bool refused = vemu_reset(text.c_str()) == 0 && !worldError().empty();
    const bool prompt = Clock::now() - start < std::chrono::seconds(1);
    // Tried only after a prompt refusal, because && stops at the first false term. The result
    // becomes the child's exit status, which the tests expect to be 0.
    return refused && prompt && vemu_set_virtual_time(1) == 1;  // still a world of this process
}

// The joiner's stderr is its one line of refusal, naming the world and the cause.
void expectOneLineRefusal(const std::string& errors, const std::string& name, const std::string& cause) {
    const std::vector<std::string> lines = linesOf(errors);
    // A fatal assertion in a helper returns from the helper only, so the calling test goes on;
    // here it keeps lines[0] from being read when nothing was printed.
    ASSERT_EQ(lines.size(), 1u) << errors;
    // rfind() with position 0 can match only at the start of the line, so this tests for a prefix.
    EXPECT_EQ(lines[0].rfind("velmora emulator: cannot join shared world \"" + name + "\": ", 0), 0u) << lines[0];
    // The cause may stand anywhere in the line, so callers can pass a fragment such as "(generator
    // count 65)".
    EXPECT_NE(lines[0].find(cause), std::string::npos) << lines[0];
}

// The world's memory, mapped as the test sees it, to be tampered with.
class RegionView {
public:
    // Maps the object under the path with MAP_SHARED, so that a write through this view reaches
    // the same memory the members have mapped. The checks are EXPECT because a fatal assertion
    // returns from its function, which a constructor does not allow.
    explicit RegionView(const std::string& path) {
        fd_ = open(path.c_str(), O_RDWR);
        EXPECT_GE(fd_, 0) << path;
        void* base = mmap(nullptr, sizeof(SharedRegion), PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        EXPECT_NE(base, MAP_FAILED);
        region_ = static_cast<SharedRegion*>(base);
    }
    // Gives back the mapping and the descriptor; the object stays under its name, with whatever
    // was written to it.
    ~RegionView() {
        munmap(region_, sizeof(SharedRegion));
        close(fd_);
    }
    SharedRegion& operator*() { return *region_; }
    SharedRegion* operator->() { return region_; }
    // Raw access for overwriting the region without regard to its fields.
    unsigned char* bytes() { return reinterpret_cast<unsigned char*>(region_); }

private:
    int fd_ = -1;
    SharedRegion* region_ = nullptr;
};

// A member that stays in the world until it is killed; joined is raised
// once the world is built or joined.
std::function<bool()> stayingMember(const std::string& text, const Flag& joined) {
    // The text is copied into the returned function, but the flag is held by reference and must
    // outlive the child that runs it.
    return [text, &joined] {
        if (vemu_reset(text.c_str()) != 1) return false;
        joined.raise();
        // pause() returns only after a signal handler has run, so the child normally ends by
        // kill9(), and reaching the next line counts as a failure.
        pause();
        return false;
    };
}

// Turns a path into the name that shm_open() and shm_unlink() take, keeping the slash:
// "/dev/shm/abc" becomes "/abc". The path must begin with /dev/shm, since only the length of that
// prefix is cut off.
std::string shmName(const std::string& path) { return path.substr(std::strlen("/dev/shm")); }

using WorldAccessTest = SharedWorldTest;

// One thing to find under the world's name. make() returns false if it could not be put there, and
// cause is the fragment the victim's refusal must contain.
struct Plant {
    const char* what;
    std::function<bool(const std::string& path, const std::string& text)> make;  // run as the other user
    const char* cause;
};

TEST_F(WorldAccessTest, WhatAnotherUserPutUnderTheNameIsRefusedAtOnceInOneLine) {
    if (!canBecomeAnotherUser()) GTEST_SKIP() << "needs root to act as another user";
    // The expected texts spell out the uid of kOtherUser as a number, so the two must change
    // together. Where the plant is a regular file, the owner is the cause expected, even if its
    // mode or content would also be wrong.
    const std::vector<Plant> plants = {
        {"its own world", [](const std::string&, const std::string& text) { return vemu_reset(text.c_str()) == 1; },
         "it belongs to uid 47011, not to this user"},
        {"its own world, opened to everyone",
         [](const std::string& path, const std::string& text) {
             // The mode is opened after the world is built, yet the refusal must still name the
             // owner and not the mode.
             return vemu_reset(text.c_str()) == 1 && chmod(path.c_str(), 0666) == 0;
         },
         "it belongs to uid 47011, not to this user"},
        {"a file of random bytes open to everyone",
         [](const std::string& path, const std::string&) {
             // O_EXCL makes the plant fail if the name is already taken. The mode given here is
             // reduced by the umask, which is why fchmod() sets it again below.
             const int fd = shm_open(shmName(path).c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
             // The noise is exactly as long as a real region, so its size does not give it away.
             std::vector<unsigned char> noise(sizeof(SharedRegion));
             // A fixed seed gives the same bytes on each run, so a failure can be repeated.
             std::mt19937 random(7);
             for (unsigned char& byte : noise) byte = uint8_t(random());
             const bool written =
                 fd >= 0 && fchmod(fd, 0666) == 0 && ::write(fd, noise.data(), noise.size()) == ssize_t(noise.size());
             close(fd);
             return written;
         },
         "it belongs to uid 47011, not to this user"},
        {"a pipe", [](const std::string& path, const std::string&) { return mkfifo(path.c_str(), 0666) == 0; },
         "something other than a world is under its name"},
        {"a directory", [](const std::string& path, const std::string&) { return mkdir(path.c_str(), 0777) == 0; },
         "cannot open its shared memory"},
    };
    for (const Plant& plant : plants) {
        SCOPED_TRACE(plant.what);
        // Evaluated once, before the children start, so planter and victim act on the same path
        // and the same text.
        const std::string path = object(), world = text("adapters=2");
        // The planter stays while the victim tries, as a squatter would.
        Child planter(
            [&] {
                // A failed plant ends the child at once; if nothing appeared under the path, the
                // wait for it below fails the test.
                if (!plant.make(path, world)) return false;
                pause();
                return false;
            },
            asUser(kOtherUser, kOtherUser));
        // Without asUser() the victim keeps the test's own user, which is not the planter's.
        Child victim([&] { return refusedAtOnce(world); });
        planter.start();
        // The name can appear before a chmod() or write() behind it has finished. Those plants are
        // expected to be refused for their owner, which is settled when the file is created.
        ASSERT_TRUE(eventually([&] { return exists(path); }));
        victim.start();
        EXPECT_EQ(victim.finish(), 0);
        expectOneLineRefusal(victim.errors(), name_, plant.cause);
        struct stat status {};
        // lstat() looks at the entry itself. That it is still there and still has the planter's
        // uid shows that the victim neither removed nor replaced it.
        ASSERT_EQ(lstat(path.c_str(), &status), 0) << "the victim left the plant alone";
        EXPECT_EQ(status.st_uid, kOtherUser);
        // The planter sits in pause(), so it has to be killed before finish() can collect it.
        planter.kill9();
        planter.finish();
        // One of the two calls fits the plant: rmdir() for the directory, unlink() for the rest.
        // The other fails and is ignored, and the name is free for the next round.
        rmdir(path.c_str());
        unlink(path.c_str());
    }
}

TEST_F(WorldAccessTest, AWorldOpenToOthersIsRefusedEvenToItsOwnUser) {
    struct Case {
        const char* ask;  // what the joiner's shared= item adds to the name
        mode_t mode;      // the world's mode, as someone changed it
        const char* cause;
    };
    // Without the group option a group bit is already too much: 0640 lets the group read. With it
    // the bits for others decide: 0604 is refused for its final 4 although the group has no access
    // at all. The first two causes leave the parenthesis open because a fragment is enough.
    const Case cases[] = {
        {"", 0640, "it is open to other users (mode 0640"},
        {"", 0666, "it is open to other users (mode 0666"},
        {",mode=group", 0666, "it is open to every user (mode 0666)"},
        {",mode=group", 0604, "it is open to every user (mode 0604)"},
    };
    for (const Case& each : cases) {
        // std::to_string() prints the mode in decimal, so 0640 shows up in the trace as 416.
        SCOPED_TRACE(std::string(each.ask) + " " + std::to_string(each.mode));
        const Flag joined("joined");
        Child member(stayingMember(text(), joined));
        Child joiner([&] { return refusedAtOnce("shared=" + name_ + each.ask); });
        member.start();
        ASSERT_TRUE(joined.await());
        // Changed only after the member has reported its world built, so the joiner is sure to
        // meet this mode on a finished world.
        ASSERT_EQ(chmod(object().c_str(), each.mode), 0);
        joiner.start();
        EXPECT_EQ(joiner.finish(), 0);
        expectOneLineRefusal(joiner.errors(), name_, each.cause);
        member.kill9();
        member.finish();
        // The killed member can leave its object behind; removing the name makes the next case
        // start with a world of its own and not with this mode.
        shm_unlink(shmName(object()).c_str());
    }
}

TEST_F(WorldAccessTest, AWorldOpenedToAGroupIsSharedByItsUsersAndNobodyElse) {
    if (!canBecomeAnotherUser()) GTEST_SKIP() << "needs root to act as other users";
    // Written with blanks around the comma and the equals sign, unlike ",mode=group" in the test
    // above, so this form is covered too.
    const std::string group = "shared=" + name_ + ", mode = group";
    // The creator, of the group, sends one frame once its peer is on the bus.
    const Flag built("built");
    Child creator(
        [&] {
            // Only the creator describes the world: two adapters, with channel 0 of each on the
            // bus "lab", so that a frame sent by adapter 0 reaches adapter 1. The others name the
            // world and take it as they find it.
            if (!joinAndStart(group + "; adapters=2; bus.lab=0:0,1:0", 0)) return false;
            built.raise();
            if (!eventually([] { return onBus(1); })) return false;
            return write(0, dataPacket(0, {Frame{0x123}})) == 1 &&
                   eventually([] { return channelCounters(0, 0).frames_sent == 1; });
        },
        asUser(kOtherUser, kSharedGroup));
    // The peer has the shared group only as a supplementary one, which must be enough to join.
    Child peer([&] { return joinAndStart(group, 1) && receives(1, {0x123}); },
               asUser(kThirdUser, kThirdUser, {kSharedGroup}));
    // Same user and groups as the peer, but without mode=group in its text: membership alone does
    // not let it in.
    Child withoutTheOptIn([&] { return refusedAtOnce("shared=" + name_); },
                          asUser(kThirdUser, kThirdUser, {kSharedGroup}));
    // Asks correctly for a group world but is in neither the creator's user nor its group, so mode
    // 0660 shuts it out.
    Child outsider([&] { return refusedAtOnce(group); }, asUser(kThirdUser + 1, kThirdUser + 1));
    creator.start();
    ASSERT_TRUE(built.await());
    // The mask drops the file type bits. What remains must be read and write for owner and group
    // and nothing for others, with the creator's group on the object.
    struct stat status {};
    ASSERT_EQ(stat(object().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0660u);
    EXPECT_EQ(status.st_gid, kSharedGroup);
    // Both refusals come before the peer starts, because the creator waits for the peer before it
    // sends and ends. Until then the world they are refused from is in use.
    withoutTheOptIn.start();
    outsider.start();
    EXPECT_EQ(withoutTheOptIn.finish(), 0);
    EXPECT_EQ(outsider.finish(), 0);
    expectOneLineRefusal(withoutTheOptIn.errors(), name_, "it belongs to uid 47011, not to this user");
    expectOneLineRefusal(outsider.errors(), name_, "it belongs to uid 47011 and is closed to this user");
    peer.start();
    EXPECT_EQ(peer.finish(), 0) << peer.errors();
    EXPECT_EQ(creator.finish(), 0) << creator.errors();
}

// One way to damage a world. apply() may change only what lies in the region's world member, since
// that is all the loop saves and puts back.
struct Corruption {
    const char* what;
    std::function<void(SharedRegion&)> apply;
    const char* cause;
};

using UploadRing = vemu::Ring<vemu::UploadEntry, VEMU_UPLOAD_QUEUE_RECORDS>;

TEST_F(WorldAccessTest, ACorruptWorldIsRefusedInOneLineAndNoJoinerCrashes) {
    const std::vector<Corruption> corruptions = {
        {"bus count", [](SharedRegion& r) { busCountOf(r) = 5000; }, "it is corrupt (bus count 5000)"},
        {"generator count", [](SharedRegion& r) { generatorCountOf(r) = 65; }, "(generator count 65)"},
        {"member count", [](SharedRegion& r) { busesOf(r)[0].memberCount = 1000; }, "(bus 0 member count 1000)"},
        {"bus of a channel", [](SharedRegion& r) { r.world.adapters[1].channels[0].bus = 77; }, "(channel 1:0 bus 77)"},
        {"upload queue",
         [](SharedRegion& r) {
             // The private fields are looked up by name, so renaming entries_ or head_ means
             // changing these strings as well. The value 2^40 is an index far beyond the ring's
             // entries.
             fieldOf<size_t>(fieldOf<UploadRing>(r.world.adapters[0].upload, "entries_"), "head_") = size_t(1) << 40;
         },
         "(adapter 0 upload queue)"},
        {"transmit queue",
         [](SharedRegion& r) { fieldOf<size_t>(r.world.adapters[1].channels[1].txQueue, "size_") = 33; },
         "(channel 1:1 transmit queue)"},
        {"call log", [](SharedRegion& r) { fieldOf<uint32_t>(r.world.adapters[0].log, "count_") = 9000; },
         "(adapter 0 call log)"},
        {"listed channel",
         [](SharedRegion& r) {
             // Adds an entry and raises the count with it, so the count itself stays plausible and
             // the fault is that the listed channel does not name this bus. The case after it is
             // the reverse: the list loses an entry whose channel still names the bus.
             busesOf(r)[0].member[busesOf(r)[0].memberCount++] = {15, 1};
         },
         "lists a channel not on it"},
        {"missing channel", [](SharedRegion& r) { --busesOf(r)[0].memberCount; }, "is missing from its bus"},
        {"generator span", [](SharedRegion& r) { generatorsOf(r)[0].identifierSpan = 0; }, "(generator 0 settings)"},
        {"generator bit time", [](SharedRegion& r) { generatorsOf(r)[0].bitTimeNs = 0; }, "(generator 0 settings)"},
        {"bus name", [](SharedRegion& r) { std::memset(busesOf(r)[1].name, 'x', sizeof busesOf(r)[1].name); },
         "(bus 1 has no name's end)"},
    };
    const Flag joined("joined");
    // The gen item sets up generator 0, which the two generator settings cases then damage. The
    // member stays idle in pause(), so it does not change the world between a save and its
    // restore.
    Child member(stayingMember(text("adapters=2; gen=bus:a0,rate:10,len:1"), joined));
    member.start();
    ASSERT_TRUE(joined.await());
    RegionView view(object());
    std::vector<unsigned char> intact(sizeof(vemu::WorldState));
    for (const Corruption& corruption : corruptions) {
        SCOPED_TRACE(corruption.what);
        // Taken before each damage and written back after the joiner has ended, so each joiner
        // meets one fault alone.
        std::memcpy(intact.data(), &view->world, intact.size());
        corruption.apply(*view);
        Child joiner([&] { return refusedAtOnce(text()); });
        joiner.start();
        EXPECT_EQ(joiner.finish(), 0);
        // Checked apart from the exit status, so that a joiner killed by a signal is reported as a
        // crash.
        EXPECT_EQ(joiner.signal(), 0);
        expectOneLineRefusal(joiner.errors(), name_, corruption.cause);
        std::memcpy(&view->world, intact.data(), intact.size());
    }
    // Whole again, it is joined.
    Child joiner([&] { return vemu_reset(text().c_str()) == 1 && adapterState(1).attached == 1; });
    joiner.start();
    EXPECT_EQ(joiner.finish(), 0) << joiner.errors();
}

TEST_F(WorldAccessTest, RandomBytesOverAWorldInUseAreRefusedAndBuiltAnewOnceNobodyUsesIt) {
    const Flag joined("joined");
    Child member(stayingMember(text(), joined));
    member.start();
    ASSERT_TRUE(joined.await());
    {
        // The view lives only in this block, so the test's mapping is gone before the joiner looks
        // at the region.
        RegionView view(object());
        std::mt19937 random(11);
        // Covers the whole region and not just the world in it, so the marks that tell one build
        // from another are overwritten too; hence the cause expected below.
        for (size_t i = 0; i < sizeof(SharedRegion); ++i) view.bytes()[i] = uint8_t(random());
    }
    Child joiner([&] { return refusedAtOnce(text()); });
    joiner.start();
    EXPECT_EQ(joiner.finish(), 0);
    // The message must still name the member's pid although every byte of the region is noise, so
    // the pid cannot have been read from there.
    expectOneLineRefusal(joiner.errors(), name_,
                         "made by another build of the emulator is in use by process " + std::to_string(member.pid()));
    member.kill9();
    member.finish();
    // Nobody uses it any more: the next process builds its world there.
    Child builder([&] { return vemu_reset(text("adapters=3").c_str()) == 1 && adapterState(2).attached == 1; });
    builder.start();
    EXPECT_EQ(builder.finish(), 0) << builder.errors();
    // Replacing an unused world is no refusal, so nothing may be printed.
    EXPECT_EQ(builder.errors(), "");
}

TEST_F(WorldAccessTest, AWorldOfAnotherBuildIsReplacedOnceNoLiveMemberUsesIt) {
    struct Case {
        const char* what;
        std::function<void(const std::string& path)> apply;
    };
    const Case cases[] = {
        {"same size, other layout",
         [](const std::string& path) {
             RegionView view(path);
             // Flipping one bit is sure to give a different value, while the size of the object
             // stays right.
             view->layout ^= 1;  // as a build with the same sizes but other fields would have it
         }},
        {"other size", [](const std::string& path) { ASSERT_EQ(truncate(path.c_str(), 4096), 0); }},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.what);
        const Flag joined("joined");
        Child member(stayingMember(text(), joined));
        member.start();
        ASSERT_TRUE(joined.await());
        // The member is in pause() and does not touch its mapping, so shortening the file under it
        // does not disturb it here.
        each.apply(object());
        Child joiner([&] { return refusedAtOnce(text()); });
        joiner.start();
        EXPECT_EQ(joiner.finish(), 0);
        expectOneLineRefusal(
            joiner.errors(), name_,
            "made by another build of the emulator is in use by process " + std::to_string(member.pid()));
        member.kill9();
        member.finish();
        // An attached adapter 2 shows that the new text was used, and the size shows that the
        // object has its full length again, also after it was cut to 4096 bytes.
        Child builder([&] {
            struct stat status {};
            return vemu_reset(text("adapters=3").c_str()) == 1 && adapterState(2).attached == 1 &&
                   stat(object().c_str(), &status) == 0 && size_t(status.st_size) == sizeof(SharedRegion);
        });
        builder.start();
        EXPECT_EQ(builder.finish(), 0) << builder.errors();
    }
}

TEST_F(WorldAccessTest, AWorldCutShortUnderAnIdleMemberNeverKillsIt) {
    // The member waits until its memory is cut short, then goes on calling.
    const Flag cut("cut");
    Child member([&] {
        // The device is opened before the wait for two reasons: the test watches for it, and it
        // marks the shared world, so that open == 0 afterwards proves the state comes from another
        // one.
        if (vemu_reset(text().c_str()) != 1 || CH375OpenDevice(0) == CH375_INVALID_HANDLE || !cut.await()) return false;
        VemuAdapterState state{};
        uint8_t buffer[64];
        uint32_t length = sizeof buffer;
        // The calls work, in a world of the process's own.
        return vemu_adapter_state(0, &state) == 1 && state.attached == 1 && state.open == 0 &&
               CH375ReadData(0, buffer, &length) == 0 && vemu_set_virtual_time(1) == 1;
    });
    // The test joins as well, because it can see the member's open adapter only from inside the
    // same world.
    ASSERT_EQ(vemu_reset(text().c_str()), 1);
    member.start();
    ASSERT_TRUE(eventually([] { return adapterState(0).open == 1; }));
    // With the file at length 0 no page of the mapping has anything behind it, so touching one
    // raises SIGBUS. The flag follows the cut, so the member's next calls are certain to meet it.
    ASSERT_EQ(truncate(object().c_str(), 0), 0);
    cut.raise();
    const int status = member.finish();
    EXPECT_EQ(member.signal(), 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(linesOf(member.errors()),
              std::vector<std::string>{"velmora emulator: shared world \"" + name_ +
                                       "\" was cut short by another process; this process goes on in a world of its "
                                       "own"});
    // This process was a member of the shortened world too, so it resets itself before other tests
    // run.
    vemu_reset(nullptr);
}

TEST_F(WorldAccessTest, AWorldCutShortUnderBusyMembersNeverKillsThem) {
    // Three threads in calls all the time; the memory goes in the middle.
    const Flag done("cut");
    Child member([&] {
        if (vemu_reset(text("adapters=2").c_str()) != 1 || CH375OpenDevice(0) == CH375_INVALID_HANDLE) return false;
        // Shared by the threads and the child's main thread, hence atomic.
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 3; ++t)
            threads.emplace_back([&, t] {
                // Each thread repeats a different call, so the memory can vanish in the middle of
                // a read, a state query or a wiring change, and under several threads at once.
                while (!stop) {
                    VemuAdapterState state{};
                    uint8_t buffer[4096];
                    uint32_t length = sizeof buffer;
                    if (t == 0) CH375ReadData(0, buffer, &length);
                    if (t == 1) vemu_adapter_state(1, &state);
                    if (t == 2) vemu_wire(1, 1, "spare");
                }
            });
        // Raised only after the cut. The threads then run on for 100 ms, so that calls are made on
        // the lost memory and not just before it went.
        const bool cut = done.await();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stop = true;
        for (std::thread& thread : threads) thread.join();
        return cut;
    });
    member.start();
    ASSERT_TRUE(eventually([&] { return exists(object()); }));
    // The name exists before the member has opened its device and started its threads; the pause
    // gives it time to get busy.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(truncate(object().c_str(), 0), 0);
    done.raise();
    EXPECT_EQ(member.finish(), 0) << member.errors();
    EXPECT_EQ(member.signal(), 0);
}

#if defined(__SANITIZE_ADDRESS__)
// GCC defines the macro tested above, while Clang answers through __has_feature. That test is
// nested because a compiler without __has_feature could not parse it in the same condition.
constexpr bool kSanitizerReportsFaults = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitizerReportsFaults = true;
#else
constexpr bool kSanitizerReportsFaults = false;
#endif
#else
constexpr bool kSanitizerReportsFaults = false;
#endif

// The emulator survives bus errors in its own region; one raised by other memory must keep its
// usual effect and not be swallowed.
TEST_F(WorldAccessTest, ABusErrorOutsideTheWorldStillEndsTheProcess) {
    Child member([&] {
        if (vemu_reset(text().c_str()) != 1) return false;
        char path[] = "/tmp/vemu-bus-error-XXXXXX";
        const int fd = mkstemp(path);
        // The file lives on through its descriptor, so nothing is left in /tmp when the process is
        // killed.
        unlink(path);
        if (fd < 0 || ftruncate(fd, 4096) != 0) return false;
        // volatile keeps the compiler from dropping a store whose result is not read.
        volatile unsigned char* page =
            static_cast<unsigned char*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
        if (ftruncate(fd, 0) != 0) return false;
        page[0] = 1;  // beyond the end of the file: the process ends here
        // Reached only if the fault was swallowed; the exit status would then be 0, which neither
        // branch below accepts.
        return true;
    });
    member.start();
    const int status = member.finish();
    if (kSanitizerReportsFaults) {
        EXPECT_NE(status, 0) << "the sanitizer's handler, which came before, reports the fault";
    } else {
        // finish() gives -1 for a child that a signal ended, and signal() tells which one.
        EXPECT_EQ(status, -1);
        EXPECT_EQ(member.signal(), SIGBUS);
    }
}

TEST_F(WorldAccessTest, TheDefaultWorldIsTheUsersOwnAndCannotBeSquatted) {
    if (!canBecomeAnotherUser() || std::getenv("VELMORA_EMULATOR"))
        GTEST_SKIP() << "needs root and VELMORA_EMULATOR unset";
    // The uid is part of the name: for 47011 the object is
    // /dev/shm/velmora-emulator-velmora-47011, and messages call the world "velmora-47011".
    const std::string mine = "/dev/shm/velmora-emulator-velmora-" + std::to_string(kOtherUser);
    // The default name is fixed, so a /dev/shm of the test's own keeps it from meeting a world
    // really in use. The body reports by its return value, which arrives as the status.
    const int status = inPrivateShm([&] {
        // The user joins its default world by its own name.
        Child user(
            [&] {
                char bus[VEMU_BUS_NAME_MAX + 1] = {};
                return vemu_join_default_world() == 1 && exists(mine) && vemu_channel_bus(0, 0, bus, sizeof bus) == 1 &&
                       std::string(bus) == "velmora";
            },
            asUser(kOtherUser, kOtherUser));
        user.start();
        // Once its only member has ended, the world must be gone from under the name. The squatter
        // relies on this too, since it creates the object with O_EXCL.
        if (user.finish() != 0 || exists(mine)) return false;
        // Another user plants a world open to all under that name: the user
        // is refused at once, in one line.
        Child squatter(
            [&] {
                // The object has the size of a world but holds only zeros. It outlives the
                // squatter, which ends at once, so the victim meets a plant that no running
                // process holds.
                const int fd = shm_open(shmName(mine).c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
                return fd >= 0 && fchmod(fd, 0666) == 0 && ftruncate(fd, sizeof(SharedRegion)) == 0;
            },
            asUser(kThirdUser, kThirdUser));
        squatter.start();
        if (squatter.finish() != 0) return false;
        Child victim([&] { return vemu_join_default_world() == 0 && !worldError().empty(); },
                     asUser(kOtherUser, kOtherUser));
        victim.start();
        const std::vector<std::string> lines = linesOf(victim.errors());
        return victim.finish() == 0 && lines.size() == 1 &&
               lines[0].find("cannot join shared world \"velmora-" + std::to_string(kOtherUser) +
                             "\": it belongs to uid " + std::to_string(kThirdUser)) != std::string::npos;
    });
    // 77 means the private /dev/shm could not be set up, so nothing was tested.
    if (status == 77) GTEST_SKIP() << "no mount namespace for a /dev/shm of the test's own";
    EXPECT_EQ(status, 0);
}

// Field lists of one size that differ in the order or the type of two
// fields, and one that is the same as the first under another name.
struct Ordered {
    uint32_t first;
    uint32_t second;
};
// Both fields have the same type, so only their names in order can tell this list from that of
// Ordered.
struct Swapped {
    uint32_t second;
    uint32_t first;
};
// Names and order match Ordered; only the signedness of the second field differs.
struct Retyped {
    uint32_t first;
    int32_t second;
};
struct Same {
    uint32_t first;
    uint32_t second;
};

}  // namespace
}  // namespace emutest

namespace vemu {
// The lists are given inside namespace vemu, which is why the test's own namespaces are closed
// first. Each names the fields in the order in which its struct declares them.
VEMU_LAYOUT(emutest::Ordered, VEMU_FIELD(emutest::Ordered, first), VEMU_FIELD(emutest::Ordered, second));
VEMU_LAYOUT(emutest::Swapped, VEMU_FIELD(emutest::Swapped, second), VEMU_FIELD(emutest::Swapped, first));
VEMU_LAYOUT(emutest::Retyped, VEMU_FIELD(emutest::Retyped, first), VEMU_FIELD(emutest::Retyped, second));
VEMU_LAYOUT(emutest::Same, VEMU_FIELD(emutest::Same, first), VEMU_FIELD(emutest::Same, second));
}  // namespace vemu

namespace emutest {
namespace {

TEST(WorldLayoutTest, TheLayoutHashTellsApartWhatTheSizesCannot) {
    // Keeps the premise true at compile time: all three are 8 bytes, so comparing sizes would find
    // no difference.
    static_assert(sizeof(Ordered) == sizeof(Swapped) && sizeof(Ordered) == sizeof(Retyped));
    EXPECT_NE(vemu::layoutHash<Ordered>(), vemu::layoutHash<Swapped>());
    EXPECT_NE(vemu::layoutHash<Ordered>(), vemu::layoutHash<Retyped>());
    EXPECT_EQ(vemu::layoutHash<Ordered>(), vemu::layoutHash<Same>()) << "the layout, not the type's name, counts";
}

}  // namespace
}  // namespace emutest
