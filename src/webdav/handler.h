#pragma once

// The webdav module owns WebDAV access to the files directory under /webdav: the common
// methods served with simple, predictable answers (a JSON listing for a directory GET, a fixed
// property set for PROPFIND), everything else (LOCK, UNLOCK, PROPPATCH, ...) handed to the
// Delegate, with its in-memory locks and dead properties.

#include <sys/stat.h>

#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "config/config.h"
#include "http/handler.h"
#include "webdav/delegate.h"
#include "webdav/limits.h"

namespace ondrel::webdav {

class Handler {
 public:
  // Serves `config.FilesPath`; the delegate starts with no locks and keeps its state within
  // `limits`. Starts the sweep that removes the upload temporaries a crash left below the files
  // directory (WaitStartupSweep).
  static std::unique_ptr<Handler> NewHandler(const config::Config& config, Limits limits = {});

  // Logs "[WebDAV] <method> <resource path>" and dispatches on the method name.
  void ServeHTTP(http::ResponseWriter& w, http::Request& r);

  Delegate& delegate() { return *delegate_; }

  // Waits until the start-up sweep of upload temporaries has finished.
  void WaitStartupSweep();

  // Entries the start-up sweep visits at most.
  static constexpr size_t kSweepMaxEntries = 10'000'000;

  // Upload and copy buffer.
  static constexpr size_t kBufferSize = 256 * 1024;

 private:
  Handler(const config::Config& config, Limits limits);

  using W = http::ResponseWriter;
  using R = http::Request;
  void handleRead(W& w, R& r, const std::string& fp);
  void handleDirListing(W& w, const std::string& fp);
  void handlePut(W& w, R& r, const std::string& fp);
  void handleDelete(W& w, const std::string& resourcePath, const std::string& fp);
  void handleMkcol(W& w, const std::string& fp);
  void handleCopyMove(W& w, R& r, const std::string& fp);
  void handlePropfind(W& w, R& r, const std::string& resourcePath, const std::string& fp);
  void handleOptions(W& w);
  // 500 with `err`'s text, the files directory removed from the paths in it (the client learns
  // nothing of the host's layout); the log line keeps the full text.
  void serverError(W& w, const Error& err);
  void serverError(W& w, std::string_view message);
  // A failed lookup: 404 `notFound` for a missing name, else serverError.
  void lookupFailed(W& w, std::string_view op, const std::string& fp, int err,
                    std::string_view notFound = kNotFoundText);
  static constexpr std::string_view kNotFoundText = "Not found";

  std::string root_;
  std::unique_ptr<Delegate> delegate_;
  // Removes the upload temporaries a crash left behind; its own thread, since the files
  // directory may hold a large tree, and start-up must not wait for it. Declared last: it is
  // stopped and joined first.
  std::jthread sweep_;
};

}  // namespace ondrel::webdav
