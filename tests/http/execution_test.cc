// How the server runs requests: waits suspend the connection's coroutine instead of holding a
// thread, limits end stalled transfers, and shut-down is bounded whatever a handler does.

#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/wait.h"
#include "http/blocking.h"
#include "http/server.h"
#include "http/test_server.h"
#include "support/eventually.h"
#include "support/http_client.h"

namespace ondrel::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ondrel::testing::DialLoopback;
using ondrel::testing::Eventually;
using ondrel::testing::HttpClient;
using ondrel::testing::HttpDo;
using ondrel::testing::HttpResponse;
using testing::TestServer;

ServerOptions Opts(unsigned ioThreads, std::chrono::milliseconds read = 30s,
                   std::chrono::milliseconds write = 30s) {
  ServerOptions o;
  o.ioThreads = ioThreads;
  o.readTimeout = read;
  o.writeTimeout = write;
  return o;
}

// Waits through the service's primitive: a coroutine is suspended, a thread sleeps.
void Pause(std::chrono::milliseconds d) {
  Event never;
  never.WaitUntil(Clock::now() + d);
}

int ThreadCount() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

void SendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// Everything until the peer closes (or `limit` passes).
std::string ReadAll(int fd, std::chrono::milliseconds limit = 20s) {
  std::string out;
  auto until = Clock::now() + limit;
  char buf[65536];
  while (Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Reads until `needle` arrived; false after `limit`.
bool ReadUntil(int fd, const std::string& needle, std::string* out,
               std::chrono::milliseconds limit = 20s) {
  auto until = Clock::now() + limit;
  char buf[65536];
  while (out->find(needle) == std::string::npos) {
    if (Clock::now() >= until) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    out->append(buf, static_cast<size_t>(n));
  }
  return true;
}

// ---- waits free the thread ----

TEST(ExecutionTest, BlockingWorkAndWaitsLeaveTheOnlyIoThreadFree) {
  std::atomic<bool> slowDone{false};
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/pool") {
          Error e = RunBlocking([] { std::this_thread::sleep_for(1500ms); });
          if (e.failed()) return ReplyServerBusy(w);
          slowDone = true;
        } else if (r.path == "/wait") {
          Pause(1500ms);
          slowDone = true;
        }
        (void)w.Write("done " + r.path);
      },
      Opts(1));
  for (const char* slow : {"/pool", "/wait"}) {
    SCOPED_TRACE(slow);
    slowDone = false;
    auto f = std::async(std::launch::async, [&] { return HttpDo(srv.port(), "GET", slow); });
    std::this_thread::sleep_for(100ms);
    // The one I/O thread serves others while the slow request waits.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(HttpDo(srv.port(), "GET", "/fast").body, "done /fast");
    EXPECT_FALSE(slowDone.load());
    EXPECT_EQ(f.get().body, std::string("done ") + slow);
  }
}

TEST(ExecutionTest, SharedMutexHoldersAcrossWaitsOnTwoThreadsAllComplete) {
  SharedMutex mu;
  int value = 0;
  std::atomic<int> readersInside{0}, maxReaders{0};
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/w") {
          mu.lock();
          int v = value;
          Pause(2ms);  // the lock is held across a wait: others on this thread go on
          value = v + 1;
          mu.unlock();
        } else {
          mu.lock_shared();
          int now = ++readersInside;
          int m = maxReaders.load();
          while (now > m && !maxReaders.compare_exchange_weak(m, now)) {
          }
          Pause(2ms);
          --readersInside;
          mu.unlock_shared();
        }
        (void)w.Write("ok");
      },
      Opts(2));
  constexpr int kClients = 64, kEach = 10;
  std::vector<std::future<int>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::async(std::launch::async, [&, i] {
      HttpClient c(srv.port());
      int ok = 0;
      for (int k = 0; k < kEach; ++k) {
        if (c.Do("GET", (i + k) % 3 == 0 ? "/w" : "/r").body == "ok") ++ok;
      }
      return ok;
    }));
  }
  int ok = 0;
  for (auto& f : clients) ok += f.get();
  EXPECT_EQ(ok, kClients * kEach);
  int writes = 0;
  for (int i = 0; i < kClients; ++i) {
    for (int k = 0; k < kEach; ++k) writes += (i + k) % 3 == 0;
  }
  EXPECT_EQ(value, writes);         // exclusive holders never overlapped
  EXPECT_GT(maxReaders.load(), 1);  // shared holders did
}

TEST(ExecutionTest, TwoThousandSilentConnectionsAddNoThread) {
  rlimit nofile{};
  ::getrlimit(RLIMIT_NOFILE, &nofile);
  if (nofile.rlim_cur < 4600) {
    nofile.rlim_cur = std::min<rlim_t>(nofile.rlim_max, 8192);
    ::setrlimit(RLIMIT_NOFILE, &nofile);
  }
  if (nofile.rlim_cur < 4600) GTEST_SKIP() << "descriptor limit too low";
  TestServer srv([](ResponseWriter& w, Request&) { (void)w.Write("alive"); }, Opts(2));
  EXPECT_EQ(HttpDo(srv.port(), "GET", "/").body, "alive");
  int before = ThreadCount();
  std::vector<int> fds;
  for (int i = 0; i < 2000; ++i) {
    int fd = DialLoopback(srv.port());
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    if (i % 2 == 1) SendAll(fd, "GET / HTTP/1.1\r\nHo");  // half a head, then silence
  }
  // Accepted in order: once a later connection is answered, all 2 000 are being served.
  EXPECT_EQ(HttpDo(srv.port(), "GET", "/").body, "alive");
  EXPECT_LE(ThreadCount(), before);
  for (int fd : fds) ::close(fd);
}

// ---- limits ----

TEST(ExecutionTest, WriteLimitEndsADownloadNobodyReads) {
  std::promise<Error> result;
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        if (r.path != "/big") return (void)w.Write("fast");
        std::string chunk(1 << 20, 'x');
        Error e;
        for (int i = 0; i < 256 && e.ok(); ++i) e = w.Write(chunk);
        result.set_value(e);
      },
      Opts(1, 30s, 500ms));
  int fd = DialLoopback(srv.port());
  SendAll(fd, "GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  auto f = result.get_future();
  // Meanwhile the thread is free for others.
  EXPECT_EQ(HttpDo(srv.port(), "GET", "/").body, "fast");
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(f.get().message(), "i/o timeout");
  ::close(fd);
}

TEST(ExecutionTest, ReadLimitEndsABodyThatStalls) {
  std::promise<Error> result;
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        if (r.path != "/up") return (void)w.Write("fast");
        auto body = r.ReadBody(1 << 20);
        result.set_value(body.error());
        (void)w.Write("never seen");
      },
      Opts(1, 500ms));
  int fd = DialLoopback(srv.port());
  SendAll(fd, "PUT /up HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789");
  auto f = result.get_future();
  EXPECT_EQ(HttpDo(srv.port(), "GET", "/").body, "fast");
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(f.get().message(), "i/o timeout");
  EXPECT_EQ(ReadAll(fd), "");  // no answer on a broken request: the connection closes
  ::close(fd);
}

// A failed body read tells its kind by code: a body that breaks the framing is the client's
// fault, a stall runs out of time, a vanished client leaves the connection unavailable.
TEST(ExecutionTest, BodyReadFailuresCarryTheirCodes) {
  struct Case {
    const char* name;
    const char* request;
    bool closeAfterSend;
    ErrorCode code;
    const char* message;
  };
  const Case cases[] = {
      {"bad chunk", "PUT /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       false, ErrorCode::kInvalidArgument, "malformed request body"},
      {"stall", "PUT /up HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789", false,
       ErrorCode::kDeadlineExceeded, "i/o timeout"},
      {"vanished", "PUT /up HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789", true,
       ErrorCode::kUnavailable, "unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<Error> result;
    TestServer srv(
        [&](ResponseWriter& w, Request& r) {
          auto body = r.ReadBody(1 << 20);
          result.set_value(body.error());
          (void)w.Write("never seen");
        },
        Opts(1, 300ms));
    int fd = DialLoopback(srv.port());
    SendAll(fd, c.request);
    if (c.closeAfterSend) ::shutdown(fd, SHUT_WR);
    auto f = result.get_future();
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    Error err = f.get();
    EXPECT_TRUE(err.Is(c.code)) << static_cast<int>(err.code());
    EXPECT_EQ(err.message(), c.message);
    ::close(fd);
  }
}

// ---- 100-continue, short answers, late failures ----

TEST(ExecutionTest, ContinueIsNeverSentOnceTheAnswerStarted) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    if (r.path == "/early") return (void)w.Write("no thanks");
    if (r.path == "/late") {
      (void)w.Write(std::string(40000, 'a'));  // the answer is on its way before the read
      auto body = r.ReadBody(100);
      (void)w.Write(body.ok() ? "|" + *body : "|failed");
      return;
    }
    auto body = r.ReadBody(100);
    (void)w.Write("got " + body.value());
  });
  const std::string head =
      " HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n";
  {
    // Early answer, body never read: no interim answer, and the connection ends after it.
    int fd = DialLoopback(srv.port());
    SendAll(fd, "PUT /early" + head);
    std::string got = ReadAll(fd);
    EXPECT_EQ(got.find("100 Continue"), std::string::npos) << got;
    EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
    EXPECT_NE(got.find("no thanks"), std::string::npos) << got;
    ::close(fd);
  }
  {
    // The answer started, then the handler reads: the client that sends its body anyway
    // gets a clean response without "100 Continue" inside it.
    int fd = DialLoopback(srv.port());
    SendAll(fd, "PUT /late" + head);
    std::string got;
    ASSERT_TRUE(ReadUntil(fd, std::string(1000, 'a'), &got));
    SendAll(fd, "data");
    ASSERT_TRUE(ReadUntil(fd, "|data", &got)) << got.substr(0, 200);
    EXPECT_EQ(got.find("100 Continue"), std::string::npos);
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    ::close(fd);
  }
  {
    // The ordinary case: the interim answer comes first, then the body is read.
    int fd = DialLoopback(srv.port());
    SendAll(fd, "PUT /read" + head);
    std::string got;
    ASSERT_TRUE(ReadUntil(fd, "\r\n\r\n", &got));
    EXPECT_EQ(got, "HTTP/1.1 100 Continue\r\n\r\n");
    SendAll(fd, "data");
    ASSERT_TRUE(ReadUntil(fd, "got data", &got));
    ::close(fd);
  }
}

TEST(ExecutionTest, ShortContentLengthOrLateExceptionCloseTheConnection) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    if (r.path == "/short") {
      w.header().Set("Content-Length", "10");
      (void)w.Write("four");
      return;
    }
    (void)w.Write(std::string(100000, 'b'));  // chunked, and on the wire
    throw std::runtime_error("after the header");
  });
  for (const char* path : {"/short", "/throw"}) {
    SCOPED_TRACE(path);
    int fd = DialLoopback(srv.port());
    SendAll(fd, std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string got = ReadAll(fd);  // returns only once the server closed
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got.substr(0, 100);
    EXPECT_EQ(got.find("Internal Server Error"), std::string::npos);
    if (std::string(path) == "/short") {
      EXPECT_EQ(got.substr(got.size() - 4), "four");
    } else {
      EXPECT_EQ(got.find("0\r\n\r\n"), std::string::npos);  // never a clean end
    }
    ::close(fd);
  }
  EXPECT_EQ(HttpDo(srv.port(), "GET", "/short").status, 200);
}

// ---- shut-down ----

TEST(ExecutionTest, ShutdownStopsLongWorkAfterTheGracePeriod) {
  std::atomic<bool> stopped{false};
  std::promise<void> started;
  auto startedF = started.get_future();
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        started.set_value();
        // "Hashing" on the blocking pool in chunks, watching the stop between them.
        Error e = RunBlocking([&] {
          while (!r.stop.stop_requested()) std::this_thread::sleep_for(1ms);
          stopped = true;
        });
        (void)w.Write(e.ok() ? "stopped" : "busy");
      },
      Opts(2));
  auto client = std::async(std::launch::async, [&] { return HttpDo(srv.port(), "GET", "/"); });
  ASSERT_EQ(startedF.wait_for(20s), std::future_status::ready);
  auto t0 = Clock::now();
  EXPECT_EQ(srv.server().Shutdown(300ms).message(), "context deadline exceeded");
  EXPECT_TRUE(Eventually([&] { return stopped.load(); }, 5s));
  (void)srv.Stop();
  EXPECT_LT(Clock::now() - t0, 5s);
  client.get();
}

TEST(ExecutionTest, ServerGoesWithinASecondOfGraceWhateverTheHandlerDoes) {
  std::promise<void> started;
  auto startedF = started.get_future();
  std::atomic<bool> release{false}, finished{false};
  auto server = std::make_unique<TestServer>(
      [&](ResponseWriter& w, Request&) {
        started.set_value();
        // Ignores every stop and blocks its thread outright.
        while (!release.load()) std::this_thread::sleep_for(5ms);
        (void)w.Write("late");
        finished = true;
      },
      Opts(2));
  int fd = DialLoopback(server->port());
  SendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(startedF.wait_for(20s), std::future_status::ready);
  auto t0 = Clock::now();
  EXPECT_EQ(server->Stop(200ms).message(), "http: Server closed");
  server.reset();  // the destructor waits a second at most
  auto took = Clock::now() - t0;
  EXPECT_LT(took, 200ms + 1s + 2s);  // grace + 1 s, with room for a loaded machine
  release = true;
  EXPECT_TRUE(Eventually([&] { return finished.load(); }));
  ::close(fd);
}

// ---- thread starts that fail ----

// Runs in a child process (re-executed test binary) whose user may not create threads.
TEST(ExecutionTest, ThreadLimitChild) {
  if (std::getenv("ONDREL_THREAD_LIMIT_CHILD") == nullptr) GTEST_SKIP() << "child only";
  TestServer srv(
      [](ResponseWriter& w, Request&) {
        Error e = RunBlocking([] {});
        if (e.failed()) return ReplyServerBusy(w);
        (void)w.Write("ran");
      },
      Opts(1));
  if (::getuid() == 0) {
    ASSERT_EQ(::setgid(65534), 0);
    ASSERT_EQ(::setuid(65534), 0);  // root is not held to RLIMIT_NPROC
  }
  rlimit one{1, 1};
  ASSERT_EQ(::setrlimit(RLIMIT_NPROC, &one), 0);
  EXPECT_THROW(std::thread([] {}).join(), std::system_error);  // the limit holds
  // No pool thread can start: the request gets 503, nothing aborts.
  HttpResponse r = HttpDo(srv.port(), "GET", "/");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "server busy\n");
  // A server that cannot start its threads reports it.
  ServerOptions o = Opts(1);
  o.address = "127.0.0.1:0";
  o.handler = [](ResponseWriter&, Request&) {};
  Server second(o);
  EXPECT_NE(second.ListenAndServe().message().find("cannot start a thread"), std::string::npos);
}

TEST(ExecutionTest, FailedThreadStartsAnswerServerBusyInsteadOfAborting) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("ONDREL_THREAD_LIMIT_CHILD", "1", 1);
    // The leak check at exit needs a thread of its own, which the child may not have.
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    ::setenv("ASAN_OPTIONS", (asan + ":detect_leaks=0").c_str(), 1);
    ::execl("/proc/self/exe", "http_test", "--gtest_filter=ExecutionTest.ThreadLimitChild",
            nullptr);
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace ondrel::http
