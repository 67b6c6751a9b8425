#include "base/fileutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/path.h"

namespace ondrel::fileutil {

namespace {

// Closes the descriptor on every path out of a function.
struct FD {
  int fd = -1;
  ~FD() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

Error writeAll(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return OSError("write", name, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

bool isDir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string ErrnoText(int errnum) {
  const char* d = ::strerrordesc_np(errnum);
  if (d == nullptr) return "errno " + std::to_string(errnum);
  std::string s(d);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] + 32);
  return s;
}

Error OSError(std::string_view op, std::string_view path, int errnum) {
  std::string m(op);
  m.push_back(' ');
  m.append(path);
  m += ": ";
  m += ErrnoText(errnum);
  return Error(std::move(m));
}

Result<std::string> ReadFile(const std::string& path) {
  FD f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return OSError("open", path, errno);
  std::string out;
  struct stat st;
  if (::fstat(f.fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  while (true) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return OSError("read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Error WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  const std::string tmp = path + ".tmp";
  FD f{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode)};
  if (f.fd < 0) return OSError("open", tmp, errno);
  Error err = writeAll(f.fd, data, tmp);
  if (err.ok() && ::fsync(f.fd) != 0) err = OSError("sync", tmp, errno);
  if (err.ok() && ::close(f.release()) != 0) err = OSError("close", tmp, errno);
  if (err.ok() && ::rename(tmp.c_str(), path.c_str()) != 0) {
    err = OSError("rename", tmp + " " + path, errno);
  }
  if (err.failed()) {
    ::unlink(tmp.c_str());
    return err;
  }
  // Make the rename itself durable; the new content is in place either way.
  FD d{::open(path::Dir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd >= 0) ::fsync(d.fd);
  return Ok();
}

Error MkdirAll(const std::string& path, unsigned mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return OSError("mkdir", path, ENOTDIR);
  }
  // Create the parent first, skipping trailing "/" and then the last element.
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    size_t pend = slash;
    while (pend > 1 && path[pend - 1] == '/') --pend;
    Error err = MkdirAll(path.substr(0, pend), mode);
    if (err.failed()) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    // Someone else may have made it meanwhile.
    if (isDir(path)) return Ok();
    return OSError("mkdir", path, e);
  }
  return Ok();
}

}  // namespace ondrel::fileutil
