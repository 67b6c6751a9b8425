/*
 * Reads a Server-Sent Events answer from a socket and hands it out block by block. Bytes move
 * through two buffers: fill appends what the socket gives to raw_, dechunk takes complete chunks
 * from there into text_, and Next cuts text_ at empty lines. The constructor sends the request and
 * consumes the answer's head, so that raw_ begins at the body when Next first runs. Next goes to
 * the socket only when the buffers hold no whole block.
 */
#include "support/sse_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "support/http_client.h"

namespace ondrel::testing {

SseClient::SseClient(int port, const std::string& target, const std::string& lastEventId,
                     std::chrono::milliseconds timeout) {
  fd_ = ConnectLoopback(port, timeout);
  std::string req =
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n";
  if (!lastEventId.empty()) req += "Last-Event-ID: " + lastEventId + "\r\n";
  req += "\r\n";
  // A short send counts as a failure, and MSG_NOSIGNAL turns a closed connection into an error
  // instead of a SIGPIPE.
  if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    throw std::runtime_error("send failed");
  }
  size_t end;
  while ((end = raw_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) throw std::runtime_error("no answer head: " + raw_);
  }
  std::string head = raw_.substr(0, end);
  raw_.erase(0, end + 4);
  status_ = std::atoi(head.c_str() + head.find(' ') + 1);
  size_t pos = head.find("\r\n");
  // pos stands at the CRLF before each header, so the status line is skipped.
  while (pos != std::string::npos) {
    size_t next = head.find("\r\n", pos + 2);
    std::string line = head.substr(pos + 2, next == std::string::npos ? next : next - pos - 2);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      size_t v = line.find_first_not_of(' ', colon + 1);
      headers_.emplace_back(line.substr(0, colon), v == std::string::npos ? "" : line.substr(v));
    }
    pos = next;
  }
  if (status_ != 200) {
    // An error answer: read its body whole.
    while (dechunk() && fill()) {
    }
    body_ = text_ + raw_;
    ended_ = true;
  }
}

SseClient::~SseClient() { Close(); }

void SseClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string SseClient::Header(const std::string& name) const {
  for (const auto& [k, v] : headers_) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return "";
}

bool SseClient::fill() {
  if (fd_ < 0) return false;
  char tmp[65536];
  ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;  // timed out
  if (n <= 0) {
    closed_ = true;
    return false;
  }
  raw_.append(tmp, static_cast<size_t>(n));
  return true;
}

bool SseClient::dechunk() {
  // Without chunks there is no end mark, so the end shows only when the server closes the
  // connection.
  if (Header("Transfer-Encoding") != "chunked") {
    text_ += raw_;
    raw_.clear();
    return true;
  }
  size_t at = 0;
  while (true) {
    size_t eol = raw_.find("\r\n", at);
    if (eol == std::string::npos) break;
    size_t len = std::strtoul(raw_.substr(at, eol - at).c_str(), nullptr, 16);
    if (len == 0) {
      raw_.erase(0, at);
      return false;
    }
    // A chunk is taken only when whole: "5\r\nhello\r\n" at the start of raw_ has eol 1 and needs
    // 1 + 2 + 5 + 2 = 10 bytes, and the next chunk starts at 10.
    if (raw_.size() < eol + 2 + len + 2) break;
    text_.append(raw_, eol + 2, len);
    at = eol + 2 + len + 2;
  }
  raw_.erase(0, at);
  return true;
}

std::optional<SseEvent> SseClient::Next() {
  while (true) {
    // One block ends at an empty line; comment lines alone make no block.
    size_t end;
    while ((end = text_.find("\n\n", off_)) != std::string::npos) {
      // The block keeps the first of the two line feeds, so every line in it ends with one and eol
      // is always found.
      std::string block = text_.substr(off_, end + 1 - off_);
      off_ = end + 2;
      SseEvent e;
      bool any = false;
      size_t pos = 0;
      while (pos < block.size()) {
        size_t eol = block.find('\n', pos);
        std::string line = block.substr(pos, eol - pos);
        pos = eol + 1;
        if (!line.empty() && line[0] == ':') {
          ++comments_;
          e.comment = line.substr(1);
          any = true;
          continue;
        }
        size_t colon = line.find(':');
        std::string name = line.substr(0, colon);
        std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
        if (!value.empty() && value[0] == ' ') value.erase(0, 1);
        any = true;
        if (name == "id") {
          e.id = value;
          lastId_ = value;
        } else if (name == "event") {
          e.event = value;
        } else if (name == "data") {
          if (!e.data.empty()) e.data += "\n";
          e.data += value;
        }
      }
      if (any) return e;
    }
    if (ended_) return std::nullopt;
    text_.erase(0, off_);  // what was parsed, once per read
    off_ = 0;
    // The last chunk is in: one more pass hands out the blocks that came before it.
    if (!dechunk()) {
      ended_ = true;
      continue;
    }
    if (text_.find("\n\n", off_) != std::string::npos) continue;
    if (!fill()) {
      // After a timeout ended_ stays false and the buffers keep a partial block, so a later call
      // can go on from there.
      if (closed_ || fd_ < 0) ended_ = true;
      return std::nullopt;
    }
  }
}

}  // namespace ondrel::testing
