/*
 * Opens an answering adapter and closes it, checking that the platform timer runs just between the
 * two calls.
 */
#include "library_fixture.h"

namespace velmora::testing {
namespace {

using OpenSmoke = LibraryTest;

TEST_F(OpenSmoke, AnsweringAdapterOpensAndCloses) {
    EXPECT_EQ(VCI_OpenDevice(4, 0, 0), 1u);
    EXPECT_TRUE(platform().timerRunning());
    EXPECT_EQ(VCI_CloseDevice(4, 0), 1u);
    EXPECT_FALSE(platform().timerRunning());
}

}  // namespace
}  // namespace velmora::testing
