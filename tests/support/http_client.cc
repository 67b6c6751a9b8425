/*
 * Speaks HTTP/1.1 over plain blocking sockets to the loopback address, so that tests control the
 * exact bytes sent. Received bytes gather in one buffer per client, from which a response is cut;
 * what lies beyond it stays there for the next read on the same connection. A failed read, be it a
 * close, a timeout or an error, shows up as an incomplete response and not as an exception.
 * Complete exchanges and curl output are passed on to the check against the API description.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "support/openapi.h"

namespace ondrel::testing {

std::optional<std::string> HttpResponse::Header(const std::string& name) const {
  for (auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return std::nullopt;
}

namespace {

// A socket for 127.0.0.1:port, given its options by `prepare`, then connected; -1 on failure.
template <class F>
int dial(int port, F prepare) {
  // Close-on-exec keeps programs started by a test from inheriting the descriptor and so holding
  // the connection open after it is closed here.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Options go on before the connect because on Linux the send timeout also bounds the connect
  // itself.
  prepare(fd);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int DialLoopback(int port) {
  return dial(port, [](int) {});
}

int ConnectLoopback(int port, std::chrono::milliseconds timeout) {
  int fd = dial(port, [timeout](int s) {
    // Whole seconds and the rest in microseconds: 1500 ms becomes 1 and 500000. A timeout of 0
    // would mean waiting without limit.
    timeval tv{static_cast<time_t>(timeout.count() / 1000),
               static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  });
  if (fd < 0) throw std::runtime_error("connect failed to port " + std::to_string(port));
  return fd;
}

HttpClient::HttpClient(int port, std::chrono::milliseconds timeout)
    : port_(port), fd_(ConnectLoopback(port, timeout)) {}

HttpClient::~HttpClient() {
  if (fd_ >= 0) ::close(fd_);
}

// Loops because send may take only part of the bytes. An error ends it silently and the caller
// notices at the next read; MSG_NOSIGNAL turns a write to a closed connection into such an error
// instead of a SIGPIPE.
void HttpClient::SendRaw(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// Appends the result of one recv to buf_. False covers end of stream, timeout and error alike.
bool HttpClient::fill() {
  char tmp[65536];
  ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  if (n <= 0) return false;
  buf_.append(tmp, static_cast<size_t>(n));
  return true;
}

void HttpClient::HalfClose() { ::shutdown(fd_, SHUT_WR); }

// Only a recv of 0 is an orderly close; a timeout or a reset gives -1 and counts as not closed.
// Bytes still in buf_ also make this false.
bool HttpClient::ClosedByPeer() {
  char tmp[1];
  return buf_.empty() && ::recv(fd_, tmp, sizeof tmp, 0) == 0;
}

std::string HttpClient::ReadUntilClose() {
  while (fill()) {
  }
  std::string out = std::move(buf_);
  buf_.clear();
  return out;
}

namespace {
// The status line and headers of `hdr` (a head without its blank line) into `r`.
void parseHead(const std::string& hdr, HttpResponse& r) {
  r.raw = hdr + "\r\n\r\n";
  size_t lineEnd = hdr.find("\r\n");
  r.statusLine = hdr.substr(0, lineEnd);
  // In "HTTP/1.1 200 OK" the code is the three characters from index 9, so 12 is the shortest
  // usable length. A shorter line leaves the status at 0.
  if (r.statusLine.size() >= 12) r.status = std::atoi(r.statusLine.substr(9, 3).c_str());
  size_t pos = lineEnd == std::string::npos ? hdr.size() : lineEnd + 2;
  while (pos < hdr.size()) {
    size_t e = hdr.find("\r\n", pos);
    if (e == std::string::npos) e = hdr.size();
    std::string line = hdr.substr(pos, e - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), v);
    }
    pos = e + 2;
  }
}
}  // namespace

HttpResponse ParseCurlOutput(const std::string& out) {
  HttpResponse r;
  size_t end = out.find("\r\n\r\n");
  if (end == std::string::npos) {
    r.raw = out;
    return r;
  }
  parseHead(out.substr(0, end), r);
  r.body = out.substr(end + 4);
  return r;
}

HttpResponse ParseCurlOutput(const std::string& out, const std::string& method,
                             const std::string& target) {
  HttpResponse r = ParseCurlOutput(out);
  // No port is known here, so unlike Do this does not ask IsServicePort first.
  CheckAnswer(method, target, r);
  return r;
}

HttpResponse HttpClient::ReadResponse(bool head) {
  HttpResponse r;
  size_t hdrEnd;
  while ((hdrEnd = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) {
      // An incomplete head is kept in raw with status 0, which CheckAnswer takes as no answer.
      r.raw = buf_;
      buf_.clear();
      return r;
    }
  }
  parseHead(buf_.substr(0, hdrEnd), r);
  buf_.erase(0, hdrEnd + 4);
  bool noBody = head || r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200);
  auto te = r.Header("Transfer-Encoding");
  auto cl = r.Header("Content-Length");
  if (noBody) {
  } else if (te && strcasecmp(te->c_str(), "chunked") == 0) {
    for (;;) {
      size_t e;
      while ((e = buf_.find("\r\n")) == std::string::npos) {
        if (!fill()) return r;
      }
      // The size is hexadecimal, so "1a" is 26 bytes; parsing stops at a ";" and thereby skips
      // chunk extensions. The two bytes added below are the line break after the data.
      size_t len = std::strtoul(buf_.substr(0, e).c_str(), nullptr, 16);
      buf_.erase(0, e + 2);
      while (buf_.size() < len + 2) {
        if (!fill()) return r;
      }
      r.body.append(buf_, 0, len);
      buf_.erase(0, len + 2);
      if (len == 0) break;
    }
  } else if (cl) {
    size_t len = std::strtoull(cl->c_str(), nullptr, 10);
    while (buf_.size() < len) {
      if (!fill()) break;
    }
    size_t take = std::min(len, buf_.size());
    r.body = buf_.substr(0, take);
    buf_.erase(0, take);
  } else {
    // Without a length the body runs until the connection ends or the timeout strikes.
    while (fill()) {
    }
    r.body = std::move(buf_);
    buf_.clear();
  }
  r.raw += r.body;
  return r;
}

HttpResponse HttpClient::Do(const std::string& method, const std::string& target,
                            const std::string& body,
                            const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  bool hasHost = false, hasLen = false;
  for (auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), "Host") == 0) hasHost = true;
    if (strcasecmp(k.c_str(), "Content-Length") == 0 ||
        strcasecmp(k.c_str(), "Transfer-Encoding") == 0)
      hasLen = true;
    req += k + ": " + v + "\r\n";
  }
  if (!hasHost) req += "Host: 127.0.0.1\r\n";
  // These methods announce a length of 0 even for an empty body. If the caller gave
  // Transfer-Encoding, no length is added and the body must already be in chunked form.
  if (!hasLen && (!body.empty() || method == "PUT" || method == "POST" || method == "PATCH")) {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n";
  req += body;
  SendRaw(req);
  HttpResponse r = ReadResponse(method == "HEAD");
  if (IsServicePort(port_)) CheckAnswer(method, target, r);
  return r;
}

HttpResponse HttpDo(int port, const std::string& method, const std::string& target,
                    const std::string& body,
                    const std::vector<std::pair<std::string, std::string>>& headers) {
  HttpClient c(port);
  return c.Do(method, target, body, headers);
}

}  // namespace ondrel::testing
