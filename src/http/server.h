#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "http/handler.h"

namespace ondrel::http {

struct ServerOptions {
  std::string address;  // "host:port"
  HandlerFunc handler;
  std::chrono::milliseconds readTimeout{30000};
  std::chrono::milliseconds writeTimeout{30000};
  std::chrono::milliseconds idleTimeout{60000};
  unsigned ioThreads = 0;  // I/O contexts; 0: one per core, at most 16
};

// HTTP/1.1 server. Each request is handled by a synchronous handler on the thread that read its
// header; a context whose threads are all held up by handlers for more than a millisecond gets
// another thread from a pool that grows on demand, so blocking handlers never starve the rest.
class Server {
 public:
  explicit Server(ServerOptions opts);
  ~Server();

  // Binds, listens and serves until Shutdown. Returns ServerClosed() after a shut-down, or the
  // listen error ("listen tcp 127.0.0.1:9000: bind: address already in use").
  Error ListenAndServe();
  // Stops accepting, closes idle connections and waits at most `grace` for running requests;
  // "context deadline exceeded" when they did not finish in time.
  Error Shutdown(std::chrono::milliseconds grace);

  static const Error& ServerClosed();

  // The bound port once listening (useful with port 0), 0 before.
  int Port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ondrel::http
