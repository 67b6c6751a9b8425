#include "http/stream.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "base/fileutil.h"

namespace ondrel::http {

void Stream::Fail(std::string why, ErrorCode code) {
  if (broken_) return;
  broken_ = true;
  err_ = std::move(why);
  code_ = code;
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

// The client sockets of one I/O thread that were read dry, in an epoll set of the thread's
// own that reports only the peer's end of stream (and errors): one poll without waiting tells
// of every end that came before it, so each of those sockets may then wait for its next edge
// instead of trying a read that fails.
class PeerCloseWatch {
 public:
  PeerCloseWatch() = default;
  PeerCloseWatch(const PeerCloseWatch&) = delete;
  PeerCloseWatch& operator=(const PeerCloseWatch&) = delete;
  ~PeerCloseWatch() {
    if (fd_ >= 0) ::close(fd_);
  }

  int fd() {
    if (fd_ < 0 && !failed_) {
      fd_ = ::epoll_create1(EPOLL_CLOEXEC);
      failed_ = fd_ < 0;
    }
    return fd_;
  }
  uint64_t polls() const { return polls_; }
  // Reads of the thread's sockets that came back short since the last poll.
  uint32_t ShortReads() const { return shortReads_; }
  void NoteShortRead() { ++shortReads_; }
  // Sets the flag of every socket whose peer ended since the last poll. False when the poll
  // failed (nothing is known then).
  bool Poll() {
    epoll_event evs[64];
    int n;
    do {
      n = ::epoll_wait(fd_, evs, 64, 0);
      if (n < 0) return false;
      for (int i = 0; i < n; ++i) *static_cast<bool*>(evs[i].data.ptr) = true;
    } while (n == 64);
    ++polls_;
    shortReads_ = 0;
    return true;
  }

 private:
  int fd_ = -1;
  bool failed_ = false;
  uint64_t polls_ = 0;
  uint32_t shortReads_ = 0;
};

thread_local PeerCloseWatch tPeerCloseWatch;

}  // namespace

Stream::~Stream() {
  if (watchFd_ >= 0) (void)::epoll_ctl(watchFd_, EPOLL_CTL_DEL, fd_, nullptr);
}

bool Stream::MayWaitForEdge() {
  if (peerClosed_ || unwatchable_) return false;
  PeerCloseWatch& w = tPeerCloseWatch;
  if (watchFd_ < 0) {
    // Watched from the first read after a short one: a registration reports an end of stream
    // that is already there, and a poll after it tells.
    const int wfd = w.fd();
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLET;
    ev.data.ptr = &peerClosed_;
    if (wfd < 0 || ::epoll_ctl(wfd, EPOLL_CTL_ADD, fd_, &ev) != 0) {
      unwatchable_ = true;  // out of descriptors or watches: its reads are tried at once
      return false;
    }
    watchFd_ = wfd;
  } else if (watchFd_ != w.fd()) {
    return false;  // watched by another thread's set: its polls are not this thread's
  } else if (w.polls() > drainedAt_) {
    return true;  // polled since the short read: an end of stream before it would show
  }
  // A poll answers for every socket read dry since the last one: worth its system call when
  // it answers for another socket too. Otherwise the read is tried at once, as it would be.
  if (w.ShortReads() < 2) return false;
  return w.Poll() && !peerClosed_;
}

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
    Fail("i/o timeout", ErrorCode::kDeadlineExceeded);
  } else {
    Fail(std::string(op) + ": use of closed network connection");
  }
  return false;
}

ssize_t Stream::RecvSome(char* p, size_t n, SteadyTime deadline) {
  if (broken_) return -1;
  if (drained_ && !MayWaitForEdge()) {
    // The socket may hold an end of stream (or data) that will make no edge: read it now.
    // When nothing is there, whatever comes next makes one.
    for (;;) {
      ssize_t r = ::recv(fd_, p, n, MSG_DONTWAIT);
      if (r > 0) {
        Moved(static_cast<size_t>(r));
        return r;
      }
      if (r == 0) return 0;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      Fail("read: " + fileutil::ErrnoText(errno));
      return -1;
    }
  }
  boost::system::error_code ec;
  size_t got = co_.ReadSome(sock_, p, n, deadline, ec);
  if (got > 0) {
    drained_ = got < n;
    if (drained_) {
      drainedAt_ = tPeerCloseWatch.polls();
      tPeerCloseWatch.NoteShortRead();
    }
    Moved(got);
    return static_cast<ssize_t>(got);
  }
  if (ec == asio::error::eof) return 0;
  if (co_.TimedOut()) {
    Fail("i/o timeout", ErrorCode::kDeadlineExceeded);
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
      Fail("i/o timeout", ErrorCode::kDeadlineExceeded);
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

bool Stream::SendFileAll(int file, off_t off, size_t len, std::chrono::milliseconds stall) {
  if (broken_) return false;
  SteadyTime deadline = Clock::now() + stall;
  // Only full segments leave while the file goes out (the socket has no Nagle delay, so each
  // call would otherwise end in a short segment); the rest is pushed when the cork comes off.
  // A file that one call sends whole (a poster, a page) ends in one short segment anyway: the
  // cork, two system calls, goes on only once more is left after a call. Without a call, it
  // pushes what an earlier send held back for this one (MSG_MORE).
  std::optional<Cork> cork;
  if (len == 0) cork.emplace(fd_);
  while (len > 0) {
    if (Clock::now() >= deadline) {
      Fail("i/o timeout", ErrorCode::kDeadlineExceeded);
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
    deadline = Clock::now() + stall;
    if (len > 0 && !cork) cork.emplace(fd_);
    // Less than asked: the send buffer is full. Calling again at once would move a few pages
    // per call; waiting until the socket reports room again moves a large batch per call.
    if (len > 0 && static_cast<size_t>(n) < ask) {
      if (!Wait(tcp::socket::wait_write, deadline, "write")) return false;
    }
  }
  return true;
}

}  // namespace ondrel::http
