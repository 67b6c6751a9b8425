#pragma once

// The redis module owns every connection to Redis and is the only place that speaks its
// protocol: the pipelining pool (the raw handle that the storage client and the publisher
// share; its connection threads, its event-loop connections and its spin budget live beside
// it), single connections (connection.h), the pattern subscription (subscriber.h) and the
// reading of SCAN replies (scan.h).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "redis/command.h"
#include "redis/reply.h"

namespace ondrel::redis {

namespace detail {
struct Batch;
struct LoopConn;
struct PoolShared;
class ThreadedConn;
}  // namespace detail

struct Options {
  std::string addr;  // "host:port"
  std::chrono::milliseconds dialTimeout{5000};
  // A connection with replies outstanding that receives nothing for this long is given up.
  std::chrono::milliseconds readTimeout{30000};
  // A connection with output pending whose socket takes nothing for this long is given up.
  std::chrono::milliseconds writeTimeout{30000};
  int poolSize = 10;
  // How many connection threads may spin at once, for a reply or the next batch that usually
  // comes within microseconds, before they sleep in poll (a sleep and wake-up costs a few
  // microseconds on each side, a spin a core while it lasts). -1: DefaultSpinners(). Callers
  // never spin: they wait through Event (a coroutine suspends).
  int spinners = -1;
  // How many of the `poolSize` connections may be driven by the event loops of the threads
  // that call (the HTTP I/O threads), one per loop, claimed by a loop's first command; the
  // others stay with connection threads. 0: none (every caller uses connection threads).
  int loopConnections = 0;
};

// What Pool::Stats counts (for tests, diagnostics and metrics).
struct PoolStats {
  uint64_t loopBatches = 0;      // batches sent on a connection driven by the caller's loop
  uint64_t threadedBatches = 0;  // batches handed to a connection thread
  int loopsClaimed = 0;          // connections claimed by an event loop
  int threadedConnections = 0;   // connections driven by connection threads
  uint64_t commands = 0;         // commands sent or refused, of calls and submits
  uint64_t transportErrors = 0;  // calls and submits that failed as a whole (texts above)
  uint64_t replyErrors = 0;      // error replies of the server
  int64_t inFlight = 0;          // calls waiting for their replies now
  int64_t inFlightCommands = 0;  // commands of calls and submits not answered yet
  uint64_t connects = 0;         // dials that succeeded (the first of each connection included)
  uint64_t connectFailures = 0;  // dials that failed
  // Time callers waited for their replies (a call or a pipeline), in seconds.
  std::vector<double> latencyBounds;
  std::vector<uint64_t> latencyCounts;  // per bucket, +Inf last
  double latencySum = 0;
};

// The default for `loopConnections`: one for each of the service's I/O threads (IoThreads),
// leaving at least two connections to the connection threads.
int DefaultLoopConnections(int poolSize);

// The number of spinning connection threads that `spinners = -1` allows: none below 16 cores
// that this process may run on (its affinity mask, so `taskset` counts), else one per 16.
int DefaultSpinners();

// The raw handle: a pool of at most `poolSize` connections to one server. Each connection is
// driven by a thread of its own, which writes every command queued for it as soon as it is
// queued (commands that arrive together go out in one write), reads the replies in order and
// hands each to its caller; so concurrent callers share round trips. Callers wait through
// ondrel::Event (a request coroutine suspends) until their replies arrive or their deadline
// passes; a caller that gives up is failed alone and its replies are discarded when they come.
// A connection is given up only when it makes no progress for the read (or write) timeout or
// fails; its callers get the error and the next command dials afresh. Connections are dialled
// lazily.
//
// Transport error texts: "dial tcp <addr>: connect: connection refused", "i/o timeout" (no
// reply in time), "context deadline exceeded" (deadline passed before the command was sent),
// "context canceled" (the caller's stop token was triggered), "EOF" (server closed the
// connection), "redis: client is closed" (after Close). Their codes: "i/o timeout" and "context
// deadline exceeded" (also a dial's "connect: i/o timeout") are kDeadlineExceeded, every other
// transport failure kUnavailable; a server error reply that Call turns into an Error keeps the
// default code (kInternal).
//
// Thread-safe; Close may be called from any thread (a callback included), once or more.
class Pool {
 public:
  using Callback = std::function<void(Result<std::vector<Reply>>)>;

  explicit Pool(Options options);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // One command. A server error reply is a Reply of type kError, not an Error.
  Result<Reply> Do(const std::vector<std::string>& argv, Deadline deadline);
  Result<Reply> Do(const std::vector<std::string>& argv, Deadline deadline, std::stop_token st);
  // Several commands sent as one contiguous batch on one connection; replies in order.
  // Fails as a whole only on a transport error.
  Result<std::vector<Reply>> Pipeline(const std::vector<std::vector<std::string>>& cmds,
                                      Deadline deadline);
  Result<std::vector<Reply>> Pipeline(const std::vector<std::vector<std::string>>& cmds,
                                      Deadline deadline, std::stop_token st);

  // As Do and Call, for a command the caller encoded.
  Result<Reply> Do(Command cmd, Deadline deadline);
  // As Pipeline, for commands the caller encoded.
  Result<std::vector<Reply>> PipelineEncoded(std::vector<Command> cmds, Deadline deadline);
  Result<Reply> Call(Command cmd, Deadline deadline);

  // Like Do, but a server error reply becomes an Error with the server's text.
  Result<Reply> Call(const std::vector<std::string>& argv, Deadline deadline);
  Result<Reply> Call(const std::vector<std::string>& argv, Deadline deadline, std::stop_token st);

  // Queues `cmds` as one contiguous batch and returns at once; `done` gets the replies in order
  // or the transport error (the texts above; "i/o timeout" once `deadline` passed after the
  // batch was written). `done` runs on a connection thread, or at once on the calling thread
  // when the batch fails before it is queued (closed pool, deadline already passed, empty
  // `cmds` succeeds at once); it must not block for long, since the connection's other
  // callers wait meanwhile. Batches with the same non-zero `lane` go to one connection in the
  // order of their Submit calls, so Redis runs them in that order.
  void Submit(std::vector<std::vector<std::string>> cmds, Deadline deadline, Callback done,
              uint64_t lane = 0);

  // Closes every connection and fails waiting callers with "redis: client is closed"; later
  // calls fail the same way. Waits a bounded time (a few seconds at most) for the connection
  // threads to end. Always succeeds.
  Error Close();

  const std::string& addr() const { return options_.addr; }
  PoolStats Stats() const;

 private:
  // The connection of the caller's event loop when the caller may use it (claimed now if
  // possible), else null.
  detail::LoopConn* loopConn();

  // The commands `cmds[0, count)`, or without `cmds` the `count` commands of `encoded`.
  Result<std::vector<Reply>> wait(const std::vector<std::string>* cmds, size_t count,
                                  Deadline deadline, const std::stop_token* st,
                                  std::string encoded = {});
  // What wait does without counting.
  Result<std::vector<Reply>> waitReplies(const std::vector<std::string>* cmds, size_t count,
                                         Deadline deadline, const std::stop_token* st,
                                         std::string encoded);
  // The connection thread for a batch: the lane's, or the least busy.
  detail::ThreadedConn* pick(uint64_t lane);

  Options options_;
  std::shared_ptr<detail::PoolShared> shared_;
  std::vector<std::shared_ptr<detail::ThreadedConn>> conns_;
  std::vector<std::shared_ptr<detail::LoopConn>> loopConns_;
  Mutex closeMu_;  // one Close at a time; taken before any connection's claim lock
};

}  // namespace ondrel::redis
