#pragma once

// The handler-facing HTTP types: the request, the response writer and the standard replies.
// Beast and Asio stay behind this header: handlers see plain synchronous request and response
// objects. It also brings the header set, the query, URL escaping and status texts.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "http/escape.h"
#include "http/header.h"
#include "http/query.h"
#include "http/status.h"

namespace ondrel::http {

// Streaming request body. Read returns 0 at the end of the body.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // The body is a file's bytes, which come at the client's pace (an upload): from now on it is
  // cut off only when no byte has come for the read limit, instead of by the request's deadline,
  // and the answer's deadline counts from its last byte. Other bodies keep the request's limit.
  virtual void LimitByProgress() {}
};

struct Request {
  std::string method;
  std::string target;    // the raw request-target
  std::string path;      // percent-decoded path
  std::string rawQuery;  // after the first "?", undecoded
  Query query;
  Headers header;
  std::string host;
  std::string remoteAddr;
  unsigned versionMajor = 1, versionMinor = 1;
  // Values of the matched route's variables ({hash}, {key:.*}).
  std::vector<std::pair<std::string, std::string>> vars;  // in pattern order
  // Content-Length when sent, nullopt for chunked or absent.
  std::optional<uint64_t> contentLength;
  BodyReader* body = nullptr;  // never null inside a handler
  // Requested when the server shuts down and its grace period has run out (the request's
  // socket is shut then): long work (hashing a large file) checks it between chunks and ends.
  std::stop_token stop;

  std::string Var(std::string_view name) const {
    for (const auto& [k, v] : vars) {
      if (k == name) return v;
    }
    return std::string();
  }
  // Reads the whole body up to `limit` bytes. Sets `truncated` when more was sent.
  Result<std::string> ReadBody(size_t limit, bool* truncated = nullptr);
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& header() = 0;
  // Sends the status line and headers (once; later calls are ignored). Write() without it sends
  // 200.
  virtual void WriteHeader(int status) = 0;
  // Small writes are buffered (2 KiB) so short answers get Content-Length; a larger body
  // without a set Content-Length goes chunked.
  virtual Error Write(std::string_view data) = 0;
  // Sends `len` bytes of `fd` from `offset` (sendfile where possible). The header must allow it
  // (Content-Length set, or chunked).
  virtual Error SendFile(int fd, off_t offset, size_t len) = 0;
  virtual bool HeaderWritten() const = 0;
  virtual int Status() const = 0;
  // Restarts the write limit from now (for answers whose work precedes their body).
  virtual void ResetWriteDeadline() = 0;
  // Sends what the answer holds so far, the status line and header first, instead of keeping it
  // in the buffer: for an answer written in parts as things happen (an event stream). Without a
  // Content-Length the body is then chunked (or ends with the connection, for HTTP/1.0).
  virtual Error Push() { return Ok(); }
  // The answer's write limit from now on: a write not done by `deadline` fails (and the
  // connection drops). A long-lived answer sets it before each write, so that the limit bounds
  // each write rather than the whole answer.
  virtual void SetWriteDeadline(std::chrono::steady_clock::time_point deadline) { (void)deadline; }
  // Whether the client has closed the connection (or it failed), looked at now without waiting:
  // a long-lived answer that writes rarely ends early instead of at its next write.
  virtual bool PeerGone() { return false; }
};

using HandlerFunc = std::function<void(ResponseWriter&, Request&)>;
using Middleware = std::function<HandlerFunc(HandlerFunc)>;

// The plain-text error reply: drops Content-Length, sets text/plain; charset=utf-8 and nosniff,
// keeps other headers, sends `status` and message + LF.
void PlainError(ResponseWriter& w, std::string_view message, int status);

// The JSON reply: sets Content-Type application/json, writes `status`, then `body` (one compact
// JSON value without LF) and one LF. A failed body write is ignored (the status is out).
void JSONReply(ResponseWriter& w, int status, std::string_view body);
// JSONReply of {"error": <reason phrase of status>, "message": message} (message left out when
// empty).
void JSONError(ResponseWriter& w, int status, std::string_view message);

}  // namespace ondrel::http
