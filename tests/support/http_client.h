#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ondrel::testing {

struct HttpResponse {
  int status = 0;
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string raw;  // everything received

  // First header value by case-insensitive name; nullopt when absent.
  std::optional<std::string> Header(const std::string& name) const;
};

// A blocking TCP connection to 127.0.0.1:port with no options set; -1 when none could be made
// (refused, or no descriptor left).
int DialLoopback(int port);
// A blocking TCP connection to 127.0.0.1:port whose reads and writes give up after `timeout`,
// with TCP_NODELAY. Throws when the connection is refused.
int ConnectLoopback(int port, std::chrono::milliseconds timeout);

// A blocking HTTP/1.1 client over one TCP connection to 127.0.0.1:port (keep-alive).
class HttpClient {
 public:
  explicit HttpClient(int port, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request (Host and Content-Length added unless given) and reads the answer.
  // `head` true: the answer has no body whatever its headers say.
  HttpResponse Do(const std::string& method, const std::string& target,
                  const std::string& body = "",
                  const std::vector<std::pair<std::string, std::string>>& headers = {});

  // Raw access for malformed requests: sends bytes, reads until close or timeout.
  void SendRaw(const std::string& bytes);
  std::string ReadUntilClose();
  // Reads one response (status, headers, body by Content-Length or chunked).
  HttpResponse ReadResponse(bool head = false);
  bool Connected() const { return fd_ >= 0; }
  // Ends the sending side (the server sees the end of the stream); reading goes on.
  void HalfClose();
  // True when the server ends the connection before the read timeout, with nothing further.
  bool ClosedByPeer();

 private:
  bool fill();
  int port_ = 0;
  int fd_ = -1;
  std::string buf_;
};

// What `curl -i` (or `-I`) printed: the status, the headers and what followed them (`raw` is the
// head alone, or the whole output when it holds no complete head).
HttpResponse ParseCurlOutput(const std::string& out);
// As above, for a request of `method` on `target` (path and query): with the answer checks of
// support/openapi.h on, a JSON answer is checked against the API description.
HttpResponse ParseCurlOutput(const std::string& out, const std::string& method,
                             const std::string& target);

// One request on a fresh connection.
HttpResponse HttpDo(int port, const std::string& method, const std::string& target,
                    const std::string& body = "",
                    const std::vector<std::pair<std::string, std::string>>& headers = {});

}  // namespace ondrel::testing
