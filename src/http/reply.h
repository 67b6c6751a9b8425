#pragma once

// How failures become answers: the one mapping of error codes to HTTP statuses, and the reply
// helpers built on it. A handler whose answer has a fixed status states that status at the call
// (ReplyError(w, 409, err)); otherwise the code decides (ReplyError(w, err)).

#include <functional>

#include "base/error.h"
#include "http/handler.h"

namespace ondrel::http {

// invalid argument 400, not found 404, conflict 409, busy and unavailable 503, deadline
// exceeded 504, internal (and anything else) 500.
int StatusOf(ErrorCode code);

// The JSON error answer of `err` with the status of its code; a busy error is answered as
// ReplyServerBusy does.
void ReplyError(ResponseWriter& w, const Error& err);
// The JSON error answer of `err`'s message with a status the caller fixes.
void ReplyError(ResponseWriter& w, int status, const Error& err);

// Runs `fn` on the blocking pool and waits for it (RunBlocking). Past the pool's bounds `fn` is
// not run, 503 "server busy" is answered, and the result is false.
bool RunBlockingOrReply(ResponseWriter& w, std::function<void()> fn);

}  // namespace ondrel::http
