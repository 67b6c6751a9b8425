/*
 * Works out how an answer's end is marked and writes the status line and header that say so.
 * DecideFraming turns the status, the request's version and the handler's fields into a Framing;
 * AppendHead then obeys its flags while copying those same fields, so both need the same header
 * set. The Append functions add to the end of the caller's string and leave its earlier bytes
 * alone.
 */
#include "http/framing.h"

#include <time.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "http/ascii.h"

namespace ondrel::http {

namespace {

// "Mon, 02 Jan 2006 15:04:05 GMT", formatted once per second per thread.
std::string_view DateHeader() {
  thread_local time_t last = -1;
  thread_local char buf[64];
  time_t now = ::time(nullptr);
  if (now != last) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm tm;
    ::gmtime_r(&now, &tm);
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                  tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    last = now;
  }
  // The format has a fixed width of 29 characters. The view points into this thread's buffer,
  // which a call in a later second overwrites, so it must be copied at once.
  return std::string_view(buf, 29);
}

// Header values go out on one line: CR and LF become blanks.
void AppendValue(std::string& out, std::string_view v) {
  size_t start = out.size();
  out += v;
  if (std::memchr(v.data(), '\r', v.size()) == nullptr &&
      std::memchr(v.data(), '\n', v.size()) == nullptr)
    return;
  // Starting at the value's own offset keeps the line ends of earlier header lines intact.
  for (size_t i = start; i < out.size(); ++i) {
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  }
}

}  // namespace

void AppendHex(std::string& out, uint64_t v) {
  // A 64-bit value needs at most 16 hex digits, so the conversion cannot run out of room.
  char tmp[20];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, v, 16);
  out.append(tmp, r.ptr);
}

void AppendDec(std::string& out, uint64_t v) {
  char tmp[24];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
  out.append(tmp, r.ptr);
}

Framing DecideFraming(const FramingInput& in) {
  static const Headers kNone;
  const Headers& h = in.header ? *in.header : kNone;
  Framing f;
  f.close = !in.keepAlive;
  f.bodyAllowed = !((in.status >= 100 && in.status < 200) || in.status == 204 || in.status == 304);
  if (!f.bodyAllowed) {
    f.dropTransferEncoding = true;
    // A 304 may still state the length of the body it leaves out; 1xx and 204 may not.
    f.dropContentLength = in.status == 204 || in.status < 200;
    if (!f.dropContentLength) f.length = in.declared;
  } else if (EqualNoCase(h.Get("Transfer-Encoding"), "chunked")) {
    // The handler asked for chunks: any length it set goes.
    f.dropContentLength = true;
    f.chunked = !in.head;
  } else if (in.declared) {
    f.length = in.declared;
  } else if (in.final && (!in.head || in.written > 0)) {
    // The whole body is known: 120 written bytes give Content-Length 120, even for HEAD. A HEAD
    // handler that wrote nothing gets no length, since 0 could misstate what GET returns.
    f.addContentLength = in.written;
    f.length = in.written;
  } else if (!in.head && in.version >= 11) {
    f.chunked = true;
    f.addTransferEncoding = true;
  } else if (!in.head) {
    f.close = true;  // HTTP/1.0 without a length: the end of the body is the close
  }
  if (in.shutting) f.close = true;
  if (EqualNoCase(h.Get("Connection"), "close")) f.close = true;
  // Decided after every reason to close, so keep-alive is never announced on a connection that
  // ends.
  f.addKeepAlive = !f.close && in.version < 11 && !h.Has("Connection");
  return f;
}

void AppendHead(std::string& w, int status, const Headers& header, const Framing& f) {
  w += "HTTP/1.1 ";
  AppendDec(w, static_cast<uint64_t>(status));
  w.push_back(' ');
  std::string_view reason = StatusText(status);
  if (reason.empty()) {
    w += "status code ";
    AppendDec(w, static_cast<uint64_t>(status));
  } else {
    w += reason;
  }
  w += "\r\n";
  bool hasDate = false, connClose = false;
  for (const auto& field : header.All()) {
    const std::string& k = field.name;
    const std::string& v = field.value;
    if (f.dropTransferEncoding && EqualNoCase(k, "Transfer-Encoding")) continue;
    if (f.dropContentLength && EqualNoCase(k, "Content-Length")) continue;
    if (!hasDate && EqualNoCase(k, "Date")) hasDate = true;
    if (EqualNoCase(k, "Connection")) {
      if (EqualNoCase(v, "close")) {
        connClose = true;
      } else if (f.close) {
        continue;  // "keep-alive" or another token would contradict the close
      }
    }
    if (field.canonical) {
      w += k;
    } else {
      size_t at = w.size();
      AppendCanonicalHeaderKey(w, k);
      // Remembers that the name was already in canonical form, so the next send of this field
      // appends it directly.
      field.canonical = w.compare(at, std::string::npos, k) == 0;
    }
    w += ": ";
    AppendValue(w, v);
    w += "\r\n";
  }
  if (f.addContentLength) {
    w += "Content-Length: ";
    AppendDec(w, *f.addContentLength);
    w += "\r\n";
  }
  if (f.addTransferEncoding) w += "Transfer-Encoding: chunked\r\n";
  if (!hasDate) {
    w += "Date: ";
    w += DateHeader();
    w += "\r\n";
  }
  // The handler's own "Connection: close" was copied above; connClose prevents a second one.
  if (f.close && !connClose) {
    w += "Connection: close\r\n";
  } else if (f.addKeepAlive) {
    w += "Connection: keep-alive\r\n";
  }
  w += "\r\n";
}

}  // namespace ondrel::http
