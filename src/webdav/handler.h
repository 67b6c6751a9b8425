#pragma once

// The webdav module owns WebDAV access to the files directory under /webdav: the common
// methods served with simple, predictable answers (a JSON listing for a directory GET, a fixed
// property set for PROPFIND), everything else (LOCK, UNLOCK, PROPPATCH, ...) handed to the
// Delegate, with its in-memory locks and dead properties.

#include <sys/stat.h>

#include <memory>
#include <string>

#include "config/config.h"
#include "http/handler.h"
#include "webdav/delegate.h"

namespace ondrel::webdav {

class Handler {
 public:
  // Serves `config.FilesPath`; the delegate starts with no locks.
  static std::unique_ptr<Handler> NewHandler(const config::Config& config);

  // Logs "[WebDAV] <method> <resource path>" and dispatches on the method name.
  void ServeHTTP(http::ResponseWriter& w, http::Request& r);

  Delegate& delegate() { return *delegate_; }

  // Upload and copy buffer.
  static constexpr size_t kBufferSize = 256 * 1024;

 private:
  explicit Handler(const config::Config& config);

  using W = http::ResponseWriter;
  using R = http::Request;
  void handleRead(W& w, R& r, const std::string& fp);
  void handleDirListing(W& w, const std::string& fp);
  void handlePut(W& w, R& r, const std::string& fp);
  void handleDelete(W& w, const std::string& fp);
  void handleMkcol(W& w, const std::string& fp);
  void handleCopyMove(W& w, R& r, const std::string& fp);
  void handlePropfind(W& w, R& r, const std::string& resourcePath, const std::string& fp);
  void handleOptions(W& w);

  std::string root_;
  std::unique_ptr<Delegate> delegate_;
};

}  // namespace ondrel::webdav
