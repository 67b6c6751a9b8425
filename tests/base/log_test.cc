#include "base/log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace ondrel::log {
namespace {

// Runs `fn` with standard error redirected into a file and returns what was written.
template <class Fn>
std::string CaptureStderr(Fn fn) {
  ondrel::testing::TempDir tmp;
  std::string p = tmp / "err";
  int saved = dup(STDERR_FILENO);
  FILE* f = fopen(p.c_str(), "w");
  dup2(fileno(f), STDERR_FILENO);
  fn();
  dup2(saved, STDERR_FILENO);
  close(saved);
  fclose(f);
  return ondrel::testing::ReadFile(p);
}

TEST(Log, LineFormat) {
  setenv("TZ", "", 1);  // empty TZ is UTC
  tzset();
  std::string out = CaptureStderr([] {
    LOGF("[Tag] value {}", 42);
    Write("/some/dir/file.cc", 7, "ends in LF\n");
  });
  unsetenv("TZ");
  tzset();
  const std::regex line1(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d log_test\.cc:\d+: \[Tag\] value 42\n)");
  EXPECT_TRUE(std::regex_search(out, line1)) << out;
  EXPECT_NE(out.find(" file.cc:7: ends in LF\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("\n\n"), std::string::npos) << out;
}

TEST(Log, ConcurrentLinesStayWhole) {
  std::string out = CaptureStderr([] {
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; ++t) {
      ts.emplace_back([t] {
        for (int i = 0; i < 200; ++i) LOGF("thread {} line {} {}", t, i, std::string(300, 'x'));
      });
    }
    for (auto& th : ts) th.join();
  });
  const std::regex whole(R"(^\S+ \S+ log_test\.cc:\d+: thread \d line \d+ x{300}$)");
  size_t lines = 0, start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::string l = out.substr(start, end - start);
    EXPECT_TRUE(std::regex_match(l, whole)) << l;
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, 1600u);
}

}  // namespace
}  // namespace ondrel::log
