#pragma once

// One request on a connection as the handler sees it: the streaming body reader and the
// response writer, both on the connection's Stream, and the state they share. Internal.

#include <atomic>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "http/framing.h"
#include "http/handler.h"
#include "http/request_head.h"
#include "http/stream.h"

namespace ondrel::http {

struct Exchange;

class BodyStream final : public BodyReader {
 public:
  explicit BodyStream(Exchange* x) : x_(x) {}
  void Reset() {
    failed_ = Error();
    malformed_ = false;
  }
  bool Done() const;
  Result<size_t> Read(char* dst, size_t n) override;
  void LimitByProgress() override;
  // Reads and drops what is left of the body, at most `limit` bytes; true when it ended.
  bool Drain(size_t limit);
  // Whether the body's framing (its chunks) was broken: a fault of the client.
  bool WasMalformed() const { return malformed_; }

 private:
  Error Fail(Error err);
  Error Malformed();
  Exchange* x_;
  Error failed_;
  bool malformed_ = false;
};

class ResponseStream final : public ResponseWriter {
 public:
  explicit ResponseStream(Exchange* x) : x_(x) {}

  void Reset(bool head, bool keepAlive, int version);
  Headers& header() override;
  void WriteHeader(int status) override;
  Error Write(std::string_view data) override;
  Error SendFile(int fd, off_t offset, size_t len) override;
  bool HeaderWritten() const override { return status_ != 0; }
  int Status() const override { return status_ == 0 ? 200 : status_; }
  void ResetWriteDeadline() override;
  Error Push() override;
  void SetWriteDeadline(SteadyTime deadline) override;
  bool PeerGone() override;

  // The handler returned. Returns whether the connection may serve another request.
  bool Finish(bool bodyLeft);
  // Whether the status line is committed (queued or sent): nothing may precede it any more.
  bool Committed() const { return sent_; }
  // Drops an answer that has not been committed (the handler failed before any of it went).
  void Discard();
  void MarkClose() { close_ = true; }

 private:
  void Commit(bool final);
  void Flush();
  bool Send(const iovec* iov, int cnt, bool more = false);
  Error Broken();

  Exchange* x_;
  Headers hdr_, late_;
  bool lateCopied_ = false;
  int status_ = 0;
  Framing framing_;
  bool sent_ = false;
  std::optional<uint64_t> declared_;
  uint64_t written_ = 0;
  bool head_ = false;
  bool close_ = false;
  int version_ = 11;
  std::string body_;  // answer buffered before the header goes out
  std::string wire_;  // bytes queued for the socket
  Error failed_;
};

struct Exchange {
  Exchange(Stream* s, std::chrono::milliseconds read, std::chrono::milliseconds write,
           const std::atomic<bool>* stopping)
      : stream(s), readTimeout(read), writeTimeout(write), shutting(stopping) {}

  // Prepares for the next request on the connection.
  void NewRequest();
  // Lets the answer's limit run from now on (after progress of a file body), never shortening it.
  void ExtendWriteDeadline();

  Stream* stream;
  std::chrono::milliseconds readTimeout, writeTimeout;
  const std::atomic<bool>* shutting;
  boost::beast::flat_buffer buf;
  std::optional<ReqParser> parser;
  Request req;
  SteadyTime reqStart{};
  SteadyTime writeDeadline{};
  // The body is a file upload: its read limit is on lack of progress (no byte for readTimeout)
  // instead of on the whole request, and the answer's limit runs from its last byte.
  bool bodyByProgress = false;
  // The last chunk and its trailer were read: the body is complete (the parser stopped short of
  // the trailer and never finishes).
  bool trailerDone = false;
  bool expectContinue = false;
  bool sentContinue = false;
  BodyStream body{this};
  ResponseStream writer{this};
};

}  // namespace ondrel::http
