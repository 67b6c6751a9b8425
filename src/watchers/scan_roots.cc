/*
 * Decides by path text alone whether a watcher's path may be scanned: it must equal or lie below a
 * configured root.
 */
#include "watchers/scan_roots.h"

#include "base/path.h"

namespace ondrel::watchers {

ScanRoots::ScanRoots(const config::Config& config) {
  roots_.push_back(config.FilesPath);
  roots_.insert(roots_.end(), config.ExtraWatchRoots.begin(), config.ExtraWatchRoots.end());
}

bool ScanRoots::Allows(const std::string& path) const {
  // System calls stop at a NUL, so the path checked and the path opened would differ.
  if (path.find('\0') != std::string::npos) return false;
  for (const auto& root : roots_) {
    if (path::Within(root, path)) return true;
  }
  return false;
}

Error ScanRoots::Refusal(const std::string& path) {
  return Error::InvalidArgument(
      "watcher path is outside the files directory and the extra watch roots: " + path);
}

}  // namespace ondrel::watchers
