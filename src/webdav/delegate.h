#pragma once

// The WebDAV protocol handler for the methods the Handler does not serve itself: LOCK, UNLOCK
// and PROPPATCH (RFC 4918 class 2) over the files directory, with an in-memory lock system and
// dead properties kept in memory, both within Limits. Any other method is refused with 405.

#include <functional>
#include <map>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "http/handler.h"
#include "webdav/limits.h"
#include "webdav/locks.h"
#include "webdav/xml.h"

namespace ondrel::webdav {

class Delegate {
 public:
  // Called after every request, with an error that is absent (ok) on success.
  using ErrorFunc = std::function<void(const http::Request&, const Error&)>;

  Delegate(std::string root, ErrorFunc onError,
           LockSystem::Clock now = &std::chrono::steady_clock::now, Limits limits = {});

  // The request as sent, its path still beginning with "/webdav".
  void ServeHTTP(http::ResponseWriter& w, http::Request& r);

  LockSystem& locks() { return locks_; }
  // The dead property {ns}local of a resource name, serialized; "" when not set.
  std::string DeadProperty(const std::string& name, const std::string& ns,
                           const std::string& local);
  // What the dead properties of all resources count against Limits::maxPropBytes.
  size_t DeadPropertyBytes();

  // The resource `name` and everything below it are gone: their dead properties go too.
  void DropProperties(std::string_view name);
  // The resource `from` (with everything below it) now lives at `to`, replacing what was
  // there: the dead properties follow it.
  void MoveProperties(std::string_view from, std::string_view to);

  // Request bodies longer than this are refused.
  static constexpr size_t kMaxBody = 1 << 20;

 private:
  struct Outcome {
    int status = 0;  // 0: the answer is written
    Error err;
  };
  Outcome handleLock(http::ResponseWriter& w, http::Request& r, const std::string& name);
  Outcome handleUnlock(http::ResponseWriter& w, http::Request& r, const std::string& name);
  Outcome handleProppatch(http::ResponseWriter& w, http::Request& r, const std::string& name);

  // Evaluates the If header for a request on `name`: 0 when absent or true (the tokens of its
  // true lists go to `submitted`), 400 when malformed, 412 when false.
  int checkIf(const http::Request& r, const std::string& name, std::vector<std::string>& submitted);
  // 423 unless every resource in `name`'s scope that a live lock covers is unlocked by a
  // submitted token.
  int checkLocks(const std::string& name, const std::vector<std::string>& submitted);

  using PropKey = std::pair<std::string, std::string>;  // namespace, local name
  // The dead properties of one resource, each value serialized (a parsed tree would cost many
  // times its text); `bytes` is what they count against Limits::maxResourcePropBytes.
  struct Props {
    std::map<PropKey, std::string> values;
    size_t bytes = 0;
  };
  static size_t propCost(const PropKey& key, const std::string& value);
  // What one resource's entry counts against Limits::maxPropBytes.
  static size_t entryCost(std::string_view name, const Props& p);
  // Removes the entries of `name` and of every name below it.
  void dropLocked(std::string_view name) REQUIRES(propsMu_);

  std::string root_;
  ErrorFunc onError_;
  Limits limits_;
  LockSystem locks_;

  Mutex propsMu_;
  // By resource name; ordered, so that the names below one are a range.
  std::map<std::string, Props, std::less<>> props_ GUARDED_BY(propsMu_);
  size_t propBytes_ GUARDED_BY(propsMu_) = 0;  // entryCost of all entries
};

}  // namespace ondrel::webdav
