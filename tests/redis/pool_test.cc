/*
 * Runs the connection pool against a real Redis server and checks what callers see: converted
 * replies, error texts and codes, deadlines, cancellation, closing, ordering, counters and
 * recovery. Do, Call and Pipeline block the caller until the replies or a failure arrive, while
 * Submit reports through a callback. Stalls come from a script that keeps the server busy, run on
 * a side thread while a second pool probes until the server goes silent. Tests that need callers
 * to share a connection set the pool size to one. Time bounds are chosen to lie between the limit
 * under test and the moment the server would have answered anyway.
 */
#include "redis/pool.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/wait.h"
#include "fixtures.h"
#include "support/redis_server.h"

namespace ondrel::redis {
namespace {

using namespace std::chrono_literals;
using Type = Reply::Type;

// The bytes of a literal, NULs included.
template <size_t N>
std::string Bytes(const char (&s)[N]) {
  // N counts the literal's closing NUL, which is dropped; the explicit length keeps the NULs
  // inside. A literal of a, NUL and b has N = 4 and gives three bytes.
  return std::string(s, N - 1);
}

class PoolTest : public ondrel::testing::RedisTest {
 protected:
  // All options but the address keep their defaults; tests that need a single connection or short
  // limits build their own Pool.
  std::unique_ptr<Pool> NewPool() {
    Options o;
    o.addr = redis().address();
    return std::make_unique<Pool>(o);
  }
};

TEST_F(PoolTest, RepliesOfEveryTypeAreConverted) {
  auto p = NewPool();
  auto d = After(5s);
  struct Case {
    std::vector<std::string> argv;
    Type type;
    std::string str;
    int64_t integer;
  };
  // The rows run in order and build on each other: SET makes k a string, GET reads it and HSET
  // then fails on it. A missing n counts as 0, so INCRBY with -7 answers -7.
  const std::vector<Case> cases = {
      {{"SET", "k", "v"}, Type::kStatus, "OK", 0},
      {{"GET", "k"}, Type::kString, "v", 0},
      {{"GET", "missing"}, Type::kNil, "", 0},
      {{"INCRBY", "n", "-7"}, Type::kInteger, "", -7},
      {{"HSET", "k", "f", "v"},
       Type::kError,
       "WRONGTYPE Operation against a key holding the wrong kind of value",
       0},
  };
  for (const auto& c : cases) {
    auto r = p->Do(c.argv, d);
    ASSERT_TRUE(r.ok()) << c.argv[0] << ": " << r.error().message();
    EXPECT_EQ(r->type, c.type) << c.argv[0];
    EXPECT_EQ(r->str, c.str) << c.argv[0];
    EXPECT_EQ(r->integer, c.integer) << c.argv[0];
  }
  // Call turns the server's error reply into an Error; Do keeps it a value.
  auto e = p->Call({"HSET", "k", "f", "v"}, d);
  ASSERT_TRUE(e.failed());
  EXPECT_EQ(e.error().message(),
            "WRONGTYPE Operation against a key holding the wrong kind of value");

  ASSERT_TRUE(p->Do({"RPUSH", "l", "a", "b"}, d).ok());
  auto arr = p->Do({"LRANGE", "l", "0", "-1"}, d);
  ASSERT_TRUE(arr.ok());
  ASSERT_EQ(arr->type, Type::kArray);
  ASSERT_EQ(arr->elements.size(), 2u);
  EXPECT_EQ(arr->elements[1].str, "b");

  // Nested arrays keep every element's type and place; a nil and an empty array are values.
  auto nested =
      p->Do({"EVAL", "return {1, 'x', {2, {'y', {}}}, false, redis.status_reply('Q')}", "0"}, d);
  ASSERT_TRUE(nested.ok()) << nested.error().message();
  // Redis turns a Lua false into a nil and the status_reply table into a status, so the five
  // elements arrive as integer, string, array, nil and status.
  ASSERT_EQ(nested->type, Type::kArray);
  ASSERT_EQ(nested->elements.size(), 5u);
  EXPECT_EQ(nested->elements[3].type, Type::kNil);
  EXPECT_EQ(nested->elements[4].type, Type::kStatus);
  EXPECT_EQ(nested->elements[4].str, "Q");
  EXPECT_EQ(nested->elements[0].integer, 1);
  EXPECT_EQ(nested->elements[1].str, "x");
  const auto& inner = nested->elements[2];
  ASSERT_EQ(inner.type, Type::kArray);
  ASSERT_EQ(inner.elements.size(), 2u);
  EXPECT_EQ(inner.elements[0].integer, 2);
  ASSERT_EQ(inner.elements[1].type, Type::kArray);
  ASSERT_EQ(inner.elements[1].elements.size(), 2u);
  EXPECT_EQ(inner.elements[1].elements[0].str, "y");
  EXPECT_EQ(inner.elements[1].elements[1].type, Type::kArray);
  EXPECT_TRUE(inner.elements[1].elements[1].elements.empty());
}

TEST_F(PoolTest, ArgumentsAreBinarySafe) {
  auto p = NewPool();
  auto d = After(5s);
  // NULs, printf conversions, bytes that are not UTF-8 and, in the value, text that looks like
  // protocol framing: a step that relied on C strings, formatting or line ends would cut or change
  // them.
  const std::string key = Bytes("k\0%s %d\xff\xfe");
  const std::string value = Bytes("\0\0%n\r\n*3\r\n\x80");
  ASSERT_TRUE(p->Call({"SET", key, value}, d).ok());
  auto r = p->Call({"GET", key}, d);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->str, value);
  auto len = p->Call({"STRLEN", key}, d);
  // Eleven bytes: two NULs, two for %n, two for CR LF, two for *3, two for CR LF and the final
  // 0x80.
  EXPECT_EQ(len->integer, static_cast<int64_t>(value.size()));
}

TEST_F(PoolTest, PipelineKeepsOrderAndErrorRepliesInPlace) {
  auto p = NewPool();
  std::vector<std::vector<std::string>> cmds;
  for (int i = 0; i < 1000; i++)
    cmds.push_back({"SET", "p" + std::to_string(i), std::to_string(i)});
  cmds.push_back({"NOSUCHCOMMAND"});
  for (int i = 0; i < 1000; i++) cmds.push_back({"GET", "p" + std::to_string(i)});
  auto r = p->Pipeline(cmds, After(10s));
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The SETs take indexes 0 to 999, the unknown command 1000 and the GETs 1001 to 2000. The error
  // reply neither fails the pipeline nor shifts the replies after it.
  ASSERT_EQ(r->size(), 2001u);
  EXPECT_EQ((*r)[999].str, "OK");
  EXPECT_TRUE((*r)[1000].IsError());
  for (int i = 0; i < 1000; i++) ASSERT_EQ((*r)[1001 + i].str, std::to_string(i));
  // A pipeline without commands succeeds with no replies.
  auto empty = p->Pipeline({}, After(1s));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST_F(PoolTest, TransportErrorTexts) {
  Options o;
  o.addr = "127.0.0.1:1";
  Pool refused(o);
  auto r = refused.Do({"PING"}, After(5s));
  ASSERT_TRUE(r.failed());
  EXPECT_EQ(r.error().message(), "dial tcp 127.0.0.1:1: connect: connection refused");

  o.addr = "user:pw@127.0.0.1:6379/0";
  Pool bad(o);
  // The constructor accepts a malformed address; the failure shows at the first command.
  EXPECT_TRUE(bad.Do({"PING"}, After(5s)).failed());

  auto p = NewPool();
  auto expired = p->Do({"PING"}, Clock::now() - 1ms);
  ASSERT_TRUE(expired.failed());
  // A deadline that has passed before the call has its own text, unlike a wait cut short, which
  // ends with "i/o timeout".
  EXPECT_EQ(expired.error().message(), "context deadline exceeded");

  ASSERT_TRUE(p->Close().ok());
  auto closed = p->Do({"PING"}, After(5s));
  ASSERT_TRUE(closed.failed());
  EXPECT_EQ(closed.error().message(), "redis: client is closed");
  EXPECT_TRUE(p->Close().ok());
}

// Callers branch on the code of a failure, never on its text: each transport failure carries
// the code of its kind, and a server's error reply (Call) stays an internal error.
TEST_F(PoolTest, TransportErrorsCarryTheirCodes) {
  struct Case {
    const char* what;
    Result<Reply> got;
    ErrorCode want;
  };
  Options o;
  o.addr = "127.0.0.1:1";
  Pool refused(o);
  o.addr = "127.0.0.1";
  Pool noPort(o);
  HangingListener hanging;
  o.addr = hanging.address();
  // Shorter than the 5 s its caller allows, so the dial limit ends the attempt and not the call's
  // deadline.
  o.dialTimeout = 200ms;
  Pool dialHangs(o);
  auto p = NewPool();
  // Takes fresh options, because o by now names the hanging listener and the 200 ms dial limit.
  Pool* closed = new Pool([&] {
    Options c;
    c.addr = redis().address();
    return c;
  }());
  (void)closed->Close();
  // Each call runs while its row is being added, and the loop below only looks at finished
  // results. The row at index 2, the dial past its limit, is read again by index afterwards, so
  // its place matters.
  std::vector<Case> cases;
  cases.push_back({"refused dial", refused.Do({"PING"}, After(5s)), ErrorCode::kUnavailable});
  cases.push_back(
      {"address without port", noPort.Do({"PING"}, After(5s)), ErrorCode::kUnavailable});
  cases.push_back(
      {"dial past its limit", dialHangs.Do({"PING"}, After(5s)), ErrorCode::kDeadlineExceeded});
  cases.push_back({"deadline already passed", p->Do({"PING"}, Clock::now() - 1ms),
                   ErrorCode::kDeadlineExceeded});
  // BLPOP would answer nil after 1 s; the caller gives up at 100 ms.
  cases.push_back({"no reply in time", p->Do({"BLPOP", "nothing", "1"}, After(100ms)),
                   ErrorCode::kDeadlineExceeded});
  cases.push_back({"closed pool", closed->Do({"PING"}, After(5s)), ErrorCode::kUnavailable});
  std::stop_source stop;
  stop.request_stop();
  cases.push_back(
      {"cancelled", p->Do({"PING"}, After(5s), stop.get_token()), ErrorCode::kUnavailable});
  cases.push_back(
      {"server error reply", p->Call({"NOSUCHCOMMAND"}, After(5s)), ErrorCode::kInternal});
  delete closed;
  for (auto& c : cases) {
    ASSERT_TRUE(c.got.failed()) << c.what;
    EXPECT_EQ(c.got.error().code(), c.want) << c.what << ": " << c.got.error().message();
  }
  EXPECT_EQ(cases[2].got.error().message(),
            "dial tcp " + hanging.address() + ": connect: i/o timeout");

  // The server closing the connection under a waiting caller: "EOF", unavailable.
  std::thread killer([&] {
    // Gives the BLPOP below time to block on the server, so that the kill meets a waiting caller.
    // If its connection survived, the nil after 5 s would count as a success and the test would
    // fail.
    std::this_thread::sleep_for(200ms);
    redis().Cli("CLIENT KILL TYPE normal");
  });
  auto eof = p->Do({"BLPOP", "nothing", "5"}, After(10s));
  killer.join();
  ASSERT_TRUE(eof.failed());
  EXPECT_EQ(eof.error().message(), "EOF");
  EXPECT_TRUE(eof.error().Is(ErrorCode::kUnavailable));

  // Parsed on its own, the address is an invalid argument; the pool given the same address above
  // reports unavailable.
  EXPECT_TRUE(ParseAddress("127.0.0.1").error().Is(ErrorCode::kInvalidArgument));
}

TEST_F(PoolTest, DeadlineCutsAWaitShortAndTheLateReplyIsDiscarded) {
  auto p = NewPool();
  auto start = Clock::now();
  auto r = p->Do({"BLPOP", "nothing", "2"}, After(200ms));
  ASSERT_TRUE(r.failed());
  EXPECT_EQ(r.error().message(), "i/o timeout");
  // The bound lies between the caller's 200 ms and the 2 s the server holds the BLPOP, so a caller
  // that waited for the reply would be caught.
  EXPECT_LT(Clock::now() - start, 1500ms);
  // The next command is not stuck behind the sleeping one's reply.
  auto next = p->Call({"PING"}, After(5s));
  ASSERT_TRUE(next.ok()) << next.error().message();
  EXPECT_EQ(next->str, "PONG");

  // On one connection the next caller waits behind the abandoned command and gets its own
  // reply, not the abandoned one's.
  Options o;
  o.addr = redis().address();
  o.poolSize = 1;
  Pool one(o);
  auto gone = one.Do({"BLPOP", "nothing", "1"}, After(100ms));
  ASSERT_TRUE(gone.failed());
  // The abandoned BLPOP occupies the only connection for about 900 ms more, which the 10 s
  // deadline easily covers.
  auto mine = one.Call({"ECHO", "mine"}, After(10s));
  ASSERT_TRUE(mine.ok()) << mine.error().message();
  EXPECT_EQ(mine->str, "mine");
}

// Waits until the server answers nothing within 200 ms (a stall has begun).
void WaitForStall(Pool& probe) {
  // The start of a stall on another thread cannot be seen directly, so PINGs are sent until one
  // fails. That one uses up 200 ms of the stall: of 3000 ms about 2800 are left on return. FAIL
  // leaves only this function, so the calling test goes on after it.
  for (auto end = Clock::now() + 30s; Clock::now() < end;) {
    if (probe.Do({"PING"}, After(200ms)).failed()) return;
    std::this_thread::sleep_for(5ms);
  }
  FAIL() << "the server never stalled";
}

TEST_F(PoolTest, MixedDeadlinesInOneRoundFailOnlyTheCallersThatGaveUp) {
  Options o;
  o.addr = redis().address();
  o.poolSize = 1;  // every caller on one connection, in the same round
  Pool p(o);
  Pool probe(o);
  // Opens the connection before the stall, so the callers meet a silent server on a live
  // connection and not an unfinished dial.
  ASSERT_TRUE(p.Call({"PING"}, After(5s)).ok());
  std::thread stall([&] { StallServer(redis(), 3000); });
  WaitForStall(probe);
  constexpr int kCallers = 8;
  std::vector<std::string> results(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; i++) {
    callers.emplace_back([&, i] {
      bool shortOne = i % 2 == 0;  // like a health check among patient callers
      // Callers with an even number give up after 500 ms, inside the stall; the odd ones have 30 s
      // and outlast it.
      auto r = p.Call({"ECHO", "v" + std::to_string(i)}, After(shortOne ? 500ms : 30s));
      // Each thread writes its own slot of a vector sized beforehand, so no lock is needed; the
      // slots are read after the joins.
      results[i] = r.ok() ? r->str : "error: " + r.error().message();
    });
  }
  for (auto& t : callers) t.join();
  stall.join();
  for (int i = 0; i < kCallers; i++) {
    EXPECT_EQ(results[i], i % 2 == 0 ? "error: i/o timeout" : "v" + std::to_string(i)) << i;
  }

  // No progress for the read timeout: the connection is given up, the next one works.
  o.readTimeout = 300ms;
  Pool impatient(o);
  ASSERT_TRUE(impatient.Call({"PING"}, After(5s)).ok());
  std::thread stall2([&] { StallServer(redis(), 3000); });
  WaitForStall(probe);
  auto start = Clock::now();
  auto r = impatient.Call({"PING"}, After(30s));
  ASSERT_TRUE(r.failed());
  EXPECT_EQ(r.error().message(), "i/o timeout");
  // The caller would wait 30 s and the stall has about 2.8 s left, so an end within 2.5 s must
  // come from the 300 ms read timeout.
  EXPECT_LT(Clock::now() - start, 2500ms);
  // The server has to be answering again first, or the next PING would run into the read timeout
  // too.
  stall2.join();
  EXPECT_TRUE(impatient.Call({"PING"}, After(5s)).ok());
}

TEST_F(PoolTest, CloseIsBoundedDuringAStuckWriteAndADial) {
  Options o;
  o.addr = redis().address();
  o.poolSize = 1;
  {
    Pool p(o);
    Pool probe(o);
    ASSERT_TRUE(p.Call({"PING"}, After(5s)).ok());
    std::thread stall([&] { StallServer(redis(), 4000); });
    WaitForStall(probe);
    // Far more than the socket buffers take while the server reads nothing.
    std::vector<std::vector<std::string>> cmds;
    // 48 values of 1 MiB each, about 48 MiB in all, so the write is still unfinished when the 300
    // ms deadline passes.
    for (int i = 0; i < 48; i++)
      cmds.push_back({"SET", "big" + std::to_string(i), std::string(1 << 20, 'x')});
    auto start = Clock::now();
    auto r = p.Pipeline(cmds, After(300ms));
    ASSERT_TRUE(r.failed());
    EXPECT_EQ(r.error().message(), "i/o timeout");
    EXPECT_LT(Clock::now() - start, 1500ms);
    // Several threads close at once, each promptly.
    start = Clock::now();
    // Close has to break off the unfinished write instead of waiting for the server, and each of
    // the concurrent calls must report success.
    std::vector<std::thread> closers;
    for (int i = 0; i < 3; i++) closers.emplace_back([&] { EXPECT_TRUE(p.Close().ok()); });
    for (auto& t : closers) t.join();
    EXPECT_LT(Clock::now() - start, 1500ms);
    EXPECT_EQ(p.Do({"PING"}, After(1s)).error().message(), "redis: client is closed");
    // Joined only after the timing checks: once the server reads again, a Close that waited for it
    // would look prompt.
    stall.join();
  }
  {
    HangingListener l;
    o.addr = l.address();
    // Far longer than the callers' patience here: the first caller must leave while the dial is
    // still going, and Close must end the dial itself.
    o.dialTimeout = 20s;
    Pool p(o);
    auto start = Clock::now();
    auto r = p.Do({"PING"}, After(300ms));
    ASSERT_TRUE(r.failed());
    // No connection was ever established, so the command was never sent and the text differs from
    // the "i/o timeout" of a command awaiting its reply.
    EXPECT_EQ(r.error().message(), "context deadline exceeded");
    EXPECT_LT(Clock::now() - start, 1500ms);
    std::thread during([&] { (void)p.Do({"PING"}, After(20s)); });
    // Lets the second call start waiting on the dial before Close comes.
    std::this_thread::sleep_for(100ms);
    start = Clock::now();
    EXPECT_TRUE(p.Close().ok());
    during.join();
    EXPECT_LT(Clock::now() - start, 1500ms);
  }
}

TEST_F(PoolTest, AStopTokenCancelsAWait) {
  auto p = NewPool();
  std::stop_source stop;
  std::thread t([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  auto start = Clock::now();
  auto r = p->Do({"BLPOP", "nothing", "5"}, After(10s), stop.get_token());
  t.join();
  ASSERT_TRUE(r.failed());
  EXPECT_EQ(r.error().message(), "context canceled");
  // Cancelled at about 100 ms, whereas the BLPOP alone would hold the caller for 5 s.
  EXPECT_LT(Clock::now() - start, 2s);
  // A stopped token stays stopped, so a new call with it fails although the pool still works; the
  // fresh source below shows that.
  auto again = p->Call({"PING"}, After(5s), stop.get_token());
  EXPECT_EQ(again.error().message(), "context canceled");
  std::stop_source fresh;
  auto fine = p->Pipeline({{"PING"}, {"ECHO", "x"}}, After(5s), fresh.get_token());
  ASSERT_TRUE(fine.ok());
  EXPECT_EQ((*fine)[1].str, "x");
}

// Collects the callbacks of Submit.
struct Completions {
  // Guards results, which callbacks extend while the test thread may be waiting on them.
  std::mutex mu;
  std::condition_variable cv;
  // One entry for each finished batch, in order of completion: the text of its last reply, "empty"
  // if it had no replies, or the failure after "error: ".
  std::vector<std::string> results;
  // The callback keeps a bare pointer to this object, which therefore has to outlive each batch
  // submitted with it.
  Pool::Callback add() {
    return [this](Result<std::vector<Reply>> r) {
      std::lock_guard l(mu);
      results.push_back(r.ok() ? (r->empty() ? "empty" : r->back().str)
                               : "error: " + r.error().message());
      cv.notify_all();
    };
  }
  // Returns true once at least n callbacks have come, and false if they have not within 30 s.
  bool waitFor(size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 30s, [&] { return results.size() >= n; });
  }
};

TEST_F(PoolTest, SubmitCallsBackAndKeepsALaneInOrder) {
  auto p = NewPool();
  Completions done;
  constexpr int kBatches = 2000;
  // Other traffic on lane 0 keeps the connections busy meanwhile.
  std::atomic<bool> stopNoise{false};
  std::thread noise([&] {
    while (!stopNoise.load()) (void)p->Do({"INCR", "noise"}, After(5s));
  });
  for (int i = 0; i < kBatches; i++) {
    // The RPUSH batches all name lane 42, so the list must end up in the order of submission, even
    // with several connections in use. The batches without a lane number may finish anywhere among
    // them.
    p->Submit({{"RPUSH", "stream", std::to_string(i)}, {"ECHO", std::to_string(i)}}, After(30s),
              done.add(), 42);
    if (i % 3 == 0) p->Submit({{"ECHO", "other"}}, After(30s), done.add());
  }
  // The extra batch goes out for i = 0, 3, 6 and so on up to 1998, which is (2000 + 2) / 3 = 667
  // times, so 2667 callbacks are due.
  ASSERT_TRUE(done.waitFor(kBatches + (kBatches + 2) / 3));
  stopNoise = true;
  noise.join();
  auto all = p->Call({"LRANGE", "stream", "0", "-1"}, After(5s));
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->elements.size(), static_cast<size_t>(kBatches));
  for (int i = 0; i < kBatches; i++) ASSERT_EQ(all->elements[i].str, std::to_string(i));
  {
    std::lock_guard l(done.mu);
    for (auto& r : done.results) ASSERT_EQ(r.rfind("error", 0), std::string::npos) << r;
  }

  // Failures before queueing call back on the calling thread.
  Completions now;
  p->Submit({}, After(5s), now.add());
  p->Submit({{"PING"}}, Clock::now() - 1ms, now.add());
  ASSERT_TRUE(p->Close().ok());
  p->Submit({{"PING"}}, After(5s), now.add());
  // Needs neither a wait nor the lock: each callback ran before its Submit returned, so the
  // entries stand in the order of the calls.
  EXPECT_EQ(now.results, (std::vector<std::string>{"empty", "error: context deadline exceeded",
                                                   "error: redis: client is closed"}));
}

TEST_F(PoolTest, SubmitDeadlinePassesAloneDuringAStall) {
  Options o;
  o.addr = redis().address();
  o.poolSize = 1;
  Pool p(o);
  Pool probe(o);
  ASSERT_TRUE(p.Call({"PING"}, After(5s)).ok());
  std::thread stall([&] { StallServer(redis(), 3000); });
  WaitForStall(probe);
  Completions done;
  auto start = Clock::now();
  p.Submit({{"ECHO", "late"}}, After(200ms), done.add());
  p.Submit({{"ECHO", "patient"}}, After(30s), done.add());
  ASSERT_TRUE(done.waitFor(1));
  // About 2.8 s of the stall are left at the start, so a first callback within 2.5 s came at its
  // own deadline and not with the server's return.
  EXPECT_LT(Clock::now() - start, 2500ms);
  ASSERT_TRUE(done.waitFor(2));
  stall.join();
  EXPECT_EQ(done.results, (std::vector<std::string>{"error: i/o timeout", "patient"}));
  // A reply left over from the batch that timed out would turn up here in place of "next".
  auto r = p.Call({"ECHO", "next"}, After(5s));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->str, "next");
}

// A coroutine runtime's stand-in: Suspend blocks on a condition variable until Wake.
class CountingSuspension : public Suspension {
 public:
  // A Wake that comes first leaves woken_ set, so this returns at once and no wake-up is lost.
  // Clearing the flag on the way out makes each Wake good for one Suspend, and several before it
  // count as one. It also returns when the deadline passes, without telling the caller which of
  // the two happened.
  void Suspend(SteadyTime deadline) override {
    std::unique_lock l(mu_);
    // Counted on entry, even if an earlier Wake means that nothing blocks.
    suspends_++;
    cv_.wait_until(l, deadline, [&] { return woken_; });
    woken_ = false;
  }
  void Wake() override {
    std::lock_guard l(mu_);
    woken_ = true;
    cv_.notify_all();
  }
  int suspends() {
    std::lock_guard l(mu_);
    return suspends_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
  int suspends_ = 0;
};

TEST_F(PoolTest, AWaiterInACoroutineSuspendsAndNeverSpins) {
  Options o;
  o.addr = redis().address();
  o.spinners = 64;  // connection threads may spin; a waiter never does
  Pool p(o);
  for (int i = 0; i < 50; i++) ASSERT_TRUE(p.Call({"PING"}, After(5s)).ok());  // learn the timing
  CountingSuspension s;
  constexpr int kOps = 200;
  std::thread coroutine([&] {
    // While this object lives, the waits of this thread inside the pool go through s.
    ScopedSuspension scope(&s);
    for (int i = 0; i < kOps; i++) {
      auto r = p.Call({"ECHO", std::to_string(i)}, After(5s));
      ASSERT_TRUE(r.ok());
      ASSERT_EQ(r->str, std::to_string(i));
    }
  });
  coroutine.join();
  // Without a spin, nearly every reply comes after the waiter suspended.
  EXPECT_GE(s.suspends(), kOps * 3 / 4);
}

TEST(SpinBudgetTest, NoSpinnersOnTwoCores) {
  cpu_set_t saved;
  ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
  cpu_set_t two;
  CPU_ZERO(&two);
  int taken = 0;
  // Picks the first two CPUs this thread may already use, as 0 and 1 need not be among them. If
  // only one is allowed, the mask holds just that one.
  for (int c = 0; c < CPU_SETSIZE && taken < 2; c++) {
    if (CPU_ISSET(c, &saved)) {
      CPU_SET(c, &two);
      taken++;
    }
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof two, &two), 0);
  int onTwo = DefaultSpinners();
  // The mask belongs to the calling thread, which goes on to run other tests, so it is put back
  // before the result is checked.
  ASSERT_EQ(::sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(onTwo, 0);
}

TEST_F(PoolTest, CloseReleasesWaitingCallers) {
  auto p = NewPool();
  std::thread t([&] {
    std::this_thread::sleep_for(200ms);
    (void)p->Close();
  });
  auto start = Clock::now();
  auto r = p->Do({"BLPOP", "nothing", "2"}, After(10s));
  t.join();
  ASSERT_TRUE(r.failed());
  EXPECT_EQ(r.error().message(), "redis: client is closed");
  // Close comes at about 200 ms and the BLPOP's own nil at 2 s; the bound tells the two apart.
  EXPECT_LT(Clock::now() - start, 1500ms);
}

TEST_F(PoolTest, ConcurrentCallersGetTheirOwnRepliesOnAtMostTenConnections) {
  auto p = NewPool();
  constexpr int kThreads = 48, kOps = 300;
  std::atomic<int> wrong{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kOps; i++) {
        // Unique to a thread and round, for example c3:6 for round 6 of thread 3, so a reply
        // handed to the wrong caller cannot match.
        std::string k = "c" + std::to_string(t) + ":" + std::to_string(i);
        if (i % 3 == 0) {
          auto r = p->Pipeline({{"SET", k, k}, {"GET", k}, {"ECHO", k}}, After(10s));
          if (r.failed())
            failed++;
          else if ((*r)[1].str != k || (*r)[2].str != k)
            wrong++;
        } else {
          auto r = p->Do({"ECHO", k}, After(10s));
          if (r.failed())
            failed++;
          else if (r->str != k)
            wrong++;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  auto info = p->Call({"CLIENT", "LIST"}, After(5s));
  ASSERT_TRUE(info.ok());
  int lines = 0;
  // CLIENT LIST gives one line for each open connection, so the newlines count what the 48 threads
  // were sharing.
  for (char c : info->str) lines += c == '\n';
  EXPECT_LE(lines, 10);
}

// What the pool counts for metrics: every command of calls, pipelines and submits, error replies
// apart from failed calls, one latency sample a call, nothing left in flight, and the dials.
TEST_F(PoolTest, StatsCountCommandsErrorsAndDials) {
  auto p = NewPool();
  for (int i = 0; i < 3; i++) ASSERT_TRUE(p->Do({"PING"}, After(5s)).ok());
  auto piped = p->Pipeline({{"SET", "s", "x"}, {"INCR", "s"}}, After(5s));  // INCR: error reply
  ASSERT_TRUE(piped.ok());
  // Submit returns before the replies are in, so the counters are read only after the callback has
  // run. The callback refers to this promise, which must stay alive until then.
  std::promise<void> submitted;
  p->Submit({{"PING"}, {"PING"}}, After(5s),
            [&](Result<std::vector<Reply>>) { submitted.set_value(); });
  submitted.get_future().wait();

  PoolStats s = p->Stats();
  // Three PINGs, two piped commands and two submitted ones.
  EXPECT_EQ(s.commands, 7u);
  EXPECT_EQ(s.replyErrors, 1u);
  EXPECT_EQ(s.transportErrors, 0u);
  EXPECT_EQ(s.inFlight, 0);
  EXPECT_EQ(s.inFlightCommands, 0);
  uint64_t samples = 0;
  for (uint64_t c : s.latencyCounts) samples += c;
  EXPECT_EQ(samples, 4u);  // the three calls and the pipeline; a submit has no waiting caller
  EXPECT_GT(s.latencySum, 0);
  // A list of n bounds divides the latencies into n + 1 ranges.
  EXPECT_EQ(s.latencyBounds.size() + 1, s.latencyCounts.size());
  EXPECT_GE(s.connects, 1u);
  EXPECT_EQ(s.connectFailures, 0u);

  // A call Redis holds (a blocking pop) is in flight until its answer.
  std::thread held([&] { EXPECT_TRUE(p->Do({"BLPOP", "nothing", "1"}, After(5s)).ok()); });
  bool seen = false;
  // The held call starts on another thread, so its effect is polled for; the BLPOP lasts 1 s, long
  // enough to be seen between 1 ms pauses.
  for (int i = 0; i < 500 && !seen; i++) {
    PoolStats now = p->Stats();
    seen = now.inFlight == 1 && now.inFlightCommands == 1;
    if (!seen) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(seen);
  held.join();
  EXPECT_EQ(p->Stats().inFlight, 0);

  // A server gone: the calls fail as a whole, a dial fails; once it is back, a new dial.
  const uint64_t connects = s.connects;
  redis().Stop();
  EXPECT_TRUE(p->Do({"PING"}, After(5s)).failed());
  EXPECT_TRUE(p->Do({"PING"}, After(5s)).failed());
  s = p->Stats();
  EXPECT_EQ(s.transportErrors, 2u);
  // The earlier seven, the BLPOP and the two failed PINGs: a command counts even if its call
  // fails.
  EXPECT_EQ(s.commands, 10u);
  EXPECT_GE(s.connectFailures, 1u);
  redis().Start();
  ASSERT_TRUE(p->Do({"PING"}, After(5s)).ok());
  s = p->Stats();
  EXPECT_GT(s.connects, connects);
  EXPECT_EQ(s.inFlight, 0);
  EXPECT_EQ(s.inFlightCommands, 0);
}

TEST_F(PoolTest, RecoversAfterServerRestart) {
  auto p = NewPool();
  ASSERT_TRUE(p->Call({"SET", "a", "1"}, After(5s)).ok());
  redis().Stop();
  auto down = p->Do({"GET", "a"}, After(5s));
  ASSERT_TRUE(down.failed());
  // The first call may fail on the old connection as it breaks, with a text that is not pinned
  // down here. This one has to dial, so its refusal can be checked.
  auto again = p->Do({"GET", "a"}, After(5s));
  ASSERT_TRUE(again.failed());
  EXPECT_NE(again.error().message().find("connection refused"), std::string::npos)
      << again.error().message();
  redis().Start();
  // Writes a new value, so the check does not depend on the old one surviving the restart.
  auto up = p->Call({"SET", "a", "2"}, After(5s));
  ASSERT_TRUE(up.ok()) << up.error().message();
}

}  // namespace
}  // namespace ondrel::redis
