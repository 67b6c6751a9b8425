#pragma once

// One caller's commands on their way through a pool connection, and the hand-over of their
// replies to the caller that waits for them (or to the callback of an asynchronous submit).

#include <cstddef>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/wait.h"
#include "redis/connection.h"
#include "redis/pool.h"
#include "redis/reply.h"

namespace ondrel::redis::detail {

struct Batch {
  // The commands: the caller's (valid while it waits; read under `mu` and only when not
  // abandoned), for Submit `owned`, or, without `cmds`, encoded by the caller (Command). Set
  // before the batch is queued and not changed after.
  const std::vector<std::string>* cmds = nullptr;
  size_t count = 0;
  std::vector<std::vector<std::string>> owned;
  std::string encoded;
  Deadline deadline;
  Clock::time_point submitted;
  bool async = false;
  // async: taken by the connection thread alone once queued; moved out when called, so it
  // runs once.
  Pool::Callback done;

  Mutex mu;
  bool abandoned GUARDED_BY(mu) = false;  // the caller left
  bool written GUARDED_BY(mu) = false;    // the commands went to the connection
  bool finished GUARDED_BY(mu) = false;   // replies or error are in place
  Event event;
  std::vector<Reply> replies GUARDED_BY(mu);
  Error error GUARDED_BY(mu);

  // Adds the commands to `c`'s output and marks them written.
  void AppendTo(Connection& c) REQUIRES(mu) {
    written = true;
    if (cmds == nullptr) {
      c.AppendEncoded(encoded);
      return;
    }
    for (size_t k = 0; k < count; k++) c.Append(cmds[k]);
  }

  // Hands the outcome to the waiting caller (dropped when it has left) and wakes it.
  void deliver(std::vector<Reply> r, Error e) EXCLUDES(mu) {
    {
      MutexLock l(mu);
      if (!abandoned) {
        replies = std::move(r);
        error = std::move(e);
      }
      finished = true;
    }
    event.Set();
  }
};

}  // namespace ondrel::redis::detail
