#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ondrel::testing {

// One block of an event stream: an event, a block with an id alone, or comments alone (data and
// event empty then).
struct SseEvent {
  std::string id;
  std::string event;
  std::string data;
  std::string comment;  // the last comment line's text after ":"
};

// A client of a Server-Sent Events answer over one TCP connection to 127.0.0.1:port: sends
// GET `target` (HTTP/1.1, with Last-Event-ID when given), reads the head, then the chunked
// body block by block.
class SseClient {
 public:
  SseClient(int port, const std::string& target, const std::string& lastEventId = "",
            std::chrono::milliseconds timeout = std::chrono::seconds(30));
  ~SseClient();
  SseClient(const SseClient&) = delete;
  SseClient& operator=(const SseClient&) = delete;

  int status() const { return status_; }
  // First header value by case-insensitive name; empty when absent.
  std::string Header(const std::string& name) const;
  // The body read so far of a non-200 answer (read to its end).
  const std::string& body() const { return body_; }

  // The next block; nullopt when the stream ended (ended() then) or the read timed out.
  std::optional<SseEvent> Next();
  bool ended() const { return ended_; }
  int comments() const { return comments_; }
  // The last id seen, as a client would send it back.
  const std::string& lastId() const { return lastId_; }
  void Close();

 private:
  bool fill();
  // Moves the de-chunked body bytes that are complete into text_; false at the body's end.
  bool dechunk();

  int fd_ = -1;
  int status_ = 0;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string raw_;   // received, not yet de-chunked
  std::string text_;  // de-chunked body; parsed up to off_
  size_t off_ = 0;
  std::string body_;
  std::string lastId_;
  bool ended_ = false;
  bool closed_ = false;  // the server closed the connection
  int comments_ = 0;
};

}  // namespace ondrel::testing
