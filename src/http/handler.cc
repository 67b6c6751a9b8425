/*
 * Collects a request body into memory and builds the standard plain-text and JSON replies. The
 * replies set their header fields before WriteHeader, because that call sends them, and write the
 * body last.
 */
#include "http/handler.h"

#include <algorithm>

#include "json/writer.h"

namespace ondrel::http {

Result<std::string> Request::ReadBody(size_t limit, bool* truncated) {
  std::string out;
  if (truncated) *truncated = false;
  if (!body) return out;
  // Reserves only for a length within the limit, so a huge announced length cannot force a huge
  // allocation.
  if (contentLength && *contentLength <= limit) out.reserve(static_cast<size_t>(*contentLength));
  char buf[16384];
  while (out.size() < limit) {
    size_t want = std::min(sizeof buf, limit - out.size());
    auto n = body->Read(buf, want);
    if (n.failed()) return n.error();
    if (*n == 0) return out;
    out.append(buf, *n);
  }
  // At the limit: one more byte tells whether the body went on.
  char extra;
  // This byte is consumed but not returned. A body of exactly `limit` bytes reads 0 here and is
  // not marked truncated.
  auto n = body->Read(&extra, 1);
  if (n.failed()) return n.error();
  if (*n > 0 && truncated) *truncated = true;
  return out;
}

void PlainError(ResponseWriter& w, std::string_view message, int status) {
  Headers& h = w.header();
  // A length set for the intended answer would not match this message.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body.push_back('\n');
  (void)w.Write(body);
}

void JSONReply(ResponseWriter& w, int status, std::string_view body) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  // Two writes, so a large body is not copied just to append its line feed.
  if (w.Write(body).ok()) (void)w.Write("\n");
}

void JSONError(ResponseWriter& w, int status, std::string_view message) {
  json::Writer j;
  j.BeginObject().Field("error", StatusText(status));
  if (!message.empty()) j.Field("message", message);
  j.EndObject();
  JSONReply(w, status, j.str());
}

}  // namespace ondrel::http
