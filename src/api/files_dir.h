#pragma once

// Opening files below the files directory on the request's own thread, where that cannot wait
// on a file system that stops answering; the blocking pool opens the rest.

#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace ondrel::api {

// A handle on the files directory (an O_PATH descriptor, and whether its file system is a local
// one), opened on the blocking pool and opened again once a second, so that a directory put in
// its place is followed. Below it, a path is walked only within that file system and only
// through what the kernel has cached (openat2 with RESOLVE_NO_XDEV | RESOLVE_CACHED), and the
// file is opened only once its status shows a regular file: nothing of that can wait on a
// network or FUSE mount, which are other file systems, nor on the disk. Whatever this way
// cannot settle is left to the caller's blocking open. Thread-safe.
class FilesDir {
 public:
  FilesDir() = default;
  FilesDir(const FilesDir&) = delete;
  FilesDir& operator=(const FilesDir&) = delete;

  enum class Kind { kOpened, kMissing, kDirectory, kNotRegular, kAsk };
  struct Opened {
    Kind kind = Kind::kAsk;
    int fd = -1;  // kOpened: owned by this object
    struct stat st {};
    Opened() = default;
    Opened(Opened&& o) noexcept;
    Opened& operator=(Opened&& o) noexcept;
    Opened(const Opened&) = delete;
    Opened& operator=(const Opened&) = delete;
    ~Opened();
  };

  // Opens `path` (cleaned, absolute, lying within `root`, which is cleaned and absolute too).
  // kAsk: this way cannot tell (another file system on the way, nothing cached, a local
  // directory handle not at hand): the caller opens it on the blocking pool. kMissing and the
  // others are final. May hop to the blocking pool itself about once a second, to open the
  // directory handle again.
  Opened Open(const std::string& root, const std::string& path) EXCLUDES(mu_);

 private:
  struct Handle;
  std::shared_ptr<const Handle> current(const std::string& root) EXCLUDES(mu_);

  Mutex mu_;
  std::shared_ptr<const Handle> handle_ GUARDED_BY(mu_);
  bool opening_ GUARDED_BY(mu_) = false;
};

}  // namespace ondrel::api
