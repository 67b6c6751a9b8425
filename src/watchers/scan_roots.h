#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace ondrel::watchers {

// The directories that watchers may scan: the files directory and the operator's extra watch
// roots. Definitions may name any path (they are stored as written); only scanning is held to
// these roots, so that a watcher cannot publish the names, sizes and content hashes of files
// elsewhere on the host.
class ScanRoots {
 public:
  explicit ScanRoots(const config::Config& config);

  // Whether `path`, made absolute and cleaned lexically (a relative path against the working
  // directory, where the scan would walk it), equals one of the roots or lies below one.
  // Links are not resolved.
  bool Allows(const std::string& path) const;

  // The invalid-argument error of a refused scan of `path`.
  static Error Refusal(const std::string& path);

 private:
  std::vector<std::string> roots_;
};

}  // namespace ondrel::watchers
