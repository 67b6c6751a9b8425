#pragma once

// The handler-facing HTTP types. Beast and Asio stay behind this header: handlers see plain
// synchronous request and response objects.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace ondrel::http {

// Header fields, names compared without case, insertion order kept.
class Headers {
 public:
  // First value of `name`, "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  // Replaces every value of `name`.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // Empties the set; the strings of short fields are kept for the next ones (a connection
  // sets the same few headers on every answer).
  void Clear();
  struct Field {
    std::string name, value;
    // Known to be its own canonical form (see AppendHead): kept while the strings of the field
    // are reused for the same name, so the head of the next answer copies it as it is.
    mutable bool canonical = false;
    // Gives the field `n` as its name (the strings are kept when it already has it).
    void Rename(std::string_view n) {
      if (name == n) return;
      name.assign(n);
      canonical = false;
    }
  };
  std::span<const Field> All() const { return {fields_.data(), n_}; }

 private:
  void append(std::string_view name, std::string_view value);

  // The first n_ fields are the set; the ones after keep their strings for the next fields.
  std::vector<Field> fields_;
  size_t n_ = 0;
};

// Streaming request body. Read returns 0 at the end of the body.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

// Query parameters per the system's rules (first value wins, "+" is a blank, bad escapes and
// pairs with ";" dropped).
class Query {
 public:
  Query() = default;
  explicit Query(std::string_view raw);
  // First value, "" when missing.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;

 private:
  std::multimap<std::string, std::string> values_;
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
};

using HandlerFunc = std::function<void(ResponseWriter&, Request&)>;
using Middleware = std::function<HandlerFunc(HandlerFunc)>;

// Percent-decodes a URL path ("%hh" of either case becomes the byte, "+" stays); nullopt when a
// "%" is not followed by two hex digits.
std::optional<std::string> PathUnescape(std::string_view s);
// Encodes one path segment: A-Z a-z 0-9 and "-._~$&+:=@" stay, every other byte becomes "%XX"
// (upper-case hex). Bytes in `keep` stay as well.
std::string PathEscape(std::string_view s, std::string_view keep = {});
// Header name in canonical form ("x-kv-index-warning" -> "X-Kv-Index-Warning"); names holding
// bytes other than letters, digits and "-" are returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);
// The same, appended to `out`.
void AppendCanonicalHeaderKey(std::string& out, std::string_view name);

// Reason phrase of a status ("Not Found"); "" for unknown codes.
std::string_view StatusText(int status);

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
