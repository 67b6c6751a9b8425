#pragma once

#include <chrono>
#include <cstddef>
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
  unsigned ioThreads = 0;  // I/O threads; 0: one per usable core (at most 64)
  // Connections served at once, lowered to the descriptor limit less a reserve (server.cc).
  // Past it a new connection closes the oldest idle keep-alive one; with none idle it gets the
  // one-shot 503 "server busy". When accept runs out of descriptors, idle connections are closed
  // the same way, and waiting clients are answered rather than left in the backlog.
  size_t maxConnections = 20000;
};

// HTTP/1.1 server. Each connection runs as a coroutine on one of the I/O threads (one per
// core, connections spread at accept); its handler is an ordinary synchronous function, and
// every wait inside it (body reads, response writes, an Event such as a Redis reply or a lock)
// suspends the coroutine, so the thread serves other connections meanwhile. Work that truly
// blocks goes through RunBlocking (http/blocking.h).
class Server {
 public:
  explicit Server(ServerOptions opts);
  // Shuts down if that was not done and waits at most a second for running requests; requests
  // still running then are left to the process exit (their sockets are shut already).
  ~Server();

  // Binds, listens and starts serving on the server's own threads; returns once the port accepts
  // connections, or with the listen error ("listen tcp 127.0.0.1:9000: bind: address already in
  // use"). ServerClosed() when started before or shut down already.
  Error Start();
  // Start, then waits until Shutdown; returns ServerClosed() then, or the listen error.
  Error ListenAndServe();
  // Stops accepting, closes idle connections and waits at most `grace` for running requests.
  // When they did not finish in time, their sockets are shut, Request::stop is requested, and
  // the result is "context deadline exceeded".
  Error Shutdown(std::chrono::milliseconds grace);

  static const Error& ServerClosed();

  // The bound port once listening (useful with port 0), 0 before.
  int Port() const;

  struct Core;

 private:
  std::unique_ptr<Core> core_;
};

}  // namespace ondrel::http
