/*
 * Runs real child processes through RunCommand with an argument list, text for standard input and
 * a time limit, and checks what comes back: the captured output on success, or an error whose
 * message tells the exit status, the program not found or the expired limit.
 */
#include "mounts/command.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace ondrel::mounts {
namespace {

TEST(RunCommand, OutputExitStatusAndLimits) {
  auto out = RunCommand({"cat"}, "fed through standard input", std::chrono::seconds(10));
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(*out, "fed through standard input");

  // A large input that the child never reads must not hang or kill the caller.
  auto ignored = RunCommand({"true"}, std::string(4 << 20, 'x'), std::chrono::seconds(10));
  EXPECT_TRUE(ignored.ok()) << ignored.error().message();

  auto failed =
      RunCommand({"sh", "-c", "echo out; echo err >&2; exit 3"}, "", std::chrono::seconds(10));
  ASSERT_TRUE(failed.failed());
  EXPECT_EQ(failed.error().message(), "exit status 3");

  auto missing = RunCommand({"no-such-program-here"}, "", std::chrono::seconds(10));
  ASSERT_TRUE(missing.failed());
  EXPECT_EQ(missing.error().message(),
            "exec: \"no-such-program-here\": executable file not found in $PATH");

  // The child would sleep for 30 s, so coming back within 10 s shows that the limit of 300 ms
  // ended the wait.
  auto t0 = std::chrono::steady_clock::now();
  auto slow = RunCommand({"sleep", "30"}, "", std::chrono::milliseconds(300));
  ASSERT_TRUE(slow.failed());
  EXPECT_EQ(slow.error().message(), "timed out after 300ms");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

}  // namespace
}  // namespace ondrel::mounts
