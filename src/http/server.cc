#include "http/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include "base/log.h"

namespace ondrel::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Go-compatible limit: 1 MiB of header plus some slack for the request line.
constexpr uint32_t kHeaderLimit = (1u << 20) + 4096;
constexpr size_t kResponseBuffer = 2048;    // answers up to this size get Content-Length
constexpr size_t kWireFlush = 32 * 1024;    // pending wire bytes sent once this size is reached
constexpr size_t kDrainLimit = 256 * 1024;  // unread request body discarded to keep a connection
constexpr size_t kReadChunk = 16 * 1024;
constexpr size_t kBodyReadChunk = 64 * 1024;
// How often the monitor looks for I/O contexts whose threads are all stuck in handlers.
constexpr auto kMonitorTick = std::chrono::microseconds(1000);
constexpr auto kMonitorIdleTick = std::chrono::milliseconds(20);
constexpr unsigned kMaxWorkers = 4096;
constexpr unsigned kKeepWorkers = 16;
constexpr auto kWorkerIdleExit = std::chrono::seconds(60);

std::string ErrnoText(int e) {
  std::string s = std::strerror(e);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// "Mon, 02 Jan 2006 15:04:05 GMT", formatted once per second per thread.
std::string_view DateHeader() {
  thread_local time_t last = -1;
  thread_local char buf[64];
  time_t now = ::time(nullptr);
  if (now != last) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm tm;
    ::gmtime_r(&now, &tm);
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                  tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    last = now;
  }
  return std::string_view(buf, 29);
}

int PollMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30));
}

void AppendHex(std::string& out, uint64_t v) {
  char tmp[20];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, v, 16);
  out.append(tmp, r.ptr);
}

void AppendDec(std::string& out, uint64_t v) {
  char tmp[24];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
  out.append(tmp, r.ptr);
}

// Header values go out on one line: CR and LF become blanks.
void AppendValue(std::string& out, std::string_view v) {
  size_t start = out.size();
  out += v;
  for (size_t i = start; i < out.size(); ++i) {
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  }
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// ---- worker pool ----

// Process-wide pool of request threads. It grows whenever a job finds no idle thread (up to a
// bound far above any expected concurrency), because handlers may block for a long time and
// must not hold up unrelated requests; idle threads stay for a while so bursts reuse them.
class WorkerPool {
 public:
  using Job = std::function<void()>;

  static WorkerPool& Get() {
    static WorkerPool* pool = new WorkerPool();  // never destroyed: threads may outlive statics
    return *pool;
  }

  void Submit(Job job) {
    std::unique_lock lk(mu_);
    q_.push_back(std::move(job));
    if (q_.size() > idle_ && threads_ < kMaxWorkers) {
      ++threads_;
      lk.unlock();
      std::thread([this] { Loop(); }).detach();
      return;
    }
    lk.unlock();
    cv_.notify_one();
  }

 private:
  void Loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      while (q_.empty()) {
        ++idle_;
        bool timedOut = cv_.wait_for(lk, kWorkerIdleExit) == std::cv_status::timeout;
        --idle_;
        if (timedOut && q_.empty() && threads_ > kKeepWorkers) {
          --threads_;
          return;
        }
      }
      Job job = std::move(q_.front());
      q_.pop_front();
      lk.unlock();
      job();
      job = nullptr;
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> q_;
  unsigned idle_ = 0;
  unsigned threads_ = 0;
};

// ---- request parser ----

// Beast's parser feeding our Request directly: fields go straight into Request::header and body
// bytes straight into the handler's buffer.
class ReqParser final : public bhttp::basic_parser<true> {
 public:
  explicit ReqParser(Request* r) : req_(r) {
    header_limit(kHeaderLimit);
    body_limit(boost::none);
  }

  char* out = nullptr;
  size_t cap = 0;
  size_t len = 0;
  int version = 11;
  int hostCount = 0;

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int v,
                       beast::error_code&) override {
    req_->method.assign(method.data(), method.size());
    req_->target.assign(target.data(), target.size());
    version = v;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override {
    ec = bhttp::error::bad_version;
  }
  void on_field_impl(bhttp::field f, beast::string_view name, beast::string_view value,
                     beast::error_code&) override {
    if (f == bhttp::field::host) ++hostCount;
    req_->header.Add(CanonicalHeaderKey(std::string_view(name.data(), name.size())),
                     std::string_view(value.data(), value.size()));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(boost::optional<std::uint64_t> const&, beast::error_code&) override {}
  size_t on_body_impl(beast::string_view body, beast::error_code&) override { return Take(body); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override {
    return Take(body);
  }
  void on_finish_impl(beast::error_code&) override {}

  size_t Take(beast::string_view body) {
    size_t k = std::min(body.size(), cap - len);
    if (k > 0) std::memcpy(out + len, body.data(), k);
    len += k;
    return k;
  }

  Request* req_;
};

enum class HeaderState { kDone, kMore, kBad, kTooLarge };

}  // namespace

// ---- server state ----

struct IoCtx;
struct Conn;

struct ServerCore {
  ServerOptions opts;
  std::vector<std::unique_ptr<IoCtx>> ios;
  std::vector<std::thread> ioThreads;
  std::jthread monitor;
  // The acceptor and its retry timer are used only on this strand, so a close from Shutdown or
  // the destructor never races an accept completion.
  std::optional<asio::strand<asio::io_context::executor_type>> acceptStrand;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<asio::steady_timer> acceptRetry;
  void CloseAcceptor() {
    beast::error_code ec;
    if (acceptor) acceptor->close(ec);
    if (acceptRetry) acceptRetry->cancel();
  }
  size_t nextIo = 0;

  std::atomic<bool> shutting{false};
  std::atomic<int> port{0};

  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;         // Shutdown called: ListenAndServe returns
  std::atomic<int> active{0};  // requests between header and end of answer
  int live = 0;                // connection objects alive

  explicit ServerCore(ServerOptions o);
  ~ServerCore();
  void Accept();
  void Monitor(std::stop_token st);
  void CloseIdle();
  void RequestStarted() { active.fetch_add(1); }
  void RequestEnded() {
    // Only a shut-down waits for the count; the lock orders this wake-up with its check.
    if (active.fetch_sub(1) == 1 && shutting.load()) {
      std::lock_guard lk(mu);
      cv.notify_all();
    }
  }
};

struct Server::Impl : ServerCore {
  using ServerCore::ServerCore;
};

// One I/O context: normally run by one thread, which also runs the handlers of its connections.
// When all of its threads sit in handlers without finishing any for a monitor tick, a helper
// thread joins (and leaves once a thread is free again), so a blocking handler never holds up
// the other connections of its context.
struct IoCtx {
  asio::io_context ctx;
  asio::executor_work_guard<asio::io_context::executor_type> guard{ctx.get_executor()};
  std::atomic<int> runners{0};    // threads running ctx
  std::atomic<int> busy{0};       // of those, inside a request handler
  std::atomic<uint64_t> done{0};  // requests finished
  uint64_t seenDone = 0;          // monitor's last look
  std::mutex mu;
  std::unordered_set<Conn*> conns;  // guarded by mu

  void RunHelper();
};

namespace {

class ConnBody;
class ConnWriter;

}  // namespace

// A connection. Its handlers run on a strand of its I/O context. Between requests it waits with
// async reads (idle and read limits checked by a coarse timer); once a request header is
// complete, the request is handled right there, with blocking I/O on the socket under poll()
// deadlines, and the connection goes back to waiting.
struct Conn : std::enable_shared_from_this<Conn> {
  Conn(ServerCore* s, IoCtx* i, tcp::socket so);
  ~Conn();

  // I/O-thread side.
  void StartIdle();
  void ReadSome();
  void OnRead(const beast::error_code& ec, size_t n);
  void AfterBytes();
  void RefuseLater(int status);
  void EnsureTimer();
  void CloseIo();

  // Request side (blocking).
  void Serve();
  bool ServeOne();
  HeaderState ParseHeader();
  bool FinishHeader(int* refuse);
  void Refuse(int status);
  void CloseNow();

  // Blocking I/O with deadlines. RecvSome: bytes read, 0 at EOF, -1 on error (err set).
  ssize_t RecvSome(char* p, size_t n, Clock::time_point deadline);
  bool SendAll(const iovec* iov, int cnt, Clock::time_point deadline, bool more = false);
  bool SendFileAll(int fd, off_t off, size_t len, Clock::time_point deadline);

  void NewRequest();

  ServerCore* srv;
  IoCtx* io;
  tcp::socket sock;
  asio::steady_timer timer;
  int fd;
  bool timerArmed = false;
  bool closed = false;
  std::atomic<bool> waiting{false};  // between requests (or inside a header): closed by Shutdown
  Clock::time_point waitDeadline;    // idle or read limit while waiting
  std::string remote;
  beast::flat_buffer buf;
  std::optional<ReqParser> parser;
  Request req;
  Clock::time_point reqStart;
  Clock::time_point writeDeadline;
  bool broken = false;  // socket unusable (error, timeout): close after the handler
  std::string err;
  bool expectContinue = false;
  bool sentContinue = false;
  std::unique_ptr<ConnBody> body;
  std::unique_ptr<ConnWriter> writer;
};

namespace {

// ---- request body ----

class ConnBody final : public BodyReader {
 public:
  explicit ConnBody(Conn* c) : c_(c) {}

  void Reset() { failed_ = Error(); }
  bool Done() const { return c_->parser->is_done(); }

  Result<size_t> Read(char* dst, size_t n) override {
    if (failed_.failed()) return failed_;
    ReqParser& p = *c_->parser;
    if (n == 0 || p.is_done()) return size_t{0};
    p.out = dst;
    p.cap = n;
    p.len = 0;
    for (;;) {
      if (c_->buf.size() > 0) {
        beast::error_code ec;
        size_t used = p.put(c_->buf.data(), ec);
        c_->buf.consume(used);
        if (ec && ec != bhttp::error::need_more) return Fail("malformed request body");
        if (p.len > 0 || p.is_done()) return p.len;
        if (!ec && used > 0) continue;
      }
      if (c_->broken) return Fail(c_->err);
      if (c_->expectContinue && !c_->sentContinue) {
        c_->sentContinue = true;
        static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
        iovec iov{const_cast<char*>(kContinue), sizeof kContinue - 1};
        if (!c_->SendAll(&iov, 1, c_->writeDeadline)) return Fail(c_->err);
      }
      auto space = c_->buf.prepare(kBodyReadChunk);
      ssize_t got = c_->RecvSome(static_cast<char*>(space.data()), space.size(),
                                 c_->reqStart + c_->srv->opts.readTimeout);
      if (got < 0) return Fail(c_->err);
      if (got == 0) {
        c_->broken = true;
        c_->err = "unexpected EOF";
        return Fail(c_->err);
      }
      c_->buf.commit(static_cast<size_t>(got));
    }
  }

  // Reads and drops what is left of the body, at most `limit` bytes; true when it ended.
  bool Drain(size_t limit) {
    char tmp[16384];
    size_t total = 0;
    while (!Done()) {
      if (total >= limit) return false;
      auto n = Read(tmp, sizeof tmp);
      if (n.failed() || *n == 0) return Done();
      total += *n;
    }
    return true;
  }

 private:
  Error Fail(const std::string& text) {
    failed_ = Error(text);
    return failed_;
  }

  Conn* c_;
  Error failed_;
};

// ---- response writer ----

class ConnWriter final : public ResponseWriter {
 public:
  explicit ConnWriter(Conn* c) : c_(c) {}

  void Reset(bool head, bool keepAlive, int version) {
    hdr_.Clear();
    late_.Clear();
    lateCopied_ = false;
    status_ = 0;
    sent_ = false;
    chunked_ = false;
    declared_.reset();
    written_ = 0;
    head_ = head;
    close_ = !keepAlive;
    version_ = version;
    body_.clear();
    wire_.clear();
    failed_ = Error();
  }

  Headers& header() override {
    if (status_ == 0) return hdr_;
    // After WriteHeader the sent header is fixed; later changes go to a copy.
    if (!lateCopied_) {
      late_ = hdr_;
      lateCopied_ = true;
    }
    return late_;
  }

  void WriteHeader(int status) override {
    if (status_ != 0) return;
    if (status < 100 || status > 999) status = 500;
    status_ = status;
    bodyAllowed_ = !((status >= 100 && status < 200) || status == 204 || status == 304);
    std::string cl = hdr_.Get("Content-Length");
    if (!cl.empty()) {
      uint64_t v = 0;
      auto r = std::from_chars(cl.data(), cl.data() + cl.size(), v);
      if (r.ec == std::errc() && r.ptr == cl.data() + cl.size()) {
        declared_ = v;
      } else {
        hdr_.Del("Content-Length");
      }
    }
  }

  Error Write(std::string_view data) override {
    if (status_ == 0) WriteHeader(200);
    if (failed_.failed()) return failed_;
    if (!bodyAllowed_) {
      return Error("http: request method or response status code does not allow body");
    }
    if (declared_ && written_ + data.size() > *declared_) {
      return Error("http: wrote more than the declared Content-Length");
    }
    if (data.empty()) return Ok();
    if (!sent_) {
      if (written_ + data.size() <= kResponseBuffer) {
        if (!head_) body_ += data;
        written_ += data.size();
        return Ok();
      }
      Commit(false);
    }
    written_ += data.size();
    if (head_) return Ok();
    if (chunked_) {
      AppendHex(wire_, data.size());
      wire_ += "\r\n";
    }
    if (data.size() >= kWireFlush) {
      iovec iov[2] = {{wire_.data(), wire_.size()}, {const_cast<char*>(data.data()), data.size()}};
      if (!Send(iov, 2)) return failed_;
      wire_.clear();
    } else {
      wire_ += data;
    }
    if (chunked_) wire_ += "\r\n";
    if (wire_.size() >= kWireFlush) Flush();
    return failed_;
  }

  Error SendFile(int fd, off_t offset, size_t len) override {
    if (status_ == 0) WriteHeader(200);
    if (failed_.failed()) return failed_;
    if (!bodyAllowed_) {
      return Error("http: request method or response status code does not allow body");
    }
    if (declared_ && written_ + len > *declared_) {
      return Error("http: wrote more than the declared Content-Length");
    }
    if (len == 0) return Ok();
    if (!sent_ && written_ + len <= kResponseBuffer) {
      // Small enough to keep the buffered form (and its Content-Length).
      if (!head_) {
        size_t at = body_.size();
        body_.resize(at + len);
        size_t got = 0;
        while (got < len) {
          ssize_t n =
              ::pread(fd, body_.data() + at + got, len - got, offset + static_cast<off_t>(got));
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) {
            body_.resize(at);
            return Error(n < 0 ? "read: " + ErrnoText(errno) : "unexpected EOF");
          }
          got += static_cast<size_t>(n);
        }
      }
      written_ += len;
      return Ok();
    }
    if (!sent_) Commit(false);
    written_ += len;
    if (head_) return Ok();
    if (chunked_) {
      AppendHex(wire_, len);
      wire_ += "\r\n";
    }
    if (!wire_.empty()) {
      iovec iov{wire_.data(), wire_.size()};
      if (!Send(&iov, 1, true)) return failed_;
      wire_.clear();
    }
    if (!c_->SendFileAll(fd, offset, len, c_->writeDeadline)) return Broken();
    if (chunked_) wire_ += "\r\n";
    return Ok();
  }

  bool HeaderWritten() const override { return status_ != 0; }
  int Status() const override { return status_ == 0 ? 200 : status_; }
  void ResetWriteDeadline() override {
    c_->writeDeadline = Clock::now() + c_->srv->opts.writeTimeout;
  }

  // The handler returned. Returns whether the connection may serve another request.
  bool Finish(bool bodyLeft) {
    if (status_ == 0) WriteHeader(200);
    if (bodyLeft) close_ = true;
    if (failed_.failed() || c_->broken) return false;
    if (!sent_) Commit(true);
    if (chunked_) wire_ += "0\r\n\r\n";
    if (declared_ && written_ < *declared_ && bodyAllowed_ && !head_) close_ = true;
    Flush();
    return !close_ && failed_.ok() && !c_->broken;
  }

  bool Sent() const { return sent_; }
  // Drops an unsent answer (the handler failed before anything reached the client).
  void Discard() {
    bool head = head_, keep = !close_;
    int v = version_;
    Reset(head, keep, v);
  }
  void MarkClose() { close_ = true; }

 private:
  // Fixes the framing and queues the status line and header. `final`: the handler has ended,
  // so a buffered body is complete.
  void Commit(bool final) {
    sent_ = true;
    std::string_view te = "";
    bool lengthKnown = declared_.has_value();
    if (!bodyAllowed_) {
      hdr_.Del("Transfer-Encoding");
      if (status_ == 204 || status_ < 200) hdr_.Del("Content-Length");
    } else if (EqualNoCase(hdr_.Get("Transfer-Encoding"), "chunked")) {
      hdr_.Del("Content-Length");
      declared_.reset();
      chunked_ = !head_;
      lengthKnown = true;
    } else if (!lengthKnown) {
      if (final && (!head_ || written_ > 0)) {
        declared_ = written_;
        lengthKnown = true;
        addLength_ = true;
      } else if (!head_ && version_ >= 11) {
        chunked_ = true;
        te = "chunked";
        lengthKnown = true;
      } else if (!head_) {
        close_ = true;  // HTTP/1.0 without a length: the end of the body is the close
      }
    }
    if (c_->srv->shutting.load(std::memory_order_relaxed)) close_ = true;
    if (EqualNoCase(hdr_.Get("Connection"), "close")) close_ = true;

    std::string& w = wire_;
    w.reserve(256 + body_.size());
    w += "HTTP/1.1 ";
    AppendDec(w, static_cast<uint64_t>(status_));
    w.push_back(' ');
    std::string_view reason = StatusText(status_);
    if (reason.empty()) {
      w += "status code ";
      AppendDec(w, static_cast<uint64_t>(status_));
    } else {
      w += reason;
    }
    w += "\r\n";
    bool hasDate = false, hasConn = false;
    for (const auto& [k, v] : hdr_.All()) {
      if (!hasDate && EqualNoCase(k, "Date")) hasDate = true;
      if (EqualNoCase(k, "Connection")) {
        hasConn = true;
        if (close_ && !EqualNoCase(v, "close")) continue;
      }
      w += CanonicalHeaderKey(k);
      w += ": ";
      AppendValue(w, v);
      w += "\r\n";
    }
    if (addLength_) {
      w += "Content-Length: ";
      AppendDec(w, *declared_);
      w += "\r\n";
      addLength_ = false;
    }
    if (!te.empty()) w += "Transfer-Encoding: chunked\r\n";
    if (!hasDate) {
      w += "Date: ";
      w += DateHeader();
      w += "\r\n";
    }
    if (close_ && (!hasConn || !EqualNoCase(hdr_.Get("Connection"), "close"))) {
      w += "Connection: close\r\n";
    } else if (!close_ && version_ < 11 && !hasConn) {
      w += "Connection: keep-alive\r\n";
    }
    w += "\r\n";
    if (!body_.empty() && !head_) {
      if (chunked_) {
        AppendHex(w, body_.size());
        w += "\r\n";
        w += body_;
        w += "\r\n";
      } else {
        w += body_;
      }
    }
    body_.clear();
  }

  void Flush() {
    if (wire_.empty() || failed_.failed()) return;
    iovec iov{wire_.data(), wire_.size()};
    Send(&iov, 1);
    wire_.clear();
  }

  bool Send(const iovec* iov, int cnt, bool more = false) {
    if (!c_->SendAll(iov, cnt, c_->writeDeadline, more)) {
      failed_ = Error(c_->err);
      return false;
    }
    return true;
  }

  Error Broken() {
    failed_ = Error(c_->err);
    return failed_;
  }

  Conn* c_;
  Headers hdr_, late_;
  bool lateCopied_ = false;
  int status_ = 0;
  bool bodyAllowed_ = true;
  bool sent_ = false;
  bool chunked_ = false;
  bool addLength_ = false;
  std::optional<uint64_t> declared_;
  uint64_t written_ = 0;
  bool head_ = false;
  bool close_ = false;
  int version_ = 11;
  std::string body_;  // answer buffered before the header goes out
  std::string wire_;  // bytes queued for the socket
  Error failed_;
};

std::string FormatEndpoint(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

}  // namespace

// ---- Conn ----

Conn::Conn(ServerCore* s, IoCtx* i, tcp::socket so)
    : srv(s), io(i), sock(std::move(so)), timer(sock.get_executor()), fd(sock.native_handle()) {
  beast::error_code ec;
  sock.non_blocking(true, ec);
  sock.set_option(tcp::no_delay(true), ec);
  auto ep = sock.remote_endpoint(ec);
  if (!ec) remote = FormatEndpoint(ep);
  body = std::make_unique<ConnBody>(this);
  writer = std::make_unique<ConnWriter>(this);
  NewRequest();
  {
    std::lock_guard lk(io->mu);
    io->conns.insert(this);
  }
  std::lock_guard lk(srv->mu);
  ++srv->live;
}

Conn::~Conn() {
  {
    std::lock_guard lk(io->mu);
    io->conns.erase(this);
  }
  std::lock_guard lk(srv->mu);
  if (--srv->live == 0) srv->cv.notify_all();
}

void Conn::NewRequest() {
  req.method.clear();
  req.target.clear();
  req.path.clear();
  req.rawQuery.clear();
  req.query = Query();
  req.header.Clear();
  req.host.clear();
  req.vars.clear();
  req.contentLength.reset();
  parser.reset();
  parser.emplace(&req);
  expectContinue = false;
  sentContinue = false;
  if (buf.size() == 0 && buf.capacity() > 256 * 1024) buf.shrink_to_fit();
}

void Conn::StartIdle() {
  if (closed) return;
  if (srv->shutting.load()) {
    CloseIo();
    return;
  }
  waiting.store(true);
  waitDeadline = Clock::now() + srv->opts.idleTimeout;
  EnsureTimer();
  ReadSome();
}

// One coarse timer per connection, re-armed while the connection waits: it checks `deadline`
// a few times per limit instead of being re-set for every request.
void Conn::EnsureTimer() {
  if (timerArmed) return;
  timerArmed = true;
  auto period = std::min(srv->opts.idleTimeout, srv->opts.readTimeout) / 8;
  period = std::clamp<std::chrono::milliseconds>(period, std::chrono::milliseconds(5),
                                                 std::chrono::milliseconds(2000));
  timer.expires_after(period);
  timer.async_wait([self = shared_from_this()](const beast::error_code& ec) {
    if (ec) return;
    self->timerArmed = false;
    if (self->closed || !self->waiting.load()) return;
    if (Clock::now() >= self->waitDeadline) {
      self->CloseIo();
      return;
    }
    self->EnsureTimer();
  });
}

void Conn::ReadSome() {
  sock.async_read_some(
      buf.prepare(kReadChunk),
      [self = shared_from_this()](const beast::error_code& ec, size_t n) { self->OnRead(ec, n); });
}

void Conn::OnRead(const beast::error_code& ec, size_t n) {
  if (closed) return;
  if (ec) {
    CloseIo();
    return;
  }
  bool first = buf.size() == 0;
  buf.commit(n);
  if (first) {
    // The request starts with its first byte: the read limit runs from here.
    reqStart = Clock::now();
    waitDeadline = reqStart + srv->opts.readTimeout;
  }
  AfterBytes();
}

void Conn::AfterBytes() {
  HeaderState st = ParseHeader();
  if (st == HeaderState::kMore) {
    ReadSome();
    return;
  }
  waiting.store(false);
  if (st == HeaderState::kDone) {
    srv->RequestStarted();
    Serve();
    return;
  }
  RefuseLater(st == HeaderState::kTooLarge ? 431 : 400);
}

void Conn::RefuseLater(int status) {
  // The refusal lingers to read what the client still sends; keep that off the I/O thread.
  WorkerPool::Get().Submit([self = shared_from_this(), status] {
    self->Refuse(status);
    asio::post(self->sock.get_executor(), [self] { self->CloseIo(); });
  });
}

void Conn::CloseIo() {
  if (closed) return;
  closed = true;
  waiting.store(false);
  beast::error_code ec;
  timer.cancel();
  sock.shutdown(tcp::socket::shutdown_both, ec);
  sock.close(ec);
}

void Conn::CloseNow() { CloseIo(); }

HeaderState Conn::ParseHeader() {
  beast::error_code ec;
  size_t used = parser->put(buf.data(), ec);
  buf.consume(used);
  if (ec == bhttp::error::need_more) return HeaderState::kMore;
  if (ec == bhttp::error::header_limit) return HeaderState::kTooLarge;
  if (ec) return HeaderState::kBad;
  return parser->is_header_done() ? HeaderState::kDone : HeaderState::kMore;
}

// Checks the parsed header and fills the derived request fields; false with the refusal status.
bool Conn::FinishHeader(int* refuse) {
  *refuse = 400;
  ReqParser& p = *parser;
  req.versionMajor = static_cast<unsigned>(p.version / 10);
  req.versionMinor = static_cast<unsigned>(p.version % 10);
  if (req.versionMajor != 1) return false;
  if (p.version >= 11 && p.hostCount == 0) {
    *refuse = -1;  // the missing-Host form
    return false;
  }
  if (p.hostCount > 1) return false;
  std::string_view target = req.target;
  std::string_view pathPart;
  if (target == "*") {
    if (req.method != "OPTIONS") return false;
    pathPart = "*";
  } else if (!target.empty() && target[0] == '/') {
    size_t q = target.find('?');
    pathPart = target.substr(0, q);
    if (q != std::string_view::npos) req.rawQuery.assign(target.substr(q + 1));
  } else {
    // absolute-form: scheme "://" authority path
    size_t scheme = target.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return false;
    std::string_view rest = target.substr(scheme + 3);
    size_t slash = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    size_t q = rest.find('?');
    pathPart = rest.substr(0, q);
    if (q != std::string_view::npos) req.rawQuery.assign(rest.substr(q + 1));
    req.host.assign(authority);
  }
  auto decoded = PathUnescape(pathPart);
  if (!decoded) return false;
  req.path = std::move(*decoded);
  if (req.host.empty()) req.host = req.header.Get("Host");
  if (!req.rawQuery.empty()) req.query = Query(req.rawQuery);
  if (auto cl = p.content_length()) req.contentLength = *cl;
  req.remoteAddr = remote;
  expectContinue =
      p.version >= 11 && EqualNoCase(req.header.Get("Expect"), "100-continue") && !p.is_done();
  return true;
}

void Conn::Refuse(int status) {
  std::string msg;
  if (status == 431) {
    msg = "431 Request Header Fields Too Large";
  } else if (status == -1) {
    msg = "400 Bad Request: missing required Host header";
  } else {
    msg = "400 Bad Request";
  }
  std::string out = "HTTP/1.1 " + msg +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
                    msg;
  iovec iov{out.data(), out.size()};
  auto now = Clock::now();
  if (!SendAll(&iov, 1, now + std::chrono::seconds(5))) return;
  // Half-close, then read a while what the client is still sending, so that the answer is not
  // lost to a reset caused by unread data.
  ::shutdown(fd, SHUT_WR);
  char tmp[16384];
  size_t total = 0;
  auto until = now + std::chrono::milliseconds(500);
  while (total < (4u << 20)) {
    ssize_t n = RecvSome(tmp, sizeof tmp, until);
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
}

void Conn::Serve() {
  // Entered on the connection's strand with a complete header, counted as an active request.
  for (;;) {
    io->busy.fetch_add(1, std::memory_order_relaxed);
    bool keep = ServeOne();
    io->busy.fetch_sub(1, std::memory_order_relaxed);
    io->done.fetch_add(1, std::memory_order_relaxed);
    srv->RequestEnded();
    if (!keep || srv->shutting.load()) {
      CloseIo();
      return;
    }
    NewRequest();
    if (buf.size() == 0) break;
    // Pipelined: the next request is already (partly) here.
    reqStart = Clock::now();
    HeaderState st = ParseHeader();
    if (st == HeaderState::kMore) {
      waiting.store(true);
      waitDeadline = reqStart + srv->opts.readTimeout;
      EnsureTimer();
      ReadSome();
      return;
    }
    if (st != HeaderState::kDone) {
      RefuseLater(st == HeaderState::kTooLarge ? 431 : 400);
      return;
    }
    srv->RequestStarted();
  }
  StartIdle();
}

// Runs one request whose header has been parsed. Returns whether the connection stays open.
bool Conn::ServeOne() {
  broken = false;
  err.clear();
  writeDeadline = Clock::now() + srv->opts.writeTimeout;
  int refuse = 0;
  if (!FinishHeader(&refuse)) {
    Refuse(refuse);
    return false;
  }
  body->Reset();
  req.body = body.get();
  ConnWriter& w = *writer;
  w.Reset(req.method == "HEAD", parser->keep_alive(), parser->version);
  if (req.target == "*") {
    w.header().Set("Content-Length", "0");
    w.WriteHeader(200);
  } else {
    try {
      srv->opts.handler(w, req);
    } catch (const std::exception& e) {
      LOGF("[HTTP] panic serving {}: {}", remote, e.what());
      if (w.Sent()) return false;
      w.Discard();
      w.MarkClose();
      PlainError(w, "Internal Server Error", 500);
    } catch (...) {
      LOGF("[HTTP] panic serving {}: unknown exception", remote);
      if (w.Sent()) return false;
      w.Discard();
      w.MarkClose();
      PlainError(w, "Internal Server Error", 500);
    }
  }
  bool bodyLeft = false;
  if (!body->Done() && !broken) {
    // A client waiting for "100 Continue" never got it: its body is not coming.
    bodyLeft = (expectContinue && !sentContinue) || !body->Drain(kDrainLimit);
  }
  if (Clock::now() >= writeDeadline) return false;  // past the write limit: no answer
  return w.Finish(bodyLeft);
}

ssize_t Conn::RecvSome(char* p, size_t n, Clock::time_point deadline) {
  for (;;) {
    ssize_t r = ::recv(fd, p, n, MSG_DONTWAIT);
    if (r >= 0) return r;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      broken = true;
      err = "read: " + ErrnoText(errno);
      return -1;
    }
    pollfd pf{fd, POLLIN, 0};
    int ms = PollMs(deadline);
    if (ms == 0) {
      broken = true;
      err = "i/o timeout";
      return -1;
    }
    if (::poll(&pf, 1, ms) < 0 && errno != EINTR) {
      broken = true;
      err = "read: " + ErrnoText(errno);
      return -1;
    }
  }
}

bool Conn::SendAll(const iovec* iovIn, int cnt, Clock::time_point deadline, bool more) {
  if (broken) return false;
  iovec iov[4];
  cnt = std::min(cnt, 4);
  std::copy(iovIn, iovIn + cnt, iov);
  int first = 0;
  while (first < cnt && iov[first].iov_len == 0) ++first;
  while (first < cnt) {
    if (Clock::now() >= deadline) {
      broken = true;
      err = "i/o timeout";
      return false;
    }
    msghdr mh{};
    mh.msg_iov = iov + first;
    mh.msg_iovlen = static_cast<size_t>(cnt - first);
    ssize_t n = ::sendmsg(fd, &mh, MSG_DONTWAIT | MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        broken = true;
        err = "write: " + ErrnoText(errno);
        return false;
      }
      pollfd pf{fd, POLLOUT, 0};
      int ms = PollMs(deadline);
      if (ms > 0) ::poll(&pf, 1, ms);
      continue;
    }
    size_t left = static_cast<size_t>(n);
    while (first < cnt && left >= iov[first].iov_len) {
      left -= iov[first].iov_len;
      ++first;
    }
    if (first < cnt) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return true;
}

bool Conn::SendFileAll(int file, off_t off, size_t len, Clock::time_point deadline) {
  if (broken) return false;
  while (len > 0) {
    if (Clock::now() >= deadline) {
      broken = true;
      err = "i/o timeout";
      return false;
    }
    ssize_t n = ::sendfile(fd, file, &off, std::min<size_t>(len, 1 << 30));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd pf{fd, POLLOUT, 0};
        int ms = PollMs(deadline);
        if (ms > 0) ::poll(&pf, 1, ms);
        continue;
      }
      broken = true;
      err = "sendfile: " + ErrnoText(errno);
      return false;
    }
    if (n == 0) {
      broken = true;  // the file is shorter than promised; the framing is lost
      err = "unexpected EOF";
      return false;
    }
    len -= static_cast<size_t>(n);
  }
  return true;
}

// ---- Server ----

ServerCore::ServerCore(ServerOptions o) : opts(std::move(o)) {
  unsigned nio = opts.ioThreads;
  if (nio == 0) nio = std::clamp(std::thread::hardware_concurrency(), 1u, 16u);
  for (unsigned i = 0; i < nio; ++i) ios.push_back(std::make_unique<IoCtx>());
  acceptStrand.emplace(asio::make_strand(ios[0]->ctx));
}

ServerCore::~ServerCore() {
  monitor = std::jthread();
  shutting.store(true);
  if (!ioThreads.empty()) {
    std::promise<void> acceptorClosed;
    auto done = acceptorClosed.get_future();
    asio::post(*acceptStrand, [this, &acceptorClosed] {
      CloseAcceptor();
      acceptorClosed.set_value();
    });
    done.wait();
  } else {
    CloseAcceptor();
  }
  CloseIdle();
  {
    // Running handlers hold their connections (and through them this object).
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return live == 0; });
  }
  for (auto& io : ios) {
    io->guard.reset();
    io->ctx.stop();
  }
  for (auto& t : ioThreads) t.join();
  acceptRetry.reset();
  acceptor.reset();
  acceptStrand.reset();  // before its context goes
  // Helpers leave once their context stops; wait for them before the contexts go.
  for (auto& io : ios) {
    while (io->runners.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ios.clear();
}

// Called with the helper already counted in `runners`.
void IoCtx::RunHelper() {
  while (!ctx.stopped()) {
    try {
      ctx.run_one_for(std::chrono::milliseconds(100));
    } catch (const std::exception& e) {
      LOGF("[HTTP] I/O thread error: {}", e.what());
    }
    // Leave once another thread of this context is free to take events.
    if (runners.load() - busy.load() >= 2) break;
  }
  runners.fetch_sub(1);
}

void ServerCore::Monitor(std::stop_token st) {
  std::mutex m;
  std::condition_variable_any tick;
  std::unique_lock lk(m);
  while (!st.stop_requested()) {
    // No request running: nothing can be stuck, so an idle service wakes rarely.
    tick.wait_for(lk, st, active.load() > 0 ? kMonitorTick : kMonitorIdleTick,
                  [] { return false; });
    for (auto& io : ios) {
      uint64_t d = io->done.load(std::memory_order_relaxed);
      bool stuck =
          d == io->seenDone && io->busy.load() >= io->runners.load() && io->runners.load() > 0;
      io->seenDone = d;
      if (stuck) {
        IoCtx* p = io.get();
        p->runners.fetch_add(1);  // counted at once so the next tick does not add another
        WorkerPool::Get().Submit([p] { p->RunHelper(); });
      }
    }
  }
}

// Closes the connections that wait between requests; running requests finish first.
void ServerCore::CloseIdle() {
  // References are taken under the lock but dropped outside it: the last one of a connection
  // runs ~Conn, which takes the same lock.
  std::vector<std::shared_ptr<Conn>> conns;
  for (auto& io : ios) {
    std::lock_guard lk(io->mu);
    for (Conn* c : io->conns) {
      if (auto sp = c->weak_from_this().lock()) conns.push_back(std::move(sp));
    }
  }
  for (auto& sp : conns) {
    asio::post(sp->sock.get_executor(), [sp] {
      if (sp->waiting.load()) sp->CloseIo();
    });
  }
}

void ServerCore::Accept() {
  IoCtx* target = ios[nextIo++ % ios.size()].get();
  acceptor->async_accept(
      asio::make_strand(target->ctx),
      [this, target](
          const beast::error_code& ec,
          asio::basic_stream_socket<tcp, asio::strand<asio::io_context::executor_type>> s) {
        if (ec == asio::error::operation_aborted || !acceptor->is_open() || shutting.load()) {
          return;
        }
        if (ec) {
          // Out of descriptors or a transient failure: try again shortly instead of spinning.
          acceptRetry->expires_after(std::chrono::milliseconds(50));
          acceptRetry->async_wait([this](const beast::error_code& e) {
            if (!e) Accept();
          });
          return;
        }
        auto c = std::make_shared<Conn>(this, target, tcp::socket(std::move(s)));
        asio::post(c->sock.get_executor(), [c] { c->StartIdle(); });
        Accept();
      });
}

Server::Server(ServerOptions opts) : impl_(std::make_unique<Impl>(std::move(opts))) {}

Server::~Server() = default;

const Error& Server::ServerClosed() {
  static const Error e("http: Server closed");
  return e;
}

int Server::Port() const { return impl_->port.load(); }

Error Server::ListenAndServe() {
  Impl& s = *impl_;
  {
    std::lock_guard lk(s.mu);
    if (s.closed) return ServerClosed();
  }
  const std::string& addr = s.opts.address;
  std::string prefix = "listen tcp " + addr + ": ";
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return Error(prefix + "missing port in address");
  std::string host = addr.substr(0, colon);
  std::string portText = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }

  beast::error_code ec;
  tcp::endpoint ep;
  {
    tcp::resolver res(s.ios[0]->ctx);
    auto flags = tcp::resolver::passive | tcp::resolver::address_configured;
    auto results = res.resolve(host.empty() ? std::string("0.0.0.0") : host, portText,
                               static_cast<tcp::resolver::flags>(flags), ec);
    if (ec || results.empty()) {
      return Error(prefix + "lookup " + host + ": no such host");
    }
    ep = results.begin()->endpoint();
  }
  auto acc = std::make_unique<tcp::acceptor>(*s.acceptStrand);
  if (acc->open(ep.protocol(), ec); ec)
    return Error(prefix + "socket: " + LowerFirst(ec.message()));
  acc->set_option(asio::socket_base::reuse_address(true), ec);
  if (acc->bind(ep, ec); ec) return Error(prefix + "bind: " + LowerFirst(ec.message()));
  if (acc->listen(asio::socket_base::max_listen_connections, ec); ec) {
    return Error(prefix + "listen: " + LowerFirst(ec.message()));
  }
  s.port.store(acc->local_endpoint(ec).port());
  s.acceptor = std::move(acc);
  s.acceptRetry = std::make_unique<asio::steady_timer>(*s.acceptStrand);

  {
    std::lock_guard lk(s.mu);
    if (s.closed) return ServerClosed();
  }
  s.Accept();
  for (auto& io : s.ios) {
    s.ioThreads.emplace_back([p = io.get()] {
      p->runners.fetch_add(1);
      for (;;) {
        try {
          p->ctx.run();
          break;
        } catch (const std::exception& e) {
          LOGF("[HTTP] I/O thread error: {}", e.what());
        }
      }
      p->runners.fetch_sub(1);
    });
  }
  s.monitor = std::jthread([&s](std::stop_token st) { s.Monitor(st); });
  std::unique_lock lk(s.mu);
  s.cv.wait(lk, [&] { return s.closed; });
  return ServerClosed();
}

Error Server::Shutdown(std::chrono::milliseconds grace) {
  Impl& s = *impl_;
  auto deadline = Clock::now() + grace;
  s.shutting.store(true);
  {
    std::lock_guard lk(s.mu);
    s.closed = true;
    s.cv.notify_all();
  }
  asio::post(*s.acceptStrand, [&s] { s.CloseAcceptor(); });
  s.CloseIdle();
  std::unique_lock lk(s.mu);
  if (!s.cv.wait_until(lk, deadline, [&] { return s.active.load() == 0; })) {
    return Error("context deadline exceeded");
  }
  return Ok();
}

}  // namespace ondrel::http
