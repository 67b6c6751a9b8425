#pragma once

// Reading a request head: Beast's parser feeding our Request (fields straight into
// Request::header, body bytes straight into the reader's buffer), and the checks of the
// request-target, Host and Expect that follow a complete head. Internal to src/http.

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/handler.h"

namespace ondrel::http {

// 1 MiB of header fields plus some slack for the request line.
constexpr uint32_t kHeaderLimit = (1u << 20) + 4096;

class ReqParser final : public boost::beast::http::basic_parser<true> {
 public:
  explicit ReqParser(Request* r);

  // Where body bytes go during one BodyReader::Read.
  char* out = nullptr;
  size_t cap = 0;
  size_t len = 0;
  int version = 11;
  int hostCount = 0;
  // The last chunk's line has come, with the whole trailer after it: the parser stops there and
  // the body reader takes the trailer (whose fields must not reach the parser's framing).
  bool lastChunk = false;

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::beast::error_code;
  void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int v,
                       error_code&) override;
  void on_response_impl(int, string_view, int, error_code& ec) override;
  void on_field_impl(boost::beast::http::field f, string_view name, string_view value,
                     error_code&) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(boost::optional<std::uint64_t> const&, error_code&) override {}
  size_t on_body_impl(string_view body, error_code&) override { return Take(body); }
  void on_chunk_header_impl(std::uint64_t size, string_view, error_code& ec) override;
  size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override {
    return Take(body);
  }
  void on_finish_impl(error_code&) override {}
  size_t Take(string_view body);

  Request* req_;
};

enum class HeadState { kDone, kMore, kBad, kTooLarge };

// Feeds the buffered bytes to the parser until the head is complete.
HeadState ParseHead(ReqParser& p, boost::beast::flat_buffer& buf);

// The refusals of a request head; kMissingHost is a 400 with its own text, kNotImplemented a
// transfer coding other than "chunked" (501).
enum class Refusal { kNone, kBadRequest, kMissingHost, kTooLarge, kNotImplemented };

// Checks a complete head (version, Host, request-target) and fills the derived fields of the
// request (path, rawQuery, query, host, contentLength, versions).
Refusal CheckHead(const ReqParser& p, Request& req);

// Whether the client waits for "100 Continue" before it sends the body.
bool WantsContinue(const ReqParser& p, const Request& req);

// The whole answer to a refused head, Connection: close; without its body for a HEAD request.
std::string RefusalAnswer(Refusal r, bool head);

// Whether the unparsed bytes of a refused request start a HEAD request (its head may be too
// broken for the parser to have told).
bool StartsHead(std::string_view bytes);

// Where the trailer that follows the last chunk ends: `bytes` starts at the last chunk's line
// (after the previous chunk's CRLF, if any) and holds the whole trailer. Returns the length up
// to and including the empty line, or 0 when a trailer line is malformed. Trailer fields are
// not kept: none of them (Content-Length and Transfer-Encoding included) changes how the
// message is framed.
size_t TrailerEnd(std::string_view bytes);

}  // namespace ondrel::http
