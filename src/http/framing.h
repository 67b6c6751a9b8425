#pragma once

// How an answer is framed (Content-Length, chunked, or the end of the connection) and the
// status line and header that announce it. Pure functions: no socket here. Internal.

#include <cstdint>
#include <optional>
#include <string>

#include "http/handler.h"

namespace ondrel::http {

struct FramingInput {
  int status = 200;
  bool head = false;                 // answer to HEAD: a header only
  int version = 11;                  // of the request: 10 or 11
  bool keepAlive = true;             // the request allows another one on the connection
  bool shutting = false;             // the server is shutting down: the connection ends after this
  bool final = false;                // the handler has returned: `written` is the whole body
  std::optional<uint64_t> declared;  // a valid Content-Length the handler set
  uint64_t written = 0;              // body bytes the handler wrote so far
  const Headers* header = nullptr;   // the handler's header fields
};

struct Framing {
  bool bodyAllowed = true;
  bool chunked = false;               // body bytes go out as chunks
  bool addTransferEncoding = false;   // "Transfer-Encoding: chunked" is added
  bool dropTransferEncoding = false;  // the handler's Transfer-Encoding is not sent
  bool dropContentLength = false;     // the handler's Content-Length is not sent
  std::optional<uint64_t> addContentLength;
  std::optional<uint64_t> length;  // the body length the client is told, when it is told
  bool close = false;              // the connection ends after this answer
  bool addKeepAlive = false;       // "Connection: keep-alive" for an HTTP/1.0 client
};

Framing DecideFraming(const FramingInput& in);

// Appends the status line, the header fields (the handler's, then Content-Length,
// Transfer-Encoding, Date and Connection as `f` says) and the empty line.
void AppendHead(std::string& out, int status, const Headers& header, const Framing& f);

void AppendDec(std::string& out, uint64_t v);
void AppendHex(std::string& out, uint64_t v);

}  // namespace ondrel::http
