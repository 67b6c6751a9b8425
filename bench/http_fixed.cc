// A server giving one tiny fixed answer, for request-rate comparisons (bench/http_fixed.sh).
// Usage: http_fixed <port>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <string>

#include "base/cores.h"
#include "http/server.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  ondrel::http::ServerOptions o;
  o.address = std::string("127.0.0.1:") + argv[1];
  // The I/O threads the service runs (api::Server::Start): one for every two cores, at least
  // two.
  o.ioThreads = static_cast<unsigned>(std::max(2, ondrel::UsableCores() / 2));
  o.handler = [](ondrel::http::ResponseWriter& w, ondrel::http::Request&) {
    w.header().Set("Content-Type", "text/plain");
    (void)w.Write("ok\n");
  };
  ondrel::http::Server s(o);
  ondrel::Error e = s.ListenAndServe();
  return e.ok() ? 0 : 1;
}
