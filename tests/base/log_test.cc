#include "base/log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/event_loop.h"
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

// A loop that runs its posted work only when told to (the end of a pass).
class ManualLoop : public EventLoop {
 public:
  bool Post(std::function<void()> fn) override {
    posted.push_back(std::move(fn));
    return true;
  }
  void WhenReadable(int, std::function<void()>) override {}
  void WhenWritable(int, std::function<void()>) override {}
  void At(SteadyTime, std::function<void()>) override {}
  void Forget(int) override {}
  bool InLoop() const override { return true; }
  bool Ended() const override { return false; }
  void RunPass() {
    auto fns = std::move(posted);
    posted.clear();
    for (auto& f : fns) f();
  }
  std::vector<std::function<void()>> posted;
};

// Lines of a loop's thread go out together at the end of the pass, in order and whole, even
// into a pipe that another thread writes to meanwhile (at most PIPE_BUF bytes a write), and a
// line longer than that stays whole too.
TEST(Log, LoopLinesGoOutAtTheEndOfThePassWhole) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int saved = dup(STDERR_FILENO);
  dup2(fds[1], STDERR_FILENO);
  close(fds[1]);
  std::string out;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  });
  std::thread other([] {
    for (int i = 0; i < 300; ++i) LOGF("other {} {}", i, std::string(200, 'o'));
  });
  size_t posted = 0;
  {
    ManualLoop loop;
    ScopedEventLoop scope(&loop);
    for (int pass = 0; pass < 20; ++pass) {
      // A line longer than PIPE_BUF cannot be kept whole against a concurrent writer of the
      // pipe (nor could it before): those come once the other writer is done.
      if (pass == 10) other.join();
      for (int i = 0; i < 40; ++i) LOGF("loop {} {} {}", pass, i, std::string(300, 'l'));
      LOGF("long {} {}", pass, std::string(pass < 10 ? 100 : 6000, 'L'));
      posted += loop.posted.size();
      loop.RunPass();
    }
    LOGF("at the end of the loop's scope");
  }
  dup2(saved, STDERR_FILENO);
  close(saved);
  reader.join();
  close(fds[0]);

  EXPECT_EQ(posted, 20u);  // one flush per pass
  int loopLines = 0, longLines = 0, otherLines = 0;
  int expectPass = 0, expectI = 0;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::string l = out.substr(start, end - start);
    start = end + 1;
    ASSERT_TRUE(HasTimestamp(l)) << l.substr(0, 80);
    if (l.find(": other ") != std::string::npos) {
      EXPECT_EQ(l.substr(l.size() - 201), " " + std::string(200, 'o'));
      ++otherLines;
    } else if (l.find(": loop ") != std::string::npos) {
      EXPECT_NE(
          l.find(": loop " + std::to_string(expectPass) + " " + std::to_string(expectI) + " "),
          std::string::npos)
          << l.substr(0, 80);
      EXPECT_EQ(l.substr(l.size() - 301), " " + std::string(300, 'l'));
      ++loopLines;
      ++expectI;
    } else if (l.find(": long ") != std::string::npos) {
      EXPECT_EQ(expectI, 40);
      size_t n = expectPass < 10 ? 100 : 6000;
      EXPECT_EQ(l.substr(l.size() - n - 1), " " + std::string(n, 'L'));
      ++longLines;
      ++expectPass;
      expectI = 0;
    } else {
      EXPECT_NE(l.find("at the end of the loop's scope"), std::string::npos) << l.substr(0, 80);
    }
  }
  EXPECT_EQ(loopLines, 800);
  EXPECT_EQ(longLines, 20);
  EXPECT_EQ(otherLines, 300);
  EXPECT_NE(out.find("at the end of the loop's scope"), std::string::npos);
}

}  // namespace
}  // namespace ondrel::log
