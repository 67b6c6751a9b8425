#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace ondrel::redis {

using Clock = std::chrono::steady_clock;
// The moment by which a whole operation (all of its commands) must have its replies.
using Deadline = Clock::time_point;

inline Deadline After(std::chrono::milliseconds d) { return Clock::now() + d; }

// One reply, owning its data. Error replies of the server arrive as values of type kError
// (the text in `str`); transport failures never become a Reply, they are the Error of the call.
struct Reply {
  enum class Type { kNil, kStatus, kError, kInteger, kString, kArray };

  Type type = Type::kNil;
  int64_t integer = 0;
  std::string str;              // kStatus, kError, kString
  std::vector<Reply> elements;  // kArray

  bool IsNil() const { return type == Type::kNil; }
  bool IsError() const { return type == Type::kError; }
  bool IsString() const { return type == Type::kString || type == Type::kStatus; }
  bool IsInteger() const { return type == Type::kInteger; }
  bool IsArray() const { return type == Type::kArray; }
};

struct Options {
  std::string addr;  // "host:port"
  std::chrono::milliseconds dialTimeout{5000};
  std::chrono::milliseconds readTimeout{30000};
  std::chrono::milliseconds writeTimeout{30000};
  int poolSize = 10;
};

// The raw handle: a pool of at most `poolSize` connections to one server. Each connection is
// owned by a thread of its own, which takes every command queued for it, writes them all in
// one batch, reads the replies in order and hands each to its waiting caller; so concurrent
// callers share round trips. Callers block until their replies arrive or their deadline
// passes. Connections are dialled lazily; a connection that fails is closed, its waiters get
// the error, and the next command dials afresh.
//
// Transport error texts: "dial tcp <addr>: connect: connection refused", "i/o timeout" (no
// reply in time), "context deadline exceeded" (deadline passed before the command was sent),
// "EOF" (server closed the connection), "redis: client is closed" (after Close).
//
// Thread-safe; Close may be called from any thread, once or more.
class Pool {
 public:
  explicit Pool(Options options);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // One command. A server error reply is a Reply of type kError, not an Error.
  Result<Reply> Do(const std::vector<std::string>& argv, Deadline deadline);
  // Several commands sent as one contiguous batch on one connection; replies in order.
  // Fails as a whole only on a transport error.
  Result<std::vector<Reply>> Pipeline(const std::vector<std::vector<std::string>>& cmds,
                                      Deadline deadline);

  // Like Do, but a server error reply becomes an Error with the server's text.
  Result<Reply> Call(const std::vector<std::string>& argv, Deadline deadline);

  // Closes every connection and fails waiting callers with "redis: client is closed"; later
  // calls fail the same way. Always succeeds.
  Error Close();

  const std::string& addr() const { return options_.addr; }

 private:
  struct Conn;
  struct Batch;

  Result<std::vector<Reply>> submit(const std::vector<std::string>* cmds, size_t count,
                                    Deadline deadline);

  Options options_;
  std::vector<std::unique_ptr<Conn>> conns_;
};

}  // namespace ondrel::redis
