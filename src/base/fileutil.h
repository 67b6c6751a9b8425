#pragma once

#include <sys/stat.h>

#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace ondrel::fileutil {

// Owns a descriptor: closes it on every path out of a scope.
struct FD {
  int fd = -1;
  FD() = default;
  explicit FD(int f) : fd(f) {}
  FD(const FD&) = delete;
  FD& operator=(const FD&) = delete;
  ~FD() { reset(); }
  void reset();
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// "op path: reason", the reason lower-cased from strerror(errnum).
Error OSError(std::string_view op, std::string_view path, int errnum);
// "no such file or directory" etc. for an errno value.
std::string ErrnoText(int errnum);

Result<std::string> ReadFile(const std::string& path);
// Writes `data` to a temporary file in the same directory (TempPathOf), flushes it to disk and
// renames it over `path`; `mode` applies to the new file.
Error WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode = 0644);
// The temporary file that WriteFileAtomic writes beside `path`: `path` + ".tmp".
std::string TempPathOf(const std::string& path);
// Removes the temporary file that a write of `path` cut short by a kill leaves behind (that one
// name only; call it before the first write). True when one was removed; a missing one is no
// error, and one that cannot be removed stays (a later write replaces it).
bool RemoveStaleTemp(const std::string& path);
// mkdir -p: success when the directory exists.
Error MkdirAll(const std::string& path, unsigned mode = 0755);

// Whether `fd` lies on a file system of a local device or of memory (ext2/3/4, xfs, btrfs,
// f2fs, tmpfs, overlay), whose reads never wait on a peer: not a network or FUSE mount, which
// may stop answering. False when fstatfs fails.
bool OnLocalFileSystem(int fd);

// A file opened to read its bytes (hashing, serving), closed when this object goes.
class RegularFile {
 public:
  enum class Status { kOpened, kFailed, kDirectory, kNotRegular };

  // Opens `path` read-only, following links. Anything that is not a regular file by its status
  // is refused without being opened; O_NONBLOCK keeps a pipe or device put there meanwhile from
  // blocking the open, the status of what was opened (fstat) must show a regular file, and
  // O_NONBLOCK is then cleared so reads behave as usual on every file system. kFailed: the
  // open failed (error() holds its errno; a NUL in `path` counts as ENOENT). kDirectory and
  // kNotRegular (named pipes, sockets, devices) leave nothing open.
  static RegularFile Open(const std::string& path);

  RegularFile(RegularFile&& other) noexcept;
  RegularFile& operator=(RegularFile&& other) noexcept;
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;
  ~RegularFile();

  Status status() const { return status_; }
  int error() const { return errno_; }
  // The descriptor, -1 unless kOpened; it stays owned by this object.
  int fd() const { return fd_; }
  // Status of the opened file (links followed); meaningful for kOpened, kDirectory and
  // kNotRegular.
  const struct stat& info() const { return st_; }

 private:
  RegularFile() = default;
  Status status_ = Status::kFailed;
  int errno_ = 0;
  int fd_ = -1;
  struct stat st_ {};
};

// SHA-256 of the bytes of `fd` from its current offset to the end, streamed in chunks of 1 MiB.
// `stop` is checked before every chunk, so a long hash ends soon after a stop is requested.
// Returns the 32-byte digest; errors "hash stopped" and "read failed: " + the errno text.
Result<std::string> SHA256File(int fd, std::stop_token stop = {});

}  // namespace ondrel::fileutil
