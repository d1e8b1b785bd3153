// Checks of how tests learn where they must run rather than skip.
#include "environment.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace picstamp {
namespace {

// Where CI or a guest demands a test, its skip is a failure.
TEST(SkipUnlessRequired, FailsWhereTheTestMustRun) {
  {
    const test::ScopedVariable ci("PICSTAMP_TEST_ALL_FILE_SYSTEMS", "1");
    EXPECT_FATAL_FAILURE(test::skipUnlessRequired("no disk here"),
                         "no disk here");
  }
  const test::ScopedVariable guest("PICSTAMP_IN_GUEST", "6.12");
  EXPECT_FATAL_FAILURE(
      test::skipUnlessRequired("no ntfs3 driver", test::Required::inGuests),
      "no ntfs3 driver");
}

}  // namespace
}  // namespace picstamp
