#pragma once

// The scanner's walk: what one visited file is.

#include <sys/stat.h>

#include <string>

#include "watcher/watcher.h"

namespace ondrel::watcher {

// One reported file of a walk. The texts are valid during the visit only.
struct Watcher::Found {
  const std::string& key;   // relative to the files directory
  const std::string& path;  // the walked path, hashed
  const struct stat& st;
};

}  // namespace ondrel::watcher
