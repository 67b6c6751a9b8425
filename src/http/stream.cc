#include "http/stream.h"

#include <sys/sendfile.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "base/fileutil.h"

namespace ondrel::http {

void Stream::Fail(std::string why) {
  if (broken_) return;
  broken_ = true;
  err_ = std::move(why);
}

namespace {
constexpr size_t kFairShare = 4u << 20;
// At most this much per sendfile call: the kernel goes on copying within one call as long as
// the receiver makes room, and the thread should come back to its other connections.
constexpr size_t kSendFileCall = size_t{2} << 20;

class Cork {
 public:
  explicit Cork(int fd) : fd_(fd) { Set(1); }
  ~Cork() { Set(0); }
  Cork(const Cork&) = delete;
  Cork& operator=(const Cork&) = delete;

 private:
  void Set(int on) { (void)::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &on, sizeof on); }
  int fd_;
};
}  // namespace

void Stream::Moved(size_t n) {
  sinceWait_ += n;
  if (sinceWait_ < kFairShare) return;
  sinceWait_ = 0;
  co_.YieldOnce();
}

bool Stream::Wait(tcp::socket::wait_type type, SteadyTime deadline, const char* op) {
  sinceWait_ = 0;
  if (co_.WaitSocket(sock_, type, deadline)) return true;
  if (co_.TimedOut()) {
    Fail("i/o timeout");
  } else {
    Fail(std::string(op) + ": use of closed network connection");
  }
  return false;
}

ssize_t Stream::RecvSome(char* p, size_t n, SteadyTime deadline) {
  if (broken_) return -1;
  boost::system::error_code ec;
  size_t got = co_.ReadSome(sock_, p, n, deadline, ec);
  if (got > 0) {
    Moved(got);
    return static_cast<ssize_t>(got);
  }
  if (ec == asio::error::eof) return 0;
  if (co_.TimedOut()) {
    Fail("i/o timeout");
  } else if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
    Fail("read: use of closed network connection");
  } else {
    Fail("read: " + fileutil::ErrnoText(ec.value()));
  }
  return -1;
}

bool Stream::SendAll(const iovec* iovIn, int cnt, SteadyTime deadline, bool more) {
  if (broken_) return false;
  iovec iov[4];
  cnt = std::min(cnt, 4);
  std::copy(iovIn, iovIn + cnt, iov);
  int first = 0;
  while (first < cnt && iov[first].iov_len == 0) ++first;
  while (first < cnt) {
    if (Clock::now() >= deadline) {
      Fail("i/o timeout");
      return false;
    }
    msghdr mh{};
    mh.msg_iov = iov + first;
    mh.msg_iovlen = static_cast<size_t>(cnt - first);
    ssize_t n = ::sendmsg(fd_, &mh, MSG_DONTWAIT | MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        Fail("write: " + fileutil::ErrnoText(errno));
        return false;
      }
      if (!Wait(tcp::socket::wait_write, deadline, "write")) return false;
      continue;
    }
    size_t left = static_cast<size_t>(n);
    Moved(left);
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

bool Stream::SendFileAll(int file, off_t off, size_t len, SteadyTime deadline) {
  if (broken_) return false;
  // Only full segments leave while the file goes out (the socket has no Nagle delay, so each
  // call would otherwise end in a short segment); the rest is pushed when the cork comes off.
  Cork cork(fd_);
  while (len > 0) {
    if (Clock::now() >= deadline) {
      Fail("i/o timeout");
      return false;
    }
    size_t ask = std::min(len, kSendFileCall);
    ssize_t n = ::sendfile(fd_, file, &off, ask);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        if (!Wait(tcp::socket::wait_write, deadline, "write")) return false;
        continue;
      }
      Fail("sendfile: " + fileutil::ErrnoText(errno));
      return false;
    }
    if (n == 0) {
      Fail("unexpected EOF");  // the file is shorter than promised; the framing is lost
      return false;
    }
    len -= static_cast<size_t>(n);
    Moved(static_cast<size_t>(n));
    // Less than asked: the send buffer is full. Calling again at once would move a few pages
    // per call; waiting until the socket reports room again moves a large batch per call.
    if (len > 0 && static_cast<size_t>(n) < ask) {
      if (!Wait(tcp::socket::wait_write, deadline, "write")) return false;
    }
  }
  return true;
}

}  // namespace ondrel::http
