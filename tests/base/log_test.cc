#include "base/log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace ondrel::log {
namespace {

// "YYYY/MM/DD HH:MM:SS " at the start of `l`.
bool HasTimestamp(const std::string& l) {
  const std::string form = "dddd/dd/dd dd:dd:dd ";
  if (l.size() < form.size()) return false;
  for (size_t i = 0; i < form.size(); ++i) {
    if (form[i] == 'd' ? (l[i] < '0' || l[i] > '9') : l[i] != form[i]) return false;
  }
  return true;
}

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
  EXPECT_TRUE(HasTimestamp(out)) << out;
  size_t lf = out.find('\n');
  ASSERT_NE(lf, std::string::npos);
  std::string first = out.substr(20, lf - 20);
  EXPECT_EQ(first.rfind("log_test.cc:", 0), 0u) << first;
  EXPECT_NE(first.find(": [Tag] value 42"), std::string::npos) << first;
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
  size_t lines = 0, start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::string l = out.substr(start, end - start);
    EXPECT_TRUE(HasTimestamp(l) && l.substr(20, 12) == "log_test.cc:" &&
                l.find(": thread ") != std::string::npos && l.size() > 300 &&
                l.substr(l.size() - 301) == " " + std::string(300, 'x'))
        << l;
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, 1600u);
}

}  // namespace
}  // namespace ondrel::log
