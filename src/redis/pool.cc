#include "redis/pool.h"

#include <hiredis/hiredis.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

namespace ondrel::redis {

namespace {

constexpr char kClosed[] = "redis: client is closed";
constexpr char kTimeout[] = "i/o timeout";
constexpr char kDeadline[] = "context deadline exceeded";

// Short waits that yield the CPU before sleeping: a reply on loopback typically arrives within
// tens of microseconds, and a futex sleep plus wake-up costs about as much again on each side.
// Yielding rather than pausing keeps a loaded machine's CPUs for the server and other threads.
// A spin only pays when what it waits for usually comes within its window, so each wait is
// bounded by what the connection has seen lately (see Conn::replyNs and Conn::gapNs); waits
// that usually take longer (a SCAN over a large key space costs the server milliseconds) block
// at once and leave the CPUs to the server.
constexpr auto kCallerSpin = std::chrono::microseconds(1000);
constexpr auto kConnSpin = std::chrono::microseconds(300);
constexpr auto kReadSpin = std::chrono::microseconds(300);
// At most this many callers spin at once, so a crowd of waiters does not eat the CPUs that
// the connection threads need.
constexpr int kMaxSpinners = 4;
// A connection idle for longer is checked for a close by the server before reuse.
constexpr auto kStaleCheckAfter = std::chrono::milliseconds(1);

using Nanos = std::chrono::nanoseconds;

// Exponentially weighted moving average with weight 1/4 for the new sample, capped so that one
// long outlier (or a long idle period) is forgotten after a few short samples.
int64_t ewma(int64_t avg, Nanos sample) {
  constexpr int64_t kCap = std::chrono::nanoseconds(std::chrono::milliseconds(10)).count();
  int64_t x = std::min<int64_t>(sample.count(), kCap);
  return avg + (x - avg) / 4;
}

// How long to spin for an event that usually comes after `avg`: not at all when that is beyond
// three quarters of `window` (the spin would mostly time out), else up to twice the usual time
// (replies vary), within the window.
Nanos spinFor(int64_t avg, Nanos window) {
  if (4 * avg > 3 * window.count()) return Nanos(0);
  return std::min(window, Nanos(2 * avg + 20'000));
}

inline void cpuRelax() { sched_yield(); }

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Reply objects for hiredis's reader: each reply is built straight into a Reply tree, so a
// string is copied once, from the read buffer into its Reply. hiredis passes the parent's object
// and the index for elements of an array (whose elements are sized up front, so addresses stay
// put) and frees only whole replies, through freeReply.
Reply* replySlot(const redisReadTask* task) {
  if (task->parent == nullptr) return new Reply();
  return &static_cast<Reply*>(task->parent->obj)->elements[static_cast<size_t>(task->idx)];
}

void* createString(const redisReadTask* task, char* str, size_t len) {
  Reply* r = replySlot(task);
  r->type = task->type == REDIS_REPLY_ERROR    ? Reply::Type::kError
            : task->type == REDIS_REPLY_STATUS ? Reply::Type::kStatus
                                               : Reply::Type::kString;
  r->str.assign(str, len);
  return r;
}

void* createArray(const redisReadTask* task, int elements) {
  Reply* r = replySlot(task);
  r->type = Reply::Type::kArray;
  r->elements.resize(static_cast<size_t>(std::max(elements, 0)));
  return r;
}

void* createInteger(const redisReadTask* task, long long value) {
  Reply* r = replySlot(task);
  r->type = Reply::Type::kInteger;
  r->integer = value;
  return r;
}

void* createNil(const redisReadTask* task) { return replySlot(task); }

void freeReply(void* r) { delete static_cast<Reply*>(r); }

redisReplyObjectFunctions kReplyFunctions = {createString, createArray, createInteger, createNil,
                                             freeReply};

int msUntil(Clock::time_point t) {
  auto d = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
  if (d <= 0) return 0;
  return d > 1'000'000 ? 1'000'000 : static_cast<int>(d);
}

std::atomic<int> g_spinners{0};

}  // namespace

struct Pool::Batch {
  // Valid only while the caller waits; the connection reads it under `mu` and only when not
  // abandoned.
  const std::vector<std::string>* cmds = nullptr;  // `count` commands, contiguous
  size_t count = 0;
  Deadline deadline;
  Clock::time_point submitted;  // when the caller queued it

  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> done{false};
  bool abandoned = false;  // guarded by mu: the caller left (deadline)
  bool written = false;    // guarded by mu: the commands went to a connection
  std::vector<Reply> replies;
  Error error;
};

struct Pool::Conn {
  const Options* opts = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<Batch>> queue;  // guarded by mu
  std::atomic<bool> stopping{false};
  std::atomic<int> queued{0};  // batches in `queue`, read without the lock while spinning
  std::atomic<int> load{0};    // commands queued or in flight: "how busy"
  int wakeFd = -1;             // eventfd: interrupts a wait for replies on Close
  // Recent behaviour, as moving averages in nanoseconds, which bound the spins: replyNs from a
  // caller queueing a batch to its replies (written by the connection thread, read by callers),
  // readNs of the connection thread's waits for a reply not yet buffered, gapNs from the end of
  // a round to the next batch.
  std::atomic<int64_t> replyNs{0};
  int64_t readNs = 0;
  int64_t gapNs = 0;

  // Owned by the connection thread.
  redisContext* ctx = nullptr;
  Clock::time_point lastUsed;
  std::thread thread;

  void run();
  void process(std::vector<std::shared_ptr<Batch>>& round);
  Error dial();
  void closeCtx() {
    if (ctx) redisFree(ctx);
    ctx = nullptr;
  }
  Error ioError(const char* op) const;
  // Reads one reply; `limit` is the earliest deadline of the batches still waiting.
  Error readReply(Reply* out, Deadline limit);
  void complete(Batch& b, std::vector<Reply> replies, Error error);
};

void Pool::Conn::complete(Batch& b, std::vector<Reply> replies, Error error) {
  if (!error.failed()) {
    replyNs.store(ewma(replyNs.load(std::memory_order_relaxed), Clock::now() - b.submitted),
                  std::memory_order_relaxed);
  }
  {
    std::lock_guard l(b.mu);
    if (!b.abandoned) {
      b.replies = std::move(replies);
      b.error = std::move(error);
    }
    b.done.store(true, std::memory_order_release);
  }
  b.cv.notify_one();
  load.fetch_sub(static_cast<int>(b.count), std::memory_order_relaxed);
}

Error Pool::Conn::dial() {
  const std::string& addr = opts->addr;
  size_t colon = addr.rfind(':');
  int port = -1;
  if (colon != std::string::npos && colon + 1 < addr.size() && addr.size() - colon <= 6) {
    port = 0;
    for (size_t i = colon + 1; i < addr.size() && port >= 0; i++) {
      if (!std::isdigit(static_cast<unsigned char>(addr[i])))
        port = -1;
      else
        port = port * 10 + (addr[i] - '0');
    }
    if (port > 65535) port = -1;
  }
  if (colon == std::string::npos) {
    return Error("dial tcp: address " + addr + ": missing port in address");
  }
  if (port < 0) return Error("dial tcp: address " + addr + ": invalid port");
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) host = "127.0.0.1";

  auto toTv = [](std::chrono::milliseconds d) {
    timeval tv{};
    tv.tv_sec = d.count() / 1000;
    tv.tv_usec = (d.count() % 1000) * 1000;
    return tv;
  };
  redisContext* c = redisConnectWithTimeout(host.c_str(), port, toTv(opts->dialTimeout));
  if (c == nullptr) return Error("dial tcp " + addr + ": cannot allocate context");
  if (c->err) {
    std::string reason = lower(c->errstr);
    int kind = c->err;
    redisFree(c);
    if (reason.find("timed out") != std::string::npos) reason = kTimeout;
    if (kind == REDIS_ERR_IO) return Error("dial tcp " + addr + ": connect: " + reason);
    return Error("dial tcp: lookup " + host + ": " + reason);
  }
  // Writes block at most this long; reads are bounded by poll below.
  redisSetTimeout(c, toTv(opts->writeTimeout));
  c->reader->fn = &kReplyFunctions;
  ctx = c;
  return Ok();
}

Error Pool::Conn::ioError(const char* op) const {
  if (ctx->err == REDIS_ERR_EOF) return Error("EOF");
  if (ctx->err == REDIS_ERR_PROTOCOL) return Error("redis: protocol error");
  std::string reason = lower(ctx->errstr);
  if (reason.find("resource temporarily unavailable") != std::string::npos) return Error(kTimeout);
  return Error(std::string(op) + ": " + reason);
}

Error Pool::Conn::readReply(Reply* out, Deadline limit) {
  auto progress = Clock::now();
  std::optional<Clock::time_point> waitStart;
  for (;;) {
    void* r = nullptr;
    if (redisReaderGetReply(ctx->reader, &r) != REDIS_OK) return Error("redis: protocol error");
    if (r != nullptr) {
      std::unique_ptr<Reply> reply(static_cast<Reply*>(r));
      *out = std::move(*reply);
      if (waitStart) readNs = ewma(readNs, Clock::now() - *waitStart);
      return Ok();
    }
    auto until = std::min(limit, progress + opts->readTimeout);
    int ms = msUntil(until);
    if (ms == 0) return Error(kTimeout);
    if (!waitStart) waitStart = Clock::now();
    pollfd fds[2] = {{ctx->fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    // Look for the reply without sleeping first when replies usually come soon: a thread woken
    // from poll on a busy machine may wait long for a CPU.
    int n = 0;
    for (auto spinUntil = Clock::now() + spinFor(readNs, kReadSpin);
         n == 0 && Clock::now() < spinUntil;) {
      n = ::poll(fds, 2, 0);
      if (n == 0) cpuRelax();
    }
    if (n == 0) n = ::poll(fds, 2, ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(std::string("poll: ") + lower(std::strerror(errno)));
    }
    if (stopping.load()) return Error(kClosed);
    if (n == 0) continue;
    if (fds[0].revents != 0) {
      if (redisBufferRead(ctx) != REDIS_OK) return ioError("read");
      progress = Clock::now();
    }
  }
}

void Pool::Conn::process(std::vector<std::shared_ptr<Batch>>& round) {
  auto now = Clock::now();
  if (ctx != nullptr && now - lastUsed > kStaleCheckAfter) {
    // A connection with nothing in flight that is readable was closed by the server (restart,
    // timeout): replace it now rather than fail the next command with it. Back-to-back rounds
    // skip the check; a server restart always leaves a longer pause.
    pollfd p{ctx->fd, POLLIN, 0};
    if (::poll(&p, 1, 0) != 0) closeCtx();
  }
  if (ctx == nullptr) {
    Error e = dial();
    if (e.failed()) {
      for (auto& b : round) complete(*b, {}, e);
      return;
    }
  }

  std::vector<Batch*> sent;
  sent.reserve(round.size());
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  now = Clock::now();
  for (auto& bp : round) {
    Batch& b = *bp;
    bool skip = false;
    {
      std::lock_guard l(b.mu);
      if (b.abandoned || b.deadline <= now) {
        skip = true;
      } else {
        for (size_t k = 0; k < b.count; k++) {
          const auto& cmd = b.cmds[k];
          argv.clear();
          lens.clear();
          for (const auto& a : cmd) {
            argv.push_back(a.data());
            lens.push_back(a.size());
          }
          redisAppendCommandArgv(ctx, static_cast<int>(argv.size()), argv.data(), lens.data());
        }
        b.written = true;
      }
    }
    if (skip)
      complete(b, {}, Error(kDeadline));
    else
      sent.push_back(&b);
  }
  if (sent.empty()) return;

  auto failFrom = [&](size_t i, const Error& e) {
    for (; i < sent.size(); i++) complete(*sent[i], {}, e);
    closeCtx();
  };

  int done = 0;
  while (!done) {
    if (redisBufferWrite(ctx, &done) != REDIS_OK) return failFrom(0, ioError("write"));
  }

  // Earliest deadline among the batches from i on: the server must answer each batch in time.
  std::vector<Deadline> limit(sent.size());
  Deadline m = Deadline::max();
  for (size_t i = sent.size(); i-- > 0;) {
    m = std::min(m, sent[i]->deadline);
    limit[i] = m;
  }
  for (size_t i = 0; i < sent.size(); i++) {
    Batch& b = *sent[i];
    std::vector<Reply> replies(b.count);
    for (size_t k = 0; k < b.count; k++) {
      Error e = readReply(&replies[k], limit[i]);
      if (e.failed()) return failFrom(i, e);
    }
    complete(b, std::move(replies), Ok());
  }
  lastUsed = Clock::now();
}

void Pool::Conn::run() {
  // Writing to a socket that the server closed must fail with EPIPE, not kill the process.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  std::vector<std::shared_ptr<Batch>> round;
  for (;;) {
    auto idleFrom = Clock::now();
    auto spinUntil = idleFrom + spinFor(gapNs, kConnSpin);
    while (queued.load(std::memory_order_acquire) == 0 && !stopping.load() &&
           Clock::now() < spinUntil) {
      cpuRelax();
    }
    {
      std::unique_lock l(mu);
      cv.wait(l, [&] { return stopping.load() || !queue.empty(); });
      if (stopping.load()) break;
      round.assign(std::make_move_iterator(queue.begin()), std::make_move_iterator(queue.end()));
      queue.clear();
      queued.store(0, std::memory_order_relaxed);
    }
    gapNs = ewma(gapNs, std::max(Nanos(0), round.front()->submitted - idleFrom));
    process(round);
    round.clear();
  }
  std::deque<std::shared_ptr<Batch>> rest;
  {
    std::lock_guard l(mu);
    rest.swap(queue);
  }
  for (auto& b : rest) complete(*b, {}, Error(kClosed));
  closeCtx();
}

Pool::Pool(Options options) : options_(std::move(options)) {
  int n = std::max(1, options_.poolSize);
  for (int i = 0; i < n; i++) {
    auto c = std::make_unique<Conn>();
    c->opts = &options_;
    c->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    c->thread = std::thread([p = c.get()] { p->run(); });
    conns_.push_back(std::move(c));
  }
}

Pool::~Pool() {
  (void)Close();
  for (auto& c : conns_) {
    if (c->wakeFd >= 0) ::close(c->wakeFd);
  }
}

Error Pool::Close() {
  for (auto& c : conns_) {
    {
      std::lock_guard l(c->mu);
      c->stopping.store(true);
    }
    c->cv.notify_one();
    uint64_t one = 1;
    if (c->wakeFd >= 0) (void)!::write(c->wakeFd, &one, sizeof one);
  }
  for (auto& c : conns_) {
    if (c->thread.joinable()) c->thread.join();
  }
  return Ok();
}

Result<std::vector<Reply>> Pool::submit(const std::vector<std::string>* cmds, size_t count,
                                        Deadline deadline) {
  if (Clock::now() >= deadline) return Error(kDeadline);
  auto b = std::make_shared<Batch>();
  b->cmds = cmds;
  b->count = count;
  b->deadline = deadline;
  b->submitted = Clock::now();

  Conn* best = conns_[0].get();
  int bestLoad = best->load.load(std::memory_order_relaxed);
  for (size_t i = 1; i < conns_.size() && bestLoad > 0; i++) {
    int l = conns_[i]->load.load(std::memory_order_relaxed);
    if (l < bestLoad) {
      best = conns_[i].get();
      bestLoad = l;
    }
  }
  {
    std::lock_guard l(best->mu);
    if (best->stopping.load()) return Error(kClosed);
    best->load.fetch_add(static_cast<int>(b->count), std::memory_order_relaxed);
    best->queue.push_back(b);
    best->queued.fetch_add(1, std::memory_order_release);
  }
  best->cv.notify_one();

  Nanos spin = spinFor(best->replyNs.load(std::memory_order_relaxed), kCallerSpin);
  if (spin.count() > 0 && g_spinners.fetch_add(1, std::memory_order_relaxed) < kMaxSpinners) {
    auto spinUntil = Clock::now() + spin;
    while (!b->done.load(std::memory_order_acquire) && Clock::now() < spinUntil) cpuRelax();
    g_spinners.fetch_sub(1, std::memory_order_relaxed);
  } else if (spin.count() > 0) {
    g_spinners.fetch_sub(1, std::memory_order_relaxed);
  }

  std::unique_lock l(b->mu);
  if (!b->cv.wait_until(l, deadline, [&] { return b->done.load(std::memory_order_acquire); })) {
    b->abandoned = true;
    return Error(b->written ? kTimeout : kDeadline);
  }
  if (b->error.failed()) return b->error;
  return std::move(b->replies);
}

Result<Reply> Pool::Do(const std::vector<std::string>& argv, Deadline deadline) {
  auto r = submit(&argv, 1, deadline);
  if (r.failed()) return r.error();
  return std::move(r.value().front());
}

Result<Reply> Pool::Call(const std::vector<std::string>& argv, Deadline deadline) {
  auto r = Do(argv, deadline);
  if (r.ok() && r->IsError()) return Error(r->str);
  return r;
}

Result<std::vector<Reply>> Pool::Pipeline(const std::vector<std::vector<std::string>>& cmds,
                                          Deadline deadline) {
  if (cmds.empty()) return std::vector<Reply>{};
  return submit(cmds.data(), cmds.size(), deadline);
}

}  // namespace ondrel::redis
