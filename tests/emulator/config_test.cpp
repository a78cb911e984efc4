// SPDX-License-Identifier: MIT
// Configuration text, as given to vemu_reset and in VELMORA_EMULATOR.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "emulator_fixture.h"

namespace emutest {
namespace {

// The buffer has room for the terminator and starts zeroed, so a failed query gives an empty name.
// EXPECT is used because a function that returns a value cannot contain ASSERT.
std::string busOf(uint32_t adapter, uint32_t channel) {
    char name[VEMU_BUS_NAME_MAX + 1] = {};
    EXPECT_EQ(vemu_channel_bus(adapter, channel, name, sizeof name), 1);
    return name;
}

using ConfigTest = EmulatorTest;

TEST_F(ConfigTest, DefaultIsOneAdapterOnItsOwnBus) {
    ASSERT_EQ(vemu_reset(nullptr), 1);
    EXPECT_EQ(adapterState(0).attached, 1u);
    for (uint32_t adapter = 1; adapter < VEMU_MAX_ADAPTERS; ++adapter) EXPECT_EQ(adapterState(adapter).attached, 0u);
    EXPECT_EQ(busOf(0, 0), "a0");
    EXPECT_EQ(busOf(0, 1), "a0");
}

TEST_F(ConfigTest, TextSetsAdaptersIdentitiesWiringGeneratorAndClock) {
    // Items are separated by semicolons or new lines. An item without an adapter number, such as
    // ts=5, applies to the adapters in general; a numbered one changes that adapter alone.
    ASSERT_EQ(vemu_reset("adapters=3; ts=5\n"
                         "1.serial=42; 1.type=AB; 0.presence=0x01; 2.answer=never; 1.answer=3\n"
                         "2.identity=000102030405060708090A0B0C0D0E0F; 2.clock=1000000\n"
                         "bus.shared=0:0,1:1\n"
                         "gen=bus:shared,id:0x55,len:2,rate:max,count:3,bitrate:500000\n"
                         "clock=virtual"),
              1);
    const VemuAdapterState first = adapterState(0), second = adapterState(1), third = adapterState(2);
    EXPECT_EQ(adapterState(3).attached, 0u);
    EXPECT_EQ(first.identity[6], '5');
    EXPECT_EQ(second.identity[6], '5');
    // The type is padded with spaces to five characters, and the serial number with leading zeros
    // to nine digits, which fill bytes 7 to 15 of the identity.
    EXPECT_EQ(0, std::memcmp(second.identity, "AB   ", 5));
    EXPECT_EQ(0, std::memcmp(second.identity + 7, "000000042", 9));
    EXPECT_EQ(first.presence, 0x01u);
    EXPECT_EQ(second.first_answered_query, 3u);
    EXPECT_EQ(third.first_answered_query, uint32_t(VEMU_NEVER_ANSWER));
    // An identity given in hex replaces all sixteen bytes, including the character that ts=5 would
    // set.
    for (uint8_t i = 0; i < 16; ++i) EXPECT_EQ(third.identity[i], i);
    EXPECT_EQ(vemu_now_us(), 0u) << "the virtual clock starts at 0";
    // An adapter's clock has its own starting value, apart from the emulator's time, which is
    // still 0.
    EXPECT_EQ(vemu_adapter_time_us(2), 1000000u);
    // Wiring moves just the channels that are listed; the other channel of each adapter stays on
    // the adapter's own bus.
    EXPECT_EQ(busOf(0, 0), "shared");
    EXPECT_EQ(busOf(0, 1), "a0");
    EXPECT_EQ(busOf(1, 1), "shared");
    EXPECT_EQ(busOf(1, 0), "a1");

    openLink(0);
    // Code 3 is 500 kbit/s and has to match the generator's bitrate, otherwise the channel would
    // see bus errors instead of frames.
    startChannel(0, 0, 3);
    vemu_advance_time_us(5000);
    EXPECT_EQ(vemu_generator_sent(1), 3u);
    const std::vector<DecodedRecord> frames = drainFrames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].codeWord, 0x55u);
    // The item gives no data, and the third frame carries 2 in its first byte, a count that starts
    // at 0.
    EXPECT_EQ(frames[2].data[0], 2u);
}

TEST_F(ConfigTest, ItemsThatCannotBeUnderstoodAreSkippedAndTheRestApplied) {
    // Among the limits crossed here: a serial number has at most nine digits, ts is a single
    // character, channels are 0 and 1, a standard identifier ends at 0x7FF, hex data needs whole
    // bytes, and presence must fit in one byte.
    const char* const broken[] = {
        "bogus",         "1.serial=1234567890", "0.ts=56",      "bus.x=0:2",   "bus.x=5:0",      "gen=rate:fast",
        "gen=id:0x800",  "gen=bitrate:2000000", "gen=data:123", "7.type=X",    "adapters=17",    "clock=sometimes",
        "0.identity=00", "0.answer=0",          "x.type=AB",    "attach=3,16", "0.presence=256",
    };
    for (const char* item : broken) {
        // The broken item stands between two good ones, so the checks prove that items before and
        // after it still apply although the call as a whole returns 0.
        const std::string text = std::string("adapters=2;") + item + ";1.ts=5";
        EXPECT_EQ(vemu_reset(text.c_str()), 0) << item;
        EXPECT_EQ(adapterState(1).attached, 1u) << item;
        EXPECT_EQ(adapterState(1).identity[6], '5') << item;
        EXPECT_EQ(vemu_generator_sent(1), 0u) << item;
    }
    EXPECT_EQ(adapterState(3).attached, 0u) << "attach=3,16 is refused whole";
}

TEST_F(ConfigTest, SpacesAroundSeparatorsAreAccepted) {
    struct Spelling {
        const char* text;
        const char* tight;  // the same without spaces
    };
    const Spelling spellings[] = {
        {"adapters = 3; bus.lab = 0:0 , 2 : 1", "adapters=3;bus.lab=0:0,2:1"},
        {" adapters=3 ;\t1.ts = 5 ; attach = 4 , 5 ", "adapters=3;1.ts=5;attach=4,5"},
        {"adapters=2; gen = bus : a1 , id : 0x55 , len : 1 , rate : max , count : 2",
         "adapters=2;gen=bus:a1,id:0x55,len:1,rate:max,count:2"},
        {"adapters=2 ;  0.serial =  42  ; 1.answer = never", "adapters=2;0.serial=42;1.answer=never"},
    };
    // busOf expects its query to succeed, so an adapter that is not attached gets an empty name
    // here instead of a failed check.
    const auto busIfAttached = [](uint32_t adapter, uint32_t channel) {
        return adapterState(adapter).attached ? busOf(adapter, channel) : std::string();
    };
    for (const Spelling& spelling : spellings) {
        SCOPED_TRACE(spelling.text);
        ASSERT_EQ(vemu_reset(spelling.tight), 1);
        std::vector<VemuAdapterState> expected;
        // Six adapters reach up to number 5, the highest that any spelling attaches. The state is
        // saved before the spaced text resets the emulator.
        for (uint32_t adapter = 0; adapter < 6; ++adapter) expected.push_back(adapterState(adapter));
        const std::string expectedBus = busIfAttached(2, 1), ownBus = busIfAttached(1, 0);
        ASSERT_EQ(vemu_reset(spelling.text), 1);
        for (uint32_t adapter = 0; adapter < 6; ++adapter) {
            const VemuAdapterState state = adapterState(adapter);
            EXPECT_EQ(state.attached, expected[adapter].attached) << adapter;
            EXPECT_EQ(0, std::memcmp(state.identity, expected[adapter].identity, VEMU_IDENTITY_SIZE)) << adapter;
            EXPECT_EQ(state.first_answered_query, expected[adapter].first_answered_query) << adapter;
        }
        EXPECT_EQ(busIfAttached(2, 1), expectedBus);
        EXPECT_EQ(busIfAttached(1, 0), ownBus);
    }
    // The generator item runs as written tight.
    ASSERT_EQ(vemu_reset("adapters=2; gen = bus : a1 , id : 0x55 , len : 1 , rate : max , count : 2; clock=virtual"),
              1);
    // Bus a1 is the own bus of adapter 1, so the generator's frames are read there and not on
    // adapter 0.
    openLink(1);
    startChannel(1, 0);
    vemu_advance_time_us(1000);
    const std::vector<DecodedRecord> frames = drainFrames(1);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].codeWord, 0x55u);
}

TEST_F(ConfigTest, FaultItemsCountDriverCalls) {
    ASSERT_EQ(vemu_reset("clock=virtual; 0.fail_writes=2; 0.overreport_reads=always; 0.hang_writes=0x0"), 1);
    openLink();
    EXPECT_EQ(write(0, command(0, CMD_QUERY_INFO)), 0);
    EXPECT_EQ(write(0, command(0, CMD_QUERY_INFO)), 0);
    EXPECT_EQ(write(0, command(0, CMD_QUERY_INFO)), 1) << "hang_writes=0 is off";
    for (int i = 0; i < 2; ++i) EXPECT_EQ(readOnce(0, 512).size(), 512u) << "every read claims the whole buffer";
    // vemu_configure keeps the link open, where a reset would need a new openLink. Over-reporting
    // has to be switched off first so that the last read can come back empty.
    ASSERT_EQ(vemu_configure("0.overreport_reads=0; 0.fail_reads=1"), 1);
    uint8_t buffer[64];
    uint32_t length = sizeof buffer;
    // Called directly because readOnce expects the read to succeed.
    EXPECT_EQ(CH375ReadData(0, buffer, &length), 0);
    EXPECT_EQ(readOnce(0, 64).size(), 0u);
    // The refused values are a word other than the accepted one, a negative count, a count that
    // needs 33 bits, and an adapter that is not attached.
    for (const char* item : {"0.hang_reads=often", "0.hang_reads=-1", "0.fail_writes=0x100000000", "1.hang_reads=1"})
        EXPECT_EQ(vemu_configure(item), 0) << item;
}

TEST_F(ConfigTest, ConfigureAddsToTheCurrentState) {
    ASSERT_EQ(vemu_configure("attach=4,5;5.ts=x"), 1);
    EXPECT_EQ(adapterState(0).attached, 1u);
    EXPECT_EQ(adapterState(4).attached, 1u);
    EXPECT_EQ(adapterState(5).identity[6], 'x');
    // Setting the number of adapters detaches those added by attach as well.
    EXPECT_EQ(vemu_configure("adapters=0"), 1);
    EXPECT_EQ(adapterState(0).attached, 0u);
    EXPECT_EQ(adapterState(5).attached, 0u);
    // A null text is an error here, while vemu_reset takes it as a request for the defaults.
    EXPECT_EQ(vemu_configure(nullptr), 0);
}

// The variable is read once at load: each test runs itself again in a child
// process that has the variable set, and the child checks the state.
bool isChild() { return std::getenv("VEMU_TEST_CHILD") != nullptr; }

// Returns the status of the child, 0 when its checks passed; its output is discarded. The text is
// put between single quotes for the shell, so it must not contain one itself. The filter limits
// the child to the current test, which then takes the isChild branch and starts no further
// process.
int runChild(const std::string& variable) {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string command = "VEMU_TEST_CHILD=1 VELMORA_EMULATOR='" + variable + "' '" +
                                std::filesystem::read_symlink("/proc/self/exe").string() + "' --gtest_filter='" +
                                test->test_suite_name() + "." + test->name() + "' >/dev/null 2>&1";
    return std::system(command.c_str());
}

// A plain TEST without the fixture, whose SetUp would reset the emulator and wipe out what the
// variable configured.
TEST(EnvironmentTest, VariableConfiguresTheEmulatorAtLoad) {
    if (!isChild()) {
        EXPECT_EQ(runChild("adapters=3;2.ts=5;bus.lab=2:0,0:1"), 0);
        return;
    }
    EXPECT_EQ(adapterState(2).attached, 1u);
    EXPECT_EQ(adapterState(3).attached, 0u);
    EXPECT_EQ(adapterState(2).identity[6], '5');
    EXPECT_EQ(busOf(2, 0), "lab");
    EXPECT_EQ(busOf(0, 1), "lab");
}

TEST(EnvironmentTest, InvalidVariableLeavesTheDefault) {
    if (!isChild()) {
        EXPECT_EQ(runChild(";;=;adapters=;bus.=1:1;gen=,,;\x7f"), 0);
        return;
    }
    // Reached in the child alone: none of the malformed items may have changed the default of one
    // adapter without a generator.
    EXPECT_EQ(adapterState(0).attached, 1u);
    EXPECT_EQ(adapterState(1).attached, 0u);
    EXPECT_EQ(vemu_generator_sent(1), 0u);
}

}  // namespace
}  // namespace emutest
