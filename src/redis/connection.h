#pragma once

#include <time.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/eventfd.h"
#include "base/result.h"
#include "redis/command.h"
#include "redis/reply.h"

struct redisReader;

namespace ondrel::redis {

// A server address "host:port"; the host may be a name, an IPv4 literal or a bracketed IPv6
// literal, and defaults to 127.0.0.1 when empty.
struct Address {
  std::string host;
  int port = 0;
};

// Errors: "dial tcp: address <addr>: missing port in address",
// "dial tcp: address <addr>: invalid port".
Result<Address> ParseAddress(const std::string& addr);

// The wake-up helpers the pool and the subscriber poll with (base/eventfd.h), under the names
// this module has always offered.
using ondrel::DrainEventFd;
using ondrel::SignalEventFd;
using ondrel::UntilTimespec;

// One connection to a Redis server on a non-blocking socket, in steps that an event loop can
// drive: Append commands to the output buffer, WriteSome of it when the socket is writable,
// ReadSome when it is readable, then TakeReply for each complete reply. The blocking helpers
// (Flush, ReadReply, WaitFor) serve plain threads; every wait is bounded by a deadline and
// ends early when a cancel descriptor (an eventfd or pipe) becomes readable.
//
// Error texts: "dial tcp <addr>: connect: connection refused" (and other connect causes),
// "dial tcp <addr>: connect: i/o timeout", "dial tcp: lookup <host>: <cause>", "EOF" (server
// closed the connection), "read: <cause>", "write: <cause>", "redis: protocol error",
// "i/o timeout" (a wait passed its deadline), "redis: client is closed" (cancelled).
// Codes: kDeadlineExceeded for the two timeouts, kUnavailable for the others (ParseAddress's
// own errors are kInvalidArgument; Dial reports them as kUnavailable).
//
// Not thread-safe: one owner at a time.
class Connection {
 public:
  Connection();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Closes any open socket, then connects to `addr` (every resolved address in turn) with
  // TCP_NODELAY. Gives up at `deadline` or when `cancelFd` (if >= 0) is readable.
  Error Dial(const std::string& addr, Deadline deadline, int cancelFd = -1);
  bool IsOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Closes the socket and drops unsent output and unparsed input. Idempotent.
  void Close();

  // Adds one command in argument-vector form (binary-safe) to the output buffer.
  void Append(const std::vector<std::string>& argv);
  void Append(std::initializer_list<std::string_view> argv);
  // Adds commands already encoded (Command::Take).
  void AppendEncoded(std::string_view bytes) { out_.append(bytes); }
  // Output bytes not yet written to the socket.
  size_t Pending() const { return out_.size() - outPos_; }

  // Writes what the socket takes now without blocking. True when something was written.
  Result<bool> WriteSome();
  // Reads what the socket holds now without blocking and parses it. True when something was
  // read; "EOF" when the server closed the connection.
  Result<bool> ReadSome();
  // Moves the next complete reply into `out`; false when none is complete yet.
  Result<bool> TakeReply(Reply* out);

  // What WaitFor saw.
  enum class Ready { kIo, kCancelled, kTimeout };
  // Waits for readability (always) and writability (when output is pending), the cancel
  // descriptor or the deadline.
  Result<Ready> WaitFor(Deadline deadline, int cancelFd, bool wantWrite) const;

  // Writes the whole output buffer. "i/o timeout" at the deadline.
  Error Flush(Deadline deadline, int cancelFd = -1);
  // Reads until one complete reply is parsed and returns it. "i/o timeout" at the deadline.
  Result<Reply> ReadReply(Deadline deadline, int cancelFd = -1);

 private:
  int fd_ = -1;
  std::string out_;
  size_t outPos_ = 0;
  redisReader* reader_ = nullptr;
};

}  // namespace ondrel::redis
