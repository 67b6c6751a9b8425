/*
 * Turns errors into HTTP answers, with StatusOf choosing the status unless the caller gives one.
 */
#include "http/reply.h"

#include "http/blocking.h"

namespace ondrel::http {

int StatusOf(ErrorCode code) {
  switch (code) {
    case ErrorCode::kInvalidArgument:
      return 400;
    case ErrorCode::kNotFound:
      return 404;
    case ErrorCode::kConflict:
      return 409;
    case ErrorCode::kUnavailable:
    case ErrorCode::kBusy:
      return 503;
    case ErrorCode::kDeadlineExceeded:
      return 504;
    case ErrorCode::kOk:
    case ErrorCode::kInternal:
      break;
  }
  return 500;
}

void ReplyError(ResponseWriter& w, const Error& err) {
  // Must come first: StatusOf would also give 503, but with the error's own message instead of the
  // server-busy answer.
  if (err.Is(ErrorCode::kBusy)) return ReplyServerBusy(w);
  JSONError(w, StatusOf(err.code()), err.message());
}

void ReplyError(ResponseWriter& w, int status, const Error& err) {
  JSONError(w, status, err.message());
}

bool RunBlockingOrReply(ResponseWriter& w, std::function<void()> fn) {
  // On true the answer is still the caller's to write; on false it is already written.
  if (RunBlocking(std::move(fn)).ok()) return true;
  ReplyServerBusy(w);
  return false;
}

}  // namespace ondrel::http
