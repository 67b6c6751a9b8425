/*
 * Speaks the Redis protocol over one non-blocking TCP socket. Commands are encoded into out_,
 * WriteSome sends from outPos_ onwards, ReadSome feeds received bytes to the hiredis reader, and
 * TakeReply takes finished Reply trees out of it. The blocking helpers Flush and ReadReply loop
 * over those same steps with pollUntil in between. Socket and reader belong together: Dial creates
 * both once a connect has succeeded, and Close drops both. A failed read or write does not close
 * the object, so its owner has to call Close or Dial afterwards.
 */
#include "redis/connection.h"

#include <hiredis/hiredis.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

namespace ondrel::redis {

namespace {

// The cast matters: std::tolower is undefined for negative values other than EOF, and bytes above
// 127 are negative where char is signed.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string errnoText(int err) { return lower(std::strerror(err)); }

// Reply objects for hiredis's reader: each reply is built straight into a Reply tree, so a
// string is copied once, from the read buffer into its Reply. hiredis passes the parent's object
// and the index for elements of an array (whose elements are sized up front, so addresses stay
// put) and frees only whole replies, through freeReply.
Reply* replySlot(const redisReadTask* task) {
  // A null parent marks the root of a reply, the one node allocated on its own. Everything below
  // it lives inside its parent's elements and must not be deleted separately.
  if (task->parent == nullptr) return new Reply();
  return &static_cast<Reply*>(task->parent->obj)->elements[static_cast<size_t>(task->idx)];
}

void* createString(const redisReadTask* task, char* str, size_t len) {
  Reply* r = replySlot(task);
  // Errors, statuses and bulk strings all arrive through this one callback, so the task's type is
  // what tells them apart.
  r->type = task->type == REDIS_REPLY_ERROR    ? Reply::Type::kError
            : task->type == REDIS_REPLY_STATUS ? Reply::Type::kStatus
                                               : Reply::Type::kString;
  r->str.assign(str, len);
  return r;
}

void* createArray(const redisReadTask* task, int elements) {
  Reply* r = replySlot(task);
  r->type = Reply::Type::kArray;
  // The slots must exist before hiredis builds the elements: for an array of 2, replySlot is asked
  // for indexes 0 and 1 next. A negative count gives an empty array instead of wrapping to a huge
  // size_t.
  r->elements.resize(static_cast<size_t>(std::max(elements, 0)));
  return r;
}

void* createInteger(const redisReadTask* task, long long value) {
  Reply* r = replySlot(task);
  r->type = Reply::Type::kInteger;
  r->integer = value;
  return r;
}

// Leaves the slot as constructed, so a default Reply has to stand for nil. The returned pointer is
// not null, which lets TakeReply tell a nil reply from no reply yet.
void* createNil(const redisReadTask* task) { return replySlot(task); }

void freeReply(void* r) {
  // hiredis frees only whole replies, whose root it got from replySlot with a null parent.
  delete static_cast<Reply*>(r);
}

// The initialisers are positional and must follow the order of hiredis's struct. Readers keep a
// pointer to this table, so it has to outlive them all.
redisReplyObjectFunctions kReplyFunctions = {createString, createArray, createInteger, createNil,
                                             freeReply};

// Polls `fd` for `events` and `cancelFd` for readability until the deadline.
Result<Connection::Ready> pollUntil(int fd, short events, Deadline deadline, int cancelFd) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {cancelFd, POLLIN, 0}};
    // Computed again on each pass, so a wait interrupted by a signal does not start over with the
    // full time.
    timespec ts = UntilTimespec(deadline);
    int n = ::ppoll(fds, cancelFd >= 0 ? 2 : 1, &ts, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Unavailable("poll: " + errnoText(errno));
    }
    // Cancellation is looked at before I/O, so a busy socket cannot hide it.
    if (cancelFd >= 0 && fds[1].revents != 0) return Connection::Ready::kCancelled;
    // Error and hang-up events count as I/O too; the caller's next socket call then reports the
    // cause. A ready descriptor also wins over a deadline that has just passed.
    if (fds[0].revents != 0) return Connection::Ready::kIo;
    if (Clock::now() >= deadline) return Connection::Ready::kTimeout;
  }
}

void appendDecimal(std::string& out, size_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

template <class Args>
void appendCommand(std::string& out, const Args& argv) {
  // An estimate that avoids repeated growth, not a limit. For GET k it reserves 16 + 27 + 25 = 68
  // bytes, while the encoded form is "*2", "$3", "GET", "$1", "k", each followed by CRLF. Lengths
  // go first, so arguments may hold any bytes.
  size_t need = 16;
  for (const auto& a : argv) need += a.size() + 24;
  out.reserve(out.size() + need);
  out += '*';
  appendDecimal(out, argv.size());
  out += "\r\n";
  for (const auto& a : argv) {
    out += '$';
    appendDecimal(out, a.size());
    out += "\r\n";
    out.append(a.data(), a.size());
    out += "\r\n";
  }
}

}  // namespace

Result<Address> ParseAddress(const std::string& addr) {
  // The last colon separates the port, so "[::1]:6379" splits into "[::1]" and "6379".
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) {
    return Error::InvalidArgument("dial tcp: address " + addr + ": missing port in address");
  }
  int port = -1;
  // Counts the colon plus at most five digits, so the largest value is 99999 and the int cannot
  // overflow. "h:65536" passes this test and is turned down by the range check below; "h:" has no
  // digits and leaves the port at -1.
  if (colon + 1 < addr.size() && addr.size() - colon <= 6) {
    port = 0;
    for (size_t i = colon + 1; i < addr.size() && port >= 0; i++) {
      if (!std::isdigit(static_cast<unsigned char>(addr[i]))) {
        port = -1;
      } else {
        port = port * 10 + (addr[i] - '0');
      }
    }
    if (port > 65535) port = -1;
  }
  if (port < 0) return Error::InvalidArgument("dial tcp: address " + addr + ": invalid port");
  Address a;
  a.host = addr.substr(0, colon);
  if (a.host.size() >= 2 && a.host.front() == '[' && a.host.back() == ']') {
    a.host = a.host.substr(1, a.host.size() - 2);
  }
  if (a.host.empty()) a.host = "127.0.0.1";
  a.port = port;
  return a;
}

Connection::Connection() = default;

Connection::~Connection() { Close(); }

void Connection::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Marking the descriptor closed keeps a second Close from closing a number the system may have
  // given to another file since.
  fd_ = -1;
  out_.clear();
  outPos_ = 0;
  // Also frees a reply that was only partly built, through freeReply.
  if (reader_ != nullptr) redisReaderFree(reader_);
  reader_ = nullptr;
}

Error Connection::Dial(const std::string& addr, Deadline deadline, int cancelFd) {
  Close();
  auto parsed = ParseAddress(addr);
  if (parsed.failed()) return Error::Unavailable(parsed.error().message());
  const Address& a = *parsed;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::string port = std::to_string(a.port);
  int rc = ::getaddrinfo(a.host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) {
    // For EAI_SYSTEM the real cause is in errno; other codes have their own texts.
    std::string cause = rc == EAI_SYSTEM ? errnoText(errno) : lower(::gai_strerror(rc));
    return Error::Unavailable("dial tcp: lookup " + a.host + ": " + cause);
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(list, &::freeaddrinfo);

  // Holds the failure of the latest address tried, so when none connects the caller sees the last
  // cause.
  Error last = Error::Unavailable("dial tcp " + addr + ": connect: no address");
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = Error::Unavailable("dial tcp " + addr + ": socket: " + errnoText(errno));
      continue;
    }
    int err = 0;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) err = errno;
    // In both cases the connect goes on in the background, and the socket becomes writable when it
    // has ended, well or badly.
    if (err == EINPROGRESS || err == EINTR) {
      auto ready = pollUntil(fd, POLLOUT, deadline, cancelFd);
      // A timeout, a cancel or a poll failure ends the whole dial, whereas a refused connect only
      // moves on to the next address.
      if (ready.failed() || *ready != Ready::kIo) {
        ::close(fd);
        if (ready.failed()) return ready.error();
        if (*ready == Ready::kCancelled) return ClosedError();
        return Error::DeadlineExceeded("dial tcp " + addr + ": connect: " + kErrTimeout);
      }
      socklen_t len = sizeof err;
      // Being writable only says that the attempt is over. SO_ERROR holds its outcome, with 0 for
      // success, and replaces the EINPROGRESS in err.
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    }
    if (err != 0) {
      ::close(fd);
      last = Error::Unavailable("dial tcp " + addr + ": connect: " + errnoText(err));
      continue;
    }
    int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The descriptor is stored only now, so a failed dial leaves the object closed.
    fd_ = fd;
    reader_ = redisReaderCreateWithFunctions(&kReplyFunctions);
    return Ok();
  }
  return last;
}

void Connection::Append(const std::vector<std::string>& argv) { appendCommand(out_, argv); }

void Connection::Append(std::initializer_list<std::string_view> argv) { appendCommand(out_, argv); }

Result<bool> Connection::WriteSome() {
  if (fd_ < 0) return ClosedError();
  bool wrote = false;
  while (outPos_ < out_.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // could end the process.
    ssize_t n = ::send(fd_, out_.data() + outPos_, out_.size() - outPos_, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return Error::Unavailable("write: " + errnoText(errno));
    }
    outPos_ += static_cast<size_t>(n);
    wrote = true;
  }
  // The sent prefix is erased only once it is more than half of the buffer, so each move copies
  // fewer bytes than were sent. With 100 bytes buffered, 60 sent leads to moving the other 40 to
  // the front, while after 40 sent only the offset advances.
  if (outPos_ == out_.size()) {
    out_.clear();
    outPos_ = 0;
  } else if (outPos_ > out_.size() / 2) {
    out_.erase(0, outPos_);
    outPos_ = 0;
  }
  return wrote;
}

Result<bool> Connection::ReadSome() {
  if (fd_ < 0) return ClosedError();
  // With 16 rounds below, one call takes in at most 1 MiB.
  char buf[64 * 1024];
  bool got = false;
  // A few reads at most, so that a steady stream does not keep the caller here.
  for (int i = 0; i < 16; i++) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      if (got) break;  // report the data first; the next read fails again
      return Error::Unavailable("read: " + errnoText(errno));
    }
    if (n == 0) {
      // Data that came before the close is reported first; the next call reads 0 again and returns
      // the EOF.
      if (got) break;
      return EOFError();
    }
    if (redisReaderFeed(reader_, buf, static_cast<size_t>(n)) != REDIS_OK) {
      return ProtocolError();
    }
    got = true;
    // A short read suggests that the socket is drained, which saves a read that would only give
    // EAGAIN.
    if (static_cast<size_t>(n) < sizeof buf) break;
  }
  return got;
}

Result<bool> Connection::TakeReply(Reply* out) {
  if (reader_ == nullptr) return false;
  void* r = nullptr;
  if (redisReaderGetReply(reader_, &r) != REDIS_OK) return ProtocolError();
  // hiredis returns success with a null object while a reply is incomplete; the bytes so far stay
  // in the reader.
  if (r == nullptr) return false;
  // Ownership of the root passes from the reader to this pointer, which frees the emptied node
  // after the move.
  std::unique_ptr<Reply> reply(static_cast<Reply*>(r));
  *out = std::move(*reply);
  return true;
}

Result<Connection::Ready> Connection::WaitFor(Deadline deadline, int cancelFd,
                                              bool wantWrite) const {
  if (fd_ < 0) return ClosedError();
  return pollUntil(fd_, static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0)), deadline, cancelFd);
}

Error Connection::Flush(Deadline deadline, int cancelFd) {
  while (Pending() > 0) {
    auto w = WriteSome();
    if (w.failed()) return w.error();
    // Leaves before the poll once the last byte is out, since there is nothing more to wait for.
    if (*w && Pending() == 0) break;
    auto ready = pollUntil(fd_, POLLOUT, deadline, cancelFd);
    if (ready.failed()) return ready.error();
    if (*ready == Ready::kCancelled) return ClosedError();
    if (*ready == Ready::kTimeout) return TimeoutError();
  }
  return Ok();
}

// Takes before it waits, because one read may have brought several replies: the second of two
// pipelined ones is returned without touching the socket, where a poll first could block until the
// deadline. After a timeout the partial input stays in the reader, so a later call goes on with
// the same reply.
Result<Reply> Connection::ReadReply(Deadline deadline, int cancelFd) {
  for (;;) {
    Reply r;
    auto got = TakeReply(&r);
    if (got.failed()) return got.error();
    if (*got) return r;
    auto ready = WaitFor(deadline, cancelFd, false);
    if (ready.failed()) return ready.error();
    if (*ready == Ready::kCancelled) return ClosedError();
    if (*ready == Ready::kTimeout) return TimeoutError();
    auto rd = ReadSome();
    if (rd.failed()) return rd.error();
  }
}

}  // namespace ondrel::redis
