// The listener, the connection coroutines and shut-down.

#include "http/server.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/context/fiber.hpp>
#include <exception>
#include <future>
#include <list>
#include <thread>

#include "base/cores.h"
#include "base/fileutil.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "http/blocking.h"
#include "http/coroutine.h"
#include "http/event_loop.h"
#include "http/exchange.h"

namespace ondrel::http {

namespace {

constexpr size_t kReadChunk = 16 * 1024;
constexpr size_t kDrainLimit = 256 * 1024;  // unread request body discarded to keep a connection
constexpr auto kAcceptBackoffMin = std::chrono::milliseconds(10);
constexpr auto kAcceptBackoffMax = std::chrono::milliseconds(1000);
constexpr auto kExitWait = std::chrono::seconds(1);
// Descriptors kept back from connections: Redis (the pool, the subscription), the loops (an
// epoll, an eventfd and a timer descriptor each), files and directories being served, hashed or
// walked, the state files, the log and the pool threads' work. Measured use beside the
// connections: see the README.
constexpr size_t kDescriptorReserve = 256;
// Idle connections closed at once when accept runs out of descriptors.
constexpr size_t kEvictBatch = 16;
// Clients taken from the backlog at one time, through the spare descriptor, when nothing can
// be closed to make room: each gets the busy answer instead of waiting unanswered.
constexpr int kBusyAnswersAtOnce = 64;
constexpr auto kRoomRetry = std::chrono::milliseconds(5);
// How often the server looks whether it went idle after work, and then gives the memory that
// work left free back to the system.
constexpr auto kTrimCheck = std::chrono::seconds(2);
constexpr char kBusyAnswer[] =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\nContent-Length: 12\r\nConnection: close\r\n\r\n"
    "server busy\n";

thread_local asio::io_context* t_ioContext = nullptr;

std::string FormatEndpoint(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

// A last answer to a connection that cannot be served: one try, never waiting.
void SendBusyAndClose(tcp::socket& s) {
  (void)!::send(s.native_handle(), kBusyAnswer, sizeof kBusyAnswer - 1,
                MSG_DONTWAIT | MSG_NOSIGNAL);
  boost::system::error_code ec;
  s.shutdown(tcp::socket::shutdown_both, ec);
  s.close(ec);
}

}  // namespace

asio::io_context* CurrentIoContext() { return t_ioContext; }

struct Conn;

// One I/O thread and its event loop. Its connections are touched only on its thread.
struct IoThread {
  asio::io_context ctx{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{ctx.get_executor()};
  std::shared_ptr<EventLoop> loop = MakeIoEventLoop(ctx);  // what src/redis sees of `ctx`
  std::thread thread;
  std::list<Conn*> conns;  // this thread only
  std::list<Conn*> idle;   // this thread only: keep-alive connections waiting, oldest first
};

// A connection, alive as long as its coroutine.
struct Conn {
  tcp::socket* sock = nullptr;
  bool waiting = false;  // between requests or inside a head: closed at once by a shut-down
  bool idle = false;     // between requests, no byte of the next one yet: in IoThread::idle
  bool evicted = false;  // closed to make room for a new client
  std::list<Conn*>::iterator at;
  std::list<Conn*>::iterator idleAt;
};

// The connection cap: the configured one, lowered to what the descriptor limit leaves once the
// reserve is kept back.
size_t ConnectionCap(size_t configured) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return configured;
  auto limit = static_cast<size_t>(rl.rlim_cur);
  size_t room = limit > 2 * kDescriptorReserve ? limit - kDescriptorReserve : limit / 2;
  return std::max<size_t>(1, std::min(configured, room));
}

int OpenSpare() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

struct Server::Core {
  explicit Core(ServerOptions o);

  void Accept();
  void OnAccepted(const boost::system::error_code& ec, tcp::socket s, IoThread* io);
  // Accept failed for lack of descriptors: makes room and answers the clients waiting.
  void OnOutOfDescriptors();
  void RetryAccept(std::chrono::milliseconds after);
  // Every kTrimCheck on acceptIo: when no request runs and requests or connections ended since
  // the last trim, free memory goes back to the system (malloc_trim). The allocator keeps what a
  // flood of connections or a burst of hashes freed, for reuse, long after the flood.
  void TrimWhenIdle();
  // Marks `c` idle (waiting for the next request) or not; on c's thread.
  void SetIdle(IoThread* io, Conn& c, bool idle);
  // Closes the `n` oldest idle connections, starting on the next I/O thread in turn (a thread
  // with none passes the work on). Any thread.
  void EvictIdle(size_t n);
  void EvictOn(size_t thread, size_t n, size_t hops);
  void Spawn(IoThread* io, tcp::socket s);
  void RunConnection(IoThread* io, tcp::socket& sock, Coroutine& co);
  bool ServeOne(Exchange& x, Stream& s, const std::string& remote);
  void Refuse(Stream& s, Refusal r, bool head);
  // On every I/O thread: shut the sockets of idle connections (`all`: of every connection).
  void ShutSockets(bool all);
  void CloseAcceptor();
  // After a shut-down: true when every connection ended within `wait`; the threads are then
  // joined and the core may go.
  bool Finish(std::chrono::milliseconds wait);

  ServerOptions opts;
  std::vector<std::unique_ptr<IoThread>> ios;
  size_t running = 0;  // I/O threads started (the first `running` of ios)
  // The listener has a loop and thread of its own, so that accepting never waits for a
  // connection's work; each accepted socket goes to the next I/O thread.
  IoThread acceptIo;
  bool acceptRunning = false;
  std::unique_ptr<tcp::acceptor> acceptor;  // used on acceptIo's thread only
  std::unique_ptr<asio::steady_timer> acceptRetry;
  std::unique_ptr<asio::steady_timer> trimTimer;  // acceptIo's thread
  uint64_t endedAtTrim = 0;                       // `ended` at the last trim
  std::chrono::milliseconds backoff{0};
  size_t nextIo = 0;
  size_t cap = 0;  // connections served at once; past it the oldest idle one makes room
  int spare = -1;  // a descriptor held back for accepting when none is left (acceptIo)
  std::atomic<size_t> nextEvict{0};
  std::atomic<size_t> idleCount{0};  // connections in the IoThread::idle lists

  std::atomic<bool> shutting{false};
  std::atomic<int> port{0};
  std::stop_source stop;  // requested when the grace period ran out

  Mutex mu;
  CondVar cv;
  bool closed GUARDED_BY(mu) = false;  // Shutdown called, ListenAndServe returns
  bool ready GUARDED_BY(mu) = false;   // listening, I/O threads running
  std::atomic<int> active{0};          // requests between head and end of answer
  std::atomic<size_t> live{0};         // connections
  std::atomic<uint64_t> ended{0};      // requests and connections that ended, ever

  void RequestEnded() {
    ended.fetch_add(1, std::memory_order_relaxed);
    // Only a shut-down waits for the count; the lock orders this wake-up with its check.
    if (active.fetch_sub(1) == 1 && shutting.load()) {
      MutexLock lk(mu);
      cv.notify_all();
    }
  }
  void ConnectionEnded() {
    ended.fetch_add(1, std::memory_order_relaxed);
    if (live.fetch_sub(1) == 1 && shutting.load()) {
      MutexLock lk(mu);
      cv.notify_all();
    }
  }
};

Server::Core::Core(ServerOptions o) : opts(std::move(o)) {
  unsigned n = opts.ioThreads;
  if (n == 0) n = static_cast<unsigned>(std::clamp(UsableCores(), 1, 64));
  for (unsigned i = 0; i < n; ++i) ios.push_back(std::make_unique<IoThread>());
}

void Server::Core::Accept() {
  IoThread* target = ios[nextIo++ % running].get();
  acceptor->async_accept(target->ctx,
                         [this, target](const boost::system::error_code& ec, tcp::socket s) {
                           OnAccepted(ec, std::move(s), target);
                         });
}

void Server::Core::OnAccepted(const boost::system::error_code& ec, tcp::socket s, IoThread* io) {
  if (ec == asio::error::operation_aborted || !acceptor->is_open() || shutting.load()) return;
  if (ec) {
    if (ec == asio::error::connection_aborted) return Accept();
    if (ec == asio::error::no_descriptors || ec.value() == ENFILE) return OnOutOfDescriptors();
    // Out of memory: wait before trying again, longer each time, instead of
    // spinning on the pending connection.
    backoff = std::clamp(backoff * 2, kAcceptBackoffMin, kAcceptBackoffMax);
    LogServerBusy(("accept: " + fileutil::ErrnoText(ec.value())).c_str());
    acceptRetry->expires_after(backoff);
    acceptRetry->async_wait([this](const boost::system::error_code& e) {
      if (!e && !shutting.load()) Accept();
    });
    return;
  }
  backoff = std::chrono::milliseconds(0);
  if (spare < 0) spare = OpenSpare();
  if (live.load() < cap) {
    Spawn(io, std::move(s));
  } else if (idleCount.load() > 0) {
    EvictIdle(1);  // the oldest idle connection makes room
    Spawn(io, std::move(s));
  } else {
    LogServerBusy("too many connections");
    SendBusyAndClose(s);
  }
  Accept();
}

void Server::Core::OnOutOfDescriptors() {
  LogServerBusy("accept: too many open files");
  bool room = idleCount.load() > 0;
  if (room) EvictIdle(kEvictBatch);
  // The spare descriptor lets one waiting client in at a time: served when idle connections
  // are closing (their descriptors come free as they end), else answered busy and closed, so
  // that no client waits unanswered in the backlog.
  for (int i = 0; i < kBusyAnswersAtOnce && spare >= 0; ++i) {
    ::close(spare);
    spare = -1;
    IoThread* target = ios[nextIo++ % running].get();
    boost::system::error_code ec;
    tcp::socket s = acceptor->accept(target->ctx, ec);
    if (ec) {  // none waiting (or it went away)
      spare = OpenSpare();
      break;
    }
    if (room) {
      Spawn(target, std::move(s));  // the spare comes back at a later accept
      break;
    }
    LogServerBusy("too many connections");
    SendBusyAndClose(s);
    spare = OpenSpare();
  }
  if (room) return RetryAccept(kRoomRetry);
  backoff = std::clamp(backoff * 2, kAcceptBackoffMin, kAcceptBackoffMax);
  RetryAccept(backoff);
}

void Server::Core::RetryAccept(std::chrono::milliseconds after) {
  acceptRetry->expires_after(after);
  acceptRetry->async_wait([this](const boost::system::error_code& e) {
    if (!e && !shutting.load()) Accept();
  });
}

void Server::Core::TrimWhenIdle() {
  trimTimer->expires_after(kTrimCheck);
  trimTimer->async_wait([this](const boost::system::error_code& e) {
    if (e || shutting.load()) return;
    uint64_t now = ended.load(std::memory_order_relaxed);
    if (active.load() == 0 && now != endedAtTrim) {
      endedAtTrim = now;
      ::malloc_trim(0);
    }
    TrimWhenIdle();
  });
}

void Server::Core::SetIdle(IoThread* io, Conn& c, bool idle) {
  if (c.idle == idle) return;
  c.idle = idle;
  if (idle) {
    io->idle.push_back(&c);
    c.idleAt = std::prev(io->idle.end());
    idleCount.fetch_add(1);
  } else {
    io->idle.erase(c.idleAt);
    idleCount.fetch_sub(1);
  }
}

void Server::Core::EvictIdle(size_t n) {
  if (running == 0) return;
  EvictOn(nextEvict.fetch_add(1) % running, n, 0);
}

void Server::Core::EvictOn(size_t thread, size_t n, size_t hops) {
  IoThread* io = ios[thread].get();
  asio::post(io->ctx, [this, io, thread, n, hops] {
    size_t left = n;
    while (left > 0 && !io->idle.empty()) {
      Conn* c = io->idle.front();
      SetIdle(io, *c, false);
      c->evicted = true;
      // Its coroutine sees the read end and ends the connection, freeing the descriptor.
      boost::system::error_code ec;
      c->sock->shutdown(tcp::socket::shutdown_both, ec);
      c->sock->cancel(ec);
      --left;
    }
    if (left > 0 && hops + 1 < running && idleCount.load() > 0) {
      EvictOn((thread + 1) % running, left, hops + 1);
    }
  });
}

void Server::Core::Spawn(IoThread* io, tcp::socket s) {
  live.fetch_add(1);
  auto sock = std::make_shared<tcp::socket>(std::move(s));
  try {
    asio::spawn(
        io->ctx, std::allocator_arg, CoroutineStack(),
        [this, io, sock](asio::yield_context yield) {
          {
            Coroutine co(io->ctx, yield);
            RunConnection(io, *sock, co);
          }
          boost::system::error_code ignored;
          sock->close(ignored);
          ConnectionEnded();
        },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);  // caught and logged by the I/O thread
        });
  } catch (...) {
    // No stack for a coroutine (out of memory or mappings).
    LogServerBusy("cannot start a connection");
    SendBusyAndClose(*sock);
    ConnectionEnded();
  }
}

void Server::Core::RunConnection(IoThread* io, tcp::socket& sock, Coroutine& co) {
  Conn c;
  c.sock = &sock;
  io->conns.push_front(&c);
  c.at = io->conns.begin();
  struct Unlist {
    Core* core;
    IoThread* io;
    Conn* c;
    ~Unlist() {
      core->SetIdle(io, *c, false);
      io->conns.erase(c->at);
    }
  } unlist{this, io, &c};

  boost::system::error_code ec;
  sock.non_blocking(true, ec);
  sock.set_option(tcp::no_delay(true), ec);
  std::string remote;
  auto ep = sock.remote_endpoint(ec);
  if (!ec) remote = FormatEndpoint(ep);

  Stream stream(sock, co);
  Exchange x(&stream, opts.readTimeout, opts.writeTimeout, &shutting);
  for (;;) {
    x.NewRequest();
    c.waiting = true;
    bool started = x.buf.size() > 0;  // pipelined: the next request is (partly) here
    auto idleSince = Clock::now();
    if (started) x.reqStart = idleSince;
    HeadState st = started ? ParseHead(*x.parser, x.buf) : HeadState::kMore;
    if (!started) SetIdle(io, c, true);
    while (st == HeadState::kMore) {
      if (shutting.load()) return;
      auto deadline = started ? x.reqStart + opts.readTimeout : idleSince + opts.idleTimeout;
      auto space = x.buf.prepare(kReadChunk);
      ssize_t n = stream.RecvSome(static_cast<char*>(space.data()), space.size(), deadline);
      if (n <= 0 || c.evicted) return;
      x.buf.commit(static_cast<size_t>(n));
      if (!started) {
        started = true;  // the request starts with its first byte: the read limit runs from here
        x.reqStart = Clock::now();
        SetIdle(io, c, false);
      }
      st = ParseHead(*x.parser, x.buf);
    }
    c.waiting = false;
    if (st != HeadState::kDone) {
      bool head = x.req.method == "HEAD";
      if (x.req.method.empty()) {  // the request line itself is broken or unfinished
        auto rest = x.buf.data();
        head = StartsHead(std::string_view(static_cast<const char*>(rest.data()), rest.size()));
      }
      Refuse(stream, st == HeadState::kTooLarge ? Refusal::kTooLarge : Refusal::kBadRequest, head);
      return;
    }
    active.fetch_add(1);
    bool keep = ServeOne(x, stream, remote);
    RequestEnded();
    if (!keep || shutting.load()) return;
  }
}

// Runs one request whose head has been parsed. Returns whether the connection stays open.
bool Server::Core::ServeOne(Exchange& x, Stream& s, const std::string& remote) {
  x.writeDeadline = Clock::now() + opts.writeTimeout;
  Request& req = x.req;
  if (Refusal r = CheckHead(*x.parser, req); r != Refusal::kNone) {
    Refuse(s, r, req.method == "HEAD");
    return false;
  }
  req.remoteAddr = remote;
  req.stop = stop.get_token();
  x.expectContinue = WantsContinue(*x.parser, req);
  x.body.Reset();
  req.body = &x.body;
  ResponseStream& w = x.writer;
  w.Reset(req.method == "HEAD", x.parser->keep_alive(), x.parser->version);
  if (req.target == "*") {
    w.header().Set("Content-Length", "0");
    w.WriteHeader(200);
  } else {
    const char* what = nullptr;
    try {
      opts.handler(w, req);
    } catch (const boost::context::detail::forced_unwind&) {
      throw;  // the coroutine is being torn down: let it unwind
    } catch (const std::exception& e) {
      LOGF("[HTTP] panic serving {}: {}", remote, e.what());
      what = "";
    } catch (...) {
      LOGF("[HTTP] panic serving {}: unknown exception", remote);
      what = "";
    }
    if (what != nullptr) {
      if (w.Committed()) return false;  // part of the answer went: the close tells the client
      w.Discard();
      w.MarkClose();
      PlainError(w, "Internal Server Error", 500);
    }
    if (x.body.WasMalformed() && !w.Committed() && w.Status() >= 500) {
      // The handler failed on a body whose chunks were broken: the client's fault, not ours.
      w.Discard();
      w.MarkClose();
      PlainError(w, "malformed request body", 400);
    }
  }
  bool bodyLeft = false;
  if (!x.body.Done() && !s.Broken()) {
    // A client waiting for "100 Continue" never got it: its body is not coming.
    bodyLeft = (x.expectContinue && !x.sentContinue) || !x.body.Drain(kDrainLimit);
  }
  if (Clock::now() >= x.writeDeadline) return false;  // past the write limit: no answer
  return w.Finish(bodyLeft);
}

void Server::Core::Refuse(Stream& s, Refusal r, bool head) {
  std::string out = RefusalAnswer(r, head);
  iovec iov{out.data(), out.size()};
  auto now = Clock::now();
  if (!s.SendAll(&iov, 1, now + std::chrono::seconds(5))) return;
  // Half-close, then read a while what the client is still sending, so that the answer is not
  // lost to a reset caused by unread data.
  ::shutdown(s.fd(), SHUT_WR);
  char tmp[16384];
  size_t total = 0;
  auto until = now + std::chrono::milliseconds(500);
  while (total < (4u << 20)) {
    ssize_t n = s.RecvSome(tmp, sizeof tmp, until);
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
}

void Server::Core::ShutSockets(bool all) {
  for (size_t i = 0; i < running; ++i) {
    IoThread* io = ios[i].get();
    asio::post(io->ctx, [io, all] {
      for (Conn* c : io->conns) {
        if (!all && !c->waiting) continue;
        // The coroutine sees its read end (or its wait cancelled) and ends the connection.
        boost::system::error_code ec;
        c->sock->shutdown(tcp::socket::shutdown_both, ec);
        c->sock->cancel(ec);
      }
    });
  }
}

void Server::Core::CloseAcceptor() {
  if (!acceptRunning) {
    acceptor.reset();
    acceptRetry.reset();
    trimTimer.reset();
    return;
  }
  std::promise<void> acceptorClosed;
  auto done = acceptorClosed.get_future();
  asio::post(acceptIo.ctx, [this, &acceptorClosed] {
    boost::system::error_code ec;
    if (acceptor) acceptor->close(ec);
    if (acceptRetry) acceptRetry->cancel();
    if (trimTimer) trimTimer->cancel();
    acceptorClosed.set_value();
  });
  done.wait();
}

bool Server::Core::Finish(std::chrono::milliseconds wait) {
  shutting.store(true);
  CloseAcceptor();
  ShutSockets(true);
  {
    MutexLock lk(mu);
    if (!cv.wait_for(lk, wait, [&] { return live.load() == 0; })) return false;
  }
  // Without the guard each loop ends once its last handler (a coroutine's completion) ran; the
  // waits of the loop's Redis connections are dropped first, as no request needs them now.
  for (size_t i = 0; i < running; ++i) {
    asio::post(ios[i]->ctx, [loop = ios[i]->loop] { EndIoEventLoop(*loop); });
    ios[i]->guard.reset();
  }
  for (size_t i = 0; i < running; ++i) ios[i]->thread.join();
  if (acceptRunning) {
    acceptIo.guard.reset();
    acceptIo.thread.join();
    acceptRunning = false;
  }
  acceptRetry.reset();
  trimTimer.reset();
  acceptor.reset();
  if (spare >= 0) ::close(spare);
  spare = -1;
  return true;
}

// Starts the thread running `io`'s loop; false (with the reason) when no thread could start.
bool StartLoop(IoThread& io, std::string* why) {
  try {
    io.thread = std::thread([p = &io] {
      t_ioContext = &p->ctx;
      SetLoopThread(*p->loop);
      ScopedEventLoop scope(p->loop.get());
      for (;;) {
        try {
          p->ctx.run();
          break;
        } catch (const std::exception& e) {
          LOGF("[HTTP] I/O thread error: {}", e.what());
        } catch (...) {
          LOGF("[HTTP] I/O thread error: unknown exception");
        }
      }
      EndIoEventLoop(*p->loop);
    });
    return true;
  } catch (const std::exception& e) {
    *why = e.what();
    return false;
  }
}

// ---- Server ----

Server::Server(ServerOptions opts) : core_(std::make_unique<Core>(std::move(opts))) {}

Server::~Server() {
  Core& s = *core_;
  {
    MutexLock lk(s.mu);
    s.closed = true;
    s.cv.notify_all();
  }
  s.stop.request_stop();
  if (!s.Finish(kExitWait)) {
    // A handler does not return although its socket is shut. Its coroutine still uses the
    // core: leave both to the process exit rather than wait without a bound.
    LOGF("[HTTP] {} connections still busy after shut-down; leaving them to the exit",
         s.live.load());
    // Each loop ends by itself once its last connection did.
    for (size_t i = 0; i < s.running; ++i) {
      s.ios[i]->guard.reset();
      s.ios[i]->thread.detach();
    }
    if (s.acceptRunning) {
      s.acceptIo.guard.reset();
      s.acceptIo.thread.join();  // the listener runs no handler: it has ended
      s.acceptRunning = false;
    }
    static Mutex leftMu;
    static auto* left = new std::vector<std::unique_ptr<Core>>();  // reachable until the exit
    MutexLock lk(leftMu);
    left->push_back(std::move(core_));
  }
}

const Error& Server::ServerClosed() {
  static const Error e("http: Server closed");
  return e;
}

int Server::Port() const { return core_->port.load(); }

Error Server::Start() {
  Core& s = *core_;
  {
    MutexLock lk(s.mu);
    if (s.closed || s.running > 0) return ServerClosed();
  }
  const std::string& addr = s.opts.address;
  std::string prefix = "listen tcp " + addr + ": ";
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return Error::InvalidArgument(prefix + "missing port in address");
  std::string host = addr.substr(0, colon);
  std::string portText = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }

  boost::system::error_code ec;
  tcp::endpoint ep;
  {
    tcp::resolver res(s.acceptIo.ctx);
    auto flags = tcp::resolver::passive | tcp::resolver::address_configured;
    auto results = res.resolve(host.empty() ? std::string("0.0.0.0") : host, portText,
                               static_cast<tcp::resolver::flags>(flags), ec);
    if (ec || results.empty()) {
      return Error::InvalidArgument(prefix + "lookup " + host + ": no such host");
    }
    ep = results.begin()->endpoint();
  }
  auto acc = std::make_unique<tcp::acceptor>(s.acceptIo.ctx);
  if (acc->open(ep.protocol(), ec); ec) {
    return Error::Unavailable(prefix + "socket: " + fileutil::ErrnoText(ec.value()));
  }
  acc->set_option(asio::socket_base::reuse_address(true), ec);
  if (acc->bind(ep, ec); ec) {
    return Error::Unavailable(prefix + "bind: " + fileutil::ErrnoText(ec.value()));
  }
  if (acc->listen(asio::socket_base::max_listen_connections, ec); ec) {
    return Error::Unavailable(prefix + "listen: " + fileutil::ErrnoText(ec.value()));
  }

  // The I/O threads; as many as can be started (at least one).
  std::string threadError;
  for (auto& io : s.ios) {
    if (!StartLoop(*io, &threadError)) break;
    ++s.running;
  }
  if (s.running > 0 && StartLoop(s.acceptIo, &threadError)) s.acceptRunning = true;
  if (!s.acceptRunning) {
    MutexLock lk(s.mu);
    s.closed = true;  // the destructor ends the loops that did start
    return Error::Unavailable(prefix + "cannot start a thread: " + threadError);
  }
  if (s.running < s.ios.size()) {
    LOGF("[HTTP] started {} of {} I/O threads: {}", s.running, s.ios.size(), threadError);
  }

  s.port.store(acc->local_endpoint(ec).port());
  acc->non_blocking(true, ec);  // the accepts made through the spare descriptor never wait
  s.cap = ConnectionCap(s.opts.maxConnections);
  s.spare = OpenSpare();
  s.acceptor = std::move(acc);
  s.acceptRetry = std::make_unique<asio::steady_timer>(s.acceptIo.ctx);
  s.trimTimer = std::make_unique<asio::steady_timer>(s.acceptIo.ctx);
  {
    MutexLock lk(s.mu);
    if (s.closed) return ServerClosed();  // the destructor closes the acceptor
    s.ready = true;
  }
  asio::post(s.acceptIo.ctx, [&s] {
    if (s.shutting.load()) return;
    s.Accept();
    s.TrimWhenIdle();
  });
  return Ok();
}

Error Server::ListenAndServe() {
  if (Error err = Start(); err.failed()) return err;
  Core& s = *core_;
  MutexLock lk(s.mu);
  s.cv.wait(lk, [&]() REQUIRES(s.mu) { return s.closed; });
  return ServerClosed();
}

Error Server::Shutdown(std::chrono::milliseconds grace) {
  Core& s = *core_;
  auto deadline = Clock::now() + grace;
  s.shutting.store(true);
  bool ready;
  {
    MutexLock lk(s.mu);
    s.closed = true;
    ready = s.ready;
    s.cv.notify_all();
  }
  if (!ready) return Ok();  // nothing accepted yet; ListenAndServe returns as it sees `closed`
  s.CloseAcceptor();
  s.ShutSockets(false);
  MutexLock lk(s.mu);
  if (!s.cv.wait_until(lk, deadline, [&] { return s.active.load() == 0; })) {
    lk.Unlock();
    // Grace is over: running requests lose their sockets and long work is told to stop.
    s.stop.request_stop();
    s.ShutSockets(true);
    return Error::DeadlineExceeded("context deadline exceeded");
  }
  return Ok();
}

}  // namespace ondrel::http
