#include "base/cores.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/pinned.h"

namespace ondrel {
namespace {

using testing::AffinityCores;
using testing::PinToFirstCores;

// Each statement runs in a child process (re-started for it), pinned there, and exits with the
// count it saw.
TEST(CoresTest, CountTheCoresOfTheAffinityMaskOfAPinnedChild) {
  if (AffinityCores() < 2) GTEST_SKIP() << "needs two usable cores";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!PinToFirstCores(2)) _exit(100);
        _exit(UsableCores());
      },
      ::testing::ExitedWithCode(2), "");
  EXPECT_EXIT(
      {
        if (!PinToFirstCores(1)) _exit(100);
        _exit(UsableCores());
      },
      ::testing::ExitedWithCode(1), "");
  // Two I/O threads at the least, also on one core.
  EXPECT_EXIT(
      {
        if (!PinToFirstCores(1)) _exit(100);
        _exit(IoThreads());
      },
      ::testing::ExitedWithCode(2), "");
  EXPECT_EQ(UsableCores(), AffinityCores());
}

}  // namespace
}  // namespace ondrel
