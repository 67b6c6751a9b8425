/*
 * Implements what handlers work with: header fields, query parameters, body reading, path and
 * header name conversion, and ready-made error and JSON replies. Headers keeps its live fields in
 * the first n_ slots of a vector and leaves retired slots behind them for reuse, so its methods
 * move fields by swapping and not by erasing. Query and PathUnescape share one percent decoder and
 * differ in how "+" is read. The reply helpers set fields first, then the status, then the body,
 * because WriteHeader sends the header.
 */
#include "http/handler.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "http/ascii.h"
#include "json/writer.h"

namespace ondrel::http {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes "%hh" (and "+" as a blank when asked); false on a malformed escape.
bool Unescape(std::string_view s, bool plusIsBlank, std::string* out) {
  // Clearing first lets Query reuse the same two strings for every pair. After a false return the
  // output holds only a decoded prefix and must not be used.
  out->clear();
  out->reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%2F" passes with i = 0 and size 3 and gives 2 * 16
      // + 15 = 47, a "/", while "%2" fails.
      if (i + 2 >= s.size()) return false;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out->push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsBlank) {
      out->push_back(' ');
    } else {
      out->push_back(c);
    }
  }
  return true;
}

// RFC 7230 token characters.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; c++) t[c] = true;
  for (int c = 'A'; c <= 'Z'; c++) t[c] = true;
  for (int c = '0'; c <= '9'; c++) t[c] = true;
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) t[c] = true;
  return t;
}();

}  // namespace

// ---- Headers ----

std::string Headers::Get(std::string_view name) const {
  for (const Field& f : All()) {
    if (EqualNoCase(f.name, name)) return f.value;
  }
  return std::string();
}

bool Headers::Has(std::string_view name) const {
  auto all = All();
  return std::any_of(all.begin(), all.end(),
                     [&](const Field& f) { return EqualNoCase(f.name, name); });
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const Field& f : All()) {
    if (EqualNoCase(f.name, name)) out.push_back(f.value);
  }
  return out;
}

// Matching ignores case, and the surviving field takes the spelling given here. `name` and `value`
// must not point into this set, as slots are overwritten and the vector may grow.
void Headers::Set(std::string_view name, std::string_view value) {
  // The first field of that name keeps its place; later ones go (behind the set, where their
  // strings wait for reuse).
  bool placed = false;
  size_t out = 0;
  for (size_t i = 0; i < n_; ++i) {
    Field& f = fields_[i];
    if (EqualNoCase(f.name, name)) {
      if (placed) continue;
      f.Rename(name);
      f.value.assign(value);
      placed = true;
    }
    // Swapping keeps the order of the survivors. With fields A, B, A, C and a new value for A, the
    // second A is skipped, C is swapped into slot 2, and n_ becomes 3 with the old A waiting in
    // slot 3.
    if (out != i) std::swap(fields_[out], f);
    ++out;
  }
  n_ = out;
  if (!placed) append(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) { append(name, value); }

void Headers::append(std::string_view name, std::string_view value) {
  // A slot left behind by Set, Del or Clear is taken before the vector grows. Its old name is
  // still there, and Rename keeps the canonical mark when the new name matches it exactly.
  if (n_ == fields_.size()) fields_.emplace_back();
  Field& f = fields_[n_++];
  f.Rename(name);
  f.value.assign(value);
}

void Headers::Clear() {
  // Short fields keep their strings for the next set (a connection sets the same few headers
  // in the same order on every answer); long ones and fields beyond the first 32 go.
  constexpr size_t kKeepFields = 32, kKeepBytes = 256;
  if (fields_.size() > kKeepFields) fields_.resize(kKeepFields);
  // Covers retired slots as well as live ones, since both hold on to memory. Capacity is what
  // counts, because a string that was once long keeps its storage after a short value is assigned.
  for (Field& f : fields_) {
    if (f.name.capacity() > kKeepBytes || f.value.capacity() > kKeepBytes) f = Field{};
  }
  n_ = 0;
}

void Headers::Del(std::string_view name) {
  size_t out = 0;
  for (size_t i = 0; i < n_; ++i) {
    if (EqualNoCase(fields_[i].name, name)) continue;
    if (out != i) std::swap(fields_[out], fields_[i]);
    ++out;
  }
  n_ = out;
}

// ---- Query ----

Query::Query(std::string_view raw) {
  std::string key, value;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // One bad escape drops the whole pair, not just its half. "a=1&b&a=2%2" stores a = "1" and b =
    // "", and the last pair is lost.
    if (!Unescape(k, true, &key) || !Unescape(v, true, &value)) continue;
    values_.emplace(key, value);
  }
}

std::string Query::Get(std::string_view name) const {
  // Equal keys keep their insertion order, so the lower bound is the first value sent.
  auto it = values_.lower_bound(std::string(name));
  return it == values_.end() || it->first != name ? std::string() : it->second;
}

bool Query::Has(std::string_view name) const {
  return values_.find(std::string(name)) != values_.end();
}

// ---- Request ----

Result<std::string> Request::ReadBody(size_t limit, bool* truncated) {
  std::string out;
  if (truncated) *truncated = false;
  if (!body) return out;
  // Reserves only for a length within the limit, so a huge announced Content-Length costs no
  // memory up front.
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
  auto n = body->Read(&extra, 1);
  if (n.failed()) return n.error();
  // The probe byte is consumed and not returned. With a limit of 8, a body of 8 bytes reads 0 here
  // and one of 9 sets the flag; without the pointer the caller cannot tell that a body was cut.
  if (*n > 0 && truncated) *truncated = true;
  return out;
}

// ---- helpers ----

std::optional<std::string> PathUnescape(std::string_view s) {
  std::string out;
  if (!Unescape(s, false, &out)) return std::nullopt;
  return out;
}

// Works byte by byte, so "a/b c" becomes "a%2Fb%20c"; "/" stays only when `keep` holds it. A "%"
// becomes "%25", so text that is already escaped gets escaped again.
std::string PathEscape(std::string_view s, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool stays =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        std::string_view("-._~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos ||
        keep.find(static_cast<char>(c)) != std::string_view::npos;
    if (stays) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// ASCII letter case per byte, for the canonical form of header names.
constexpr std::array<char, 256> kUpper = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 256; c++) t[c] = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return t;
}();
constexpr std::array<char, 256> kLower = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 256; c++) t[c] = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return t;
}();

// Copies the name, then rewrites its letters in place, so no second string is needed. `name` must
// not point into `out`, whose storage may move on append.
void AppendCanonicalHeaderKey(std::string& out, std::string_view name) {
  size_t at = out.size();
  out.append(name);
  char* d = out.data() + at;
  bool upper = true;
  for (size_t i = 0; i < name.size(); i++) {
    auto c = static_cast<unsigned char>(name[i]);
    if (!kTokenChars[c]) {
      // Letters before the bad byte may already be changed, so the whole name is copied back: "ab
      // c" comes out as "ab c" and not "Ab c".
      std::memcpy(d, name.data(), name.size());  // not a token: unchanged
      return;
    }
    d[i] = upper ? kUpper[c] : kLower[c];
    upper = c == '-';
  }
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out;
  AppendCanonicalHeaderKey(out, name);
  return out;
}

// The views refer to string literals and stay valid for the whole run. AppendHead sends these
// phrases and JSONError puts them in its "error" field, so changing one changes both.
std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      // An unlisted status still goes out: for 299 AppendHead writes "status code 299" as the
      // phrase, while JSONError gives an empty "error" text.
      return "";
  }
}

void PlainError(ResponseWriter& w, std::string_view message, int status) {
  Headers& h = w.header();
  // A length set for the intended answer would not fit this message.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body.push_back('\n');
  (void)w.Write(body);
}

// Unlike PlainError, this leaves Content-Length alone, so one set earlier has to count the body
// plus its line feed.
void JSONReply(ResponseWriter& w, int status, std::string_view body) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  // Two writes, so a large body is not copied just to append its line feed.
  if (w.Write(body).ok()) (void)w.Write("\n");
}

void JSONError(ResponseWriter& w, int status, std::string_view message) {
  json::Writer j;
  j.BeginObject().Field("error", StatusText(status));
  // Status 404 with "no such key" gives an "error" of "Not Found" and a "message" of "no such
  // key".
  if (!message.empty()) j.Field("message", message);
  j.EndObject();
  JSONReply(w, status, j.str());
}

}  // namespace ondrel::http
