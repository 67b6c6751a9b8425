#pragma once

// A connection's socket operations, each bounded by a deadline: a non-blocking system call
// first, and when the socket is not ready the coroutine waits for it (the thread goes on with
// other work). The first failure marks the stream broken; later operations fail at once.
// Internal to src/http.

#include <sys/types.h>
#include <sys/uio.h>

#include <chrono>
#include <string>

#include "base/error.h"
#include "http/coroutine.h"

namespace ondrel::http {

class Stream {
 public:
  Stream(tcp::socket& sock, Coroutine& co) : sock_(sock), co_(co), fd_(sock.native_handle()) {}
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Bytes read, 0 at the end of the stream, -1 on an error or the deadline (Error() tells).
  ssize_t RecvSome(char* p, size_t n, SteadyTime deadline);
  // Sends every byte of `iov` (at most 4 entries); `more`: further data follows at once.
  bool SendAll(const iovec* iov, int cnt, SteadyTime deadline, bool more = false);
  // Sends `len` bytes of the file `fd` from `off`. The limit is on lack of progress, not on the
  // whole transfer: it fails once no byte has moved for `stall` (a file goes out at the
  // reader's pace, however long that takes).
  bool SendFileAll(int fd, off_t off, size_t len, std::chrono::milliseconds stall);

  bool Broken() const { return broken_; }
  const std::string& Error() const { return err_; }
  // The failure as an error: Error()'s text, deadline exceeded for a timeout, else unavailable.
  ondrel::Error Failure() const { return {code_, err_}; }
  // Marks the stream unusable with `why` ("unexpected EOF").
  void Fail(std::string why, ErrorCode code = ErrorCode::kUnavailable);
  void Reset() {
    broken_ = false;
    err_.clear();
    code_ = ErrorCode::kUnavailable;
  }
  Coroutine& coroutine() { return co_; }
  int fd() const { return fd_; }

 private:
  bool Wait(tcp::socket::wait_type type, SteadyTime deadline, const char* op);
  // A transfer that never has to wait would keep the thread to itself: after this many bytes
  // without a wait, the coroutine lets the others of its thread run.
  void Moved(size_t n);
  // Whether a read after a short one may wait for the socket's next edge: no end of stream
  // came before it (the thread's peer-close watch, polled since the short read, tells).
  bool MayWaitForEdge();

  tcp::socket& sock_;
  Coroutine& co_;
  int fd_;
  bool broken_ = false;
  std::string err_;
  ErrorCode code_ = ErrorCode::kUnavailable;  // of err_ once broken
  size_t sinceWait_ = 0;
  // The last read came back short, at this count of the thread's peer-close polls: Asio then
  // waits for the socket's next edge before it reads again.
  bool drained_ = false;
  uint64_t drainedAt_ = 0;
  int watchFd_ = -1;          // the peer-close watch holding the socket (-1: none)
  bool peerClosed_ = false;   // set by that watch's poll
  bool unwatchable_ = false;  // the watch could not take the socket
};

}  // namespace ondrel::http
