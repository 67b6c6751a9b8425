/*
 * Carries a request body in and an answer out over one connection. BodyStream feeds bytes from the
 * shared receive buffer through the parser into the caller's memory, while ResponseStream holds
 * back a small answer, then frames it and sends it through the same stream. The answer moves from
 * open to status set (WriteHeader) to head committed (Commit), and Finish ends it and tells
 * whether the connection can serve another request. NewRequest resets the request side and Reset
 * the answer side, so both have to run between requests. Failures stick on either side until then
 * or longer.
 */
#include "http/exchange.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <charconv>

#include "base/fileutil.h"

namespace ondrel::http {

namespace bhttp = boost::beast::http;

namespace {
constexpr size_t kResponseBuffer = 2048;  // answers up to this size get Content-Length
constexpr size_t kWireFlush = 32 * 1024;  // pending wire bytes sent once this size is reached
constexpr size_t kBodyReadChunk = 64 * 1024;
constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
}  // namespace

// Leaves the content of buf alone, since it may already hold the start of the next pipelined
// request. For the same reason the memory of a buffer grown past 256 KiB is given back only when
// it is empty.
void Exchange::NewRequest() {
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
  bodyByProgress = false;
  trailerDone = false;
  if (buf.size() == 0 && buf.capacity() > 256 * 1024) buf.shrink_to_fit();
}

// Moves the deadline forward but never back, so a later one set through SetWriteDeadline survives.
void Exchange::ExtendWriteDeadline() {
  writeDeadline = std::max(writeDeadline, Clock::now() + writeTimeout);
}

// ---- body ----

bool BodyStream::Done() const { return x_->trailerDone || x_->parser->is_done(); }

Error BodyStream::Malformed() {
  malformed_ = true;
  return Fail(Error::InvalidArgument("malformed request body"));
}

// Keeps the error, so that later Reads return it at once instead of parsing on from a broken
// position.
Error BodyStream::Fail(Error err) {
  failed_ = std::move(err);
  return failed_;
}

// Alternates between parsing what is buffered and receiving more, until there are body bytes to
// return or the body ends. A result of 0 for a nonzero n therefore means the end of the body, not
// a lack of data.
Result<size_t> BodyStream::Read(char* dst, size_t n) {
  if (failed_.failed()) return failed_;
  ReqParser& p = *x_->parser;
  if (n == 0 || Done()) return size_t{0};
  p.out = dst;
  p.cap = n;
  p.len = 0;
  Stream& s = *x_->stream;
  for (;;) {
    if (x_->buf.size() > 0) {
      boost::beast::error_code ec;
      size_t used = p.put(x_->buf.data(), ec);
      x_->buf.consume(used);
      if (p.lastChunk) {
        // The parser stopped at the last chunk, whose trailer is here in full.
        auto rest = x_->buf.data();
        size_t end =
            TrailerEnd(std::string_view(static_cast<const char*>(rest.data()), rest.size()));
        if (end == 0) return Malformed();
        // Consumes just the trailer; bytes after it belong to the next request and stay in buf.
        x_->buf.consume(end);
        x_->trailerDone = true;
        return p.len;
      }
      if (ec && ec != bhttp::error::need_more) return Malformed();
      // A chunk line or trailer that never ends is not buffered without bound.
      if (ec && used == 0 && x_->buf.size() > kHeaderLimit) return Malformed();
      if (p.len > 0 || p.is_done()) return p.len;
      // Progress without body bytes, such as a chunk line: parse what is left before waiting on
      // the socket, which might have nothing more to deliver.
      if (!ec && used > 0) continue;
    }
    if (s.Broken()) return Fail(s.Failure());
    // "100 Continue" only while nothing of the answer is on its way: once the status line is
    // committed, an interim answer would land inside the response.
    if (x_->expectContinue && !x_->sentContinue && !x_->writer.Committed()) {
      x_->sentContinue = true;
      iovec iov{const_cast<char*>(kContinue), sizeof kContinue - 1};
      if (!s.SendAll(&iov, 1, x_->writeDeadline)) return Fail(s.Failure());
    }
    auto space = x_->buf.prepare(kBodyReadChunk);
    // By progress, each receive gets a fresh readTimeout; otherwise the whole body shares one
    // limit counted from reqStart, however steadily it arrives.
    SteadyTime deadline =
        x_->bodyByProgress ? Clock::now() + x_->readTimeout : x_->reqStart + x_->readTimeout;
    ssize_t got = s.RecvSome(static_cast<char*>(space.data()), space.size(), deadline);
    if (got < 0) return Fail(s.Failure());
    // Done() was false on entry, so an end of stream here cuts the body short and is an error.
    if (got == 0) {
      s.Fail("unexpected EOF");
      return Fail(s.Failure());
    }
    x_->buf.commit(static_cast<size_t>(got));
    if (x_->bodyByProgress) x_->ExtendWriteDeadline();
  }
}

void BodyStream::LimitByProgress() { x_->bodyByProgress = true; }

// The limit is tested before each read, so up to 16383 bytes more than limit may be taken. True
// means the body was read to its end and buf stands at whatever follows it.
bool BodyStream::Drain(size_t limit) {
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

// ---- response ----

void ResponseStream::Reset(bool head, bool keepAlive, int version) {
  hdr_.Clear();
  late_.Clear();
  lateCopied_ = false;
  status_ = 0;
  framing_ = Framing();
  sent_ = false;
  declared_.reset();
  written_ = 0;
  head_ = head;
  close_ = !keepAlive;
  version_ = version;
  body_.clear();
  wire_.clear();
  failed_ = Error();
}

Headers& ResponseStream::header() {
  if (status_ == 0) return hdr_;
  // After WriteHeader the sent header is fixed; later changes go to a copy.
  if (!lateCopied_) {
    late_ = hdr_;
    lateCopied_ = true;
  }
  return late_;
}

void ResponseStream::WriteHeader(int status) {
  // The first status wins; later calls change nothing.
  if (status_ != 0) return;
  if (status < 100 || status > 999) status = 500;
  status_ = status;
  framing_.bodyAllowed = !((status >= 100 && status < 200) || status == 204 || status == 304);
  std::string cl = hdr_.Get("Content-Length");
  if (!cl.empty()) {
    uint64_t v = 0;
    auto r = std::from_chars(cl.data(), cl.data() + cl.size(), v);
    // The whole value has to be a number that fits: "12a" stops at the "a" and is dropped, as is
    // one too large for 64 bits.
    if (r.ec == std::errc() && r.ptr == cl.data() + cl.size()) {
      declared_ = v;
    } else {
      hdr_.Del("Content-Length");
    }
  }
}

Error ResponseStream::Write(std::string_view data) {
  if (status_ == 0) WriteHeader(200);
  if (failed_.failed()) return failed_;
  if (!framing_.bodyAllowed) {
    return Error::Internal("http: request method or response status code does not allow body");
  }
  // Checked before anything is counted or queued, so a refused write leaves the answer as it was.
  if (declared_ && written_ + data.size() > *declared_) {
    return Error::Internal("http: wrote more than the declared Content-Length");
  }
  if (data.empty()) return Ok();
  if (!sent_) {
    // With 2000 bytes held, another 40 are still buffered (2040 <= 2048), but another 100 commit
    // the head along with the 2000, and the 100 follow after it.
    if (written_ + data.size() <= kResponseBuffer) {
      if (!head_) body_ += data;
      written_ += data.size();
      return Ok();
    }
    Commit(false);
  }
  written_ += data.size();
  // An answer to HEAD counts its bytes, for the length and the checks, but sends none.
  if (head_) return Ok();
  bool chunked = framing_.chunked;
  if (chunked) {
    AppendHex(wire_, data.size());
    wire_ += "\r\n";
  }
  // Large data goes out straight from the caller's memory, behind the pending head and chunk line,
  // which saves copying it into wire_.
  if (data.size() >= kWireFlush) {
    iovec iov[2] = {{wire_.data(), wire_.size()}, {const_cast<char*>(data.data()), data.size()}};
    if (!Send(iov, 2)) return failed_;
    wire_.clear();
  } else {
    wire_ += data;
  }
  // Closes the chunk; after a direct send this waits in wire_ and leaves with the next flush.
  if (chunked) wire_ += "\r\n";
  if (wire_.size() >= kWireFlush) Flush();
  return failed_;
}

Error ResponseStream::SendFile(int fd, off_t offset, size_t len) {
  if (status_ == 0) WriteHeader(200);
  if (failed_.failed()) return failed_;
  if (!framing_.bodyAllowed) {
    return Error::Internal("http: request method or response status code does not allow body");
  }
  if (declared_ && written_ + len > *declared_) {
    return Error::Internal("http: wrote more than the declared Content-Length");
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
          // Takes the partial bytes back out and leaves written_ alone, so the answer is still
          // uncommitted and the caller can send an error instead.
          body_.resize(at);
          return Error::Unavailable(n < 0 ? "read: " + fileutil::ErrnoText(errno)
                                          : "unexpected EOF");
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
  if (framing_.chunked) {
    AppendHex(wire_, len);
    wire_ += "\r\n";
  }
  if (!wire_.empty()) {
    iovec iov{wire_.data(), wire_.size()};
    // The pending head and chunk line must precede the file bytes, which bypass wire_.
    if (!Send(&iov, 1, true)) return failed_;
    wire_.clear();
  }
  // Takes the timeout rather than writeDeadline, which is set anew once the file is through.
  if (!x_->stream->SendFileAll(fd, offset, len, x_->writeTimeout)) return Broken();
  x_->ExtendWriteDeadline();  // the rest of the answer gets the limit from the file's last byte
  if (framing_.chunked) wire_ += "\r\n";
  return Ok();
}

void ResponseStream::ResetWriteDeadline() { x_->writeDeadline = Clock::now() + x_->writeTimeout; }

// Commits even a small or empty body, so the head goes out now without the final length being
// known.
Error ResponseStream::Push() {
  if (status_ == 0) WriteHeader(200);
  if (failed_.failed()) return failed_;
  if (!sent_) Commit(false);
  Flush();
  return failed_;
}

void ResponseStream::SetWriteDeadline(SteadyTime deadline) { x_->writeDeadline = deadline; }

bool ResponseStream::PeerGone() {
  if (x_->stream->Broken()) return true;
  char c;
  // Peeks without blocking, so a pipelined byte stays for the parser. A result of 0 is the peer's
  // end of stream; EAGAIN only means that nothing has arrived.
  ssize_t n = ::recv(x_->stream->fd(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

bool ResponseStream::Finish(bool bodyLeft) {
  if (status_ == 0) WriteHeader(200);
  // Set before Commit, so that an uncommitted head can still announce the close: unread body bytes
  // would otherwise be taken for the next request.
  if (bodyLeft) close_ = true;
  if (failed_.failed() || x_->stream->Broken()) return false;
  // Nothing was sent yet, so written_ is the full body size and the framing can be decided with
  // final set.
  if (!sent_) Commit(true);
  if (framing_.chunked) wire_ += "0\r\n\r\n";
  if (declared_ && written_ < *declared_ && framing_.bodyAllowed && !head_) {
    close_ = true;  // shorter than announced: the client can only tell by the close
  }
  Flush();
  return !close_ && failed_.ok() && !x_->stream->Broken();
}

void ResponseStream::Discard() {
  bool head = head_, keep = !close_;
  int v = version_;
  Reset(head, keep, v);
}

// Settles the framing and moves head and buffered body into wire_; sending is left to the caller.
// Handler changes to the header after this have no effect on the wire.
void ResponseStream::Commit(bool final) {
  sent_ = true;
  FramingInput in;
  in.status = status_;
  in.head = head_;
  in.version = version_;
  in.keepAlive = !close_;
  in.shutting = x_->shutting->load(std::memory_order_relaxed);
  in.final = final;
  in.declared = declared_;
  in.written = written_;
  in.header = &hdr_;
  framing_ = DecideFraming(in);
  if (framing_.close) close_ = true;
  // What the client is told is what the writer holds the handler to.
  declared_ = framing_.length;
  if (framing_.dropContentLength) hdr_.Del("Content-Length");
  if (framing_.dropTransferEncoding) hdr_.Del("Transfer-Encoding");

  std::string& w = wire_;
  w.reserve(256 + body_.size());
  AppendHead(w, status_, hdr_, framing_);
  if (!body_.empty() && !head_) {
    // The bytes held so far become the first chunk.
    if (framing_.chunked) {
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

void ResponseStream::Flush() {
  if (wire_.empty() || failed_.failed()) return;
  iovec iov{wire_.data(), wire_.size()};
  // The result can be ignored because Send records the failure in failed_, which callers look at
  // next.
  Send(&iov, 1);
  wire_.clear();
}

bool ResponseStream::Send(const iovec* iov, int cnt, bool more) {
  if (!x_->stream->SendAll(iov, cnt, x_->writeDeadline, more)) {
    failed_ = x_->stream->Failure();
    return false;
  }
  return true;
}

Error ResponseStream::Broken() {
  failed_ = x_->stream->Failure();
  return failed_;
}

}  // namespace ondrel::http
