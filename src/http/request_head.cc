/*
 * Turns the bytes of a request head into a Request and decides whether it is refused. ReqParser's
 * callbacks run inside Beast's put: they store method, target and fields in the Request and keep
 * the version and Host count in the parser. Once ParseHead reports kDone, CheckHead uses both to
 * fill path, query and host, or returns a Refusal, which RefusalAnswer turns into bytes. Body
 * bytes go through Take into the reader's buffer, and TrailerEnd measures the trailer at which the
 * parser stops.
 */
#include "http/request_head.h"

#include <boost/beast/http/error.hpp>
#include <cstring>
#include <vector>

#include "http/ascii.h"

namespace ondrel::http {

namespace bhttp = boost::beast::http;

// The Request is borrowed and must outlive the parser, whose callbacks write into it. Beast's own
// body limit is switched off, so a bound on the body has to come from elsewhere.
ReqParser::ReqParser(Request* r) : req_(r) {
  header_limit(kHeaderLimit);
  body_limit(boost::none);
}

void ReqParser::on_request_impl(bhttp::verb, string_view method, string_view target, int v,
                                error_code&) {
  req_->method.assign(method.data(), method.size());
  req_->target.assign(target.data(), target.size());
  version = v;
}

void ReqParser::on_response_impl(int, string_view, int, error_code& ec) {
  ec = bhttp::error::bad_version;
}

void ReqParser::on_field_impl(bhttp::field f, string_view name, string_view value, error_code&) {
  if (f == bhttp::field::host) ++hostCount;
  req_->header.Add(CanonicalHeaderKey(std::string_view(name.data(), name.size())),
                   std::string_view(value.data(), value.size()));
}

void ReqParser::on_chunk_header_impl(std::uint64_t size, string_view, error_code& ec) {
  if (size != 0) return;
  lastChunk = true;
  ec = bhttp::error::end_of_chunk;  // stops the parser before it reads the trailer's fields
}

// Copies what still fits and returns that count, which tells Beast how much was consumed; the rest
// is offered again later. With cap 10 and len 8, a body of 5 bytes yields 2.
size_t ReqParser::Take(string_view body) {
  size_t k = std::min(body.size(), cap - len);
  if (k > 0) std::memcpy(out + len, body.data(), k);
  len += k;
  return k;
}

HeadState ParseHead(ReqParser& p, boost::beast::flat_buffer& buf) {
  boost::beast::error_code ec;
  size_t used = p.put(buf.data(), ec);
  // Parsed bytes are dropped before the error is looked at, so the next call starts at the first
  // unparsed byte.
  buf.consume(used);
  if (ec == bhttp::error::need_more) return HeadState::kMore;
  if (ec == bhttp::error::header_limit) return HeadState::kTooLarge;
  if (ec) return HeadState::kBad;
  return p.is_header_done() ? HeadState::kDone : HeadState::kMore;
}

Refusal CheckHead(const ReqParser& p, Request& req) {
  // The version is major times ten plus minor: 11 splits into 1 and 1.
  req.versionMajor = static_cast<unsigned>(p.version / 10);
  req.versionMinor = static_cast<unsigned>(p.version % 10);
  if (req.versionMajor != 1) return Refusal::kBadRequest;
  // HTTP/1.0 may come without a Host field, but no version may repeat it.
  if (p.version >= 11 && p.hostCount == 0) return Refusal::kMissingHost;
  if (p.hostCount > 1) return Refusal::kBadRequest;
  // Only "chunked" is implemented; any other coding, alone or before it, is refused rather than
  // handed on undecoded. A field without any coding is malformed.
  std::vector<std::string> codings = req.header.Values("Transfer-Encoding");
  // Runs before the 501 test, so a blank field is a bad request even beside a "chunked" one.
  // "gzip, chunked" or two "chunked" fields pass here and get 501 below.
  for (const std::string& c : codings) {
    if (TrimListBlanks(c).find_first_not_of(", \t") == std::string_view::npos) {
      return Refusal::kBadRequest;
    }
  }
  if (!codings.empty() &&
      (codings.size() > 1 || !EqualNoCase(TrimListBlanks(codings[0]), "chunked"))) {
    return Refusal::kNotImplemented;
  }
  std::string_view target = req.target;
  std::string_view pathPart;
  if (target == "*") {
    if (req.method != "OPTIONS") return Refusal::kBadRequest;
    pathPart = "*";
  } else if (!target.empty() && target[0] == '/') {
    size_t q = target.find('?');
    pathPart = target.substr(0, q);
    if (q != std::string_view::npos) req.rawQuery.assign(target.substr(q + 1));
  } else {
    // absolute-form: scheme "://" authority path
    size_t scheme = target.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return Refusal::kBadRequest;
    std::string_view rest = target.substr(scheme + 3);
    size_t slash = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    size_t q = rest.find('?');
    pathPart = rest.substr(0, q);
    if (q != std::string_view::npos) req.rawQuery.assign(rest.substr(q + 1));
    req.host.assign(authority);
  }
  // Unescaped only after the split at "?", so an escaped "%3F" stays in the path.
  auto decoded = PathUnescape(pathPart);
  if (!decoded) return Refusal::kBadRequest;
  req.path = std::move(*decoded);
  if (req.host.empty()) req.host = req.header.Get("Host");
  if (!req.rawQuery.empty()) req.query = Query(req.rawQuery);
  if (auto cl = p.content_length()) req.contentLength = *cl;
  return Refusal::kNone;
}

bool WantsContinue(const ReqParser& p, const Request& req) {
  // A message without a body is already done once its head is parsed, so it never asks for the
  // interim answer.
  return p.version >= 11 && !p.is_done() && EqualNoCase(req.header.Get("Expect"), "100-continue");
}

std::string RefusalAnswer(Refusal r, bool head) {
  std::string_view msg = "400 Bad Request";
  if (r == Refusal::kTooLarge) msg = "431 Request Header Fields Too Large";
  if (r == Refusal::kMissingHost) msg = "400 Bad Request: missing required Host header";
  if (r == Refusal::kNotImplemented) msg = "501 Not Implemented";
  std::string out = "HTTP/1.1 ";
  out += msg;
  // No Content-Length is sent: the closing connection marks the end of the body.
  out += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  if (!head) out += msg;
  return out;
}

bool StartsHead(std::string_view bytes) {
  // Blank lines before a request line are allowed and skipped.
  while (bytes.size() >= 2 && bytes[0] == '\r' && bytes[1] == '\n') bytes.remove_prefix(2);
  // The blank after the method keeps longer names such as "HEADER" from matching; fewer than five
  // bytes simply compare unequal.
  return bytes.substr(0, 5) == "HEAD ";
}

namespace {

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower, so one range test covers both.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  // strchr also finds the terminating NUL, so a zero byte has to be excluded by hand.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

// A trailer line: a token, ":", then a value of visible bytes, blanks and tabs (obs-text too).
bool ValidTrailerLine(std::string_view line) {
  size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  for (size_t i = 0; i < colon; ++i) {
    if (!IsTokenChar(static_cast<unsigned char>(line[i]))) return false;
  }
  for (size_t i = colon + 1; i < line.size(); ++i) {
    auto c = static_cast<unsigned char>(line[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

// For "0\r\nA: b\r\n\r\n" the first line ends at 1, the field spans 3 to 7, and the empty line at
// 9 gives 11. An incomplete trailer also returns 0, so the caller must have all of it buffered to
// read 0 as malformed.
size_t TrailerEnd(std::string_view bytes) {
  size_t at = 0;
  if (bytes.substr(0, 2) == "\r\n") at = 2;  // the end of the chunk before
  size_t eol = bytes.find("\r\n", at);
  if (eol == std::string_view::npos) return 0;
  at = eol + 2;  // past the last chunk's line, which the parser has checked
  for (;;) {
    eol = bytes.find("\r\n", at);
    if (eol == std::string_view::npos) return 0;
    if (eol == at) return at + 2;
    if (!ValidTrailerLine(bytes.substr(at, eol - at))) return 0;
    at = eol + 2;
  }
}

}  // namespace ondrel::http
