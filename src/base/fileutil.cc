#include "base/fileutil.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "base/path.h"

namespace ondrel::fileutil {

void FD::reset() {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

namespace {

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

std::string TempPathOf(const std::string& path) { return path + ".tmp"; }

bool RemoveStaleTemp(const std::string& path) { return ::unlink(TempPathOf(path).c_str()) == 0; }

Error WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  const std::string tmp = TempPathOf(path);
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

#ifndef OVERLAYFS_SUPER_MAGIC
#define OVERLAYFS_SUPER_MAGIC 0x794c7630
#endif

bool OnLocalFileSystem(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2 and ext3 too
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

RegularFile RegularFile::Open(const std::string& path) {
  RegularFile f;
  if (path.find('\0') != std::string::npos) {
    f.errno_ = ENOENT;
    return f;
  }
  // Asking first spares devices and pipes an open, which has effects of its own (a pipe's
  // writer starts, a device's driver runs); the status of the descriptor decides in the end.
  if (::stat(path.c_str(), &f.st_) == 0 && !S_ISREG(f.st_.st_mode)) {
    f.status_ = S_ISDIR(f.st_.st_mode) ? Status::kDirectory : Status::kNotRegular;
    return f;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    f.errno_ = errno;
    // A socket, or a device without its driver: nothing that could be read as a file.
    if (f.errno_ == ENXIO) f.status_ = Status::kNotRegular;
    return f;
  }
  if (::fstat(fd, &f.st_) != 0) {
    f.errno_ = errno;
    ::close(fd);
    return f;
  }
  if (!S_ISREG(f.st_.st_mode)) {
    f.status_ = S_ISDIR(f.st_.st_mode) ? Status::kDirectory : Status::kNotRegular;
    ::close(fd);
    return f;
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    f.errno_ = errno;
    ::close(fd);
    return f;
  }
  f.fd_ = fd;
  f.status_ = Status::kOpened;
  return f;
}

RegularFile::RegularFile(RegularFile&& other) noexcept
    : status_(other.status_), errno_(other.errno_), fd_(other.fd_), st_(other.st_) {
  other.fd_ = -1;
}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    status_ = other.status_;
    errno_ = other.errno_;
    fd_ = other.fd_;
    st_ = other.st_;
    other.fd_ = -1;
  }
  return *this;
}

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {
// The crypto library initialises itself once, here on the main thread before main runs: its
// first initialisation keeps an error record for the thread doing it that is never released,
// and on a worker thread that exits it would be lost (a leak report under the sanitizer).
[[maybe_unused]] const bool kCryptoReady =
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr) == 1;
}  // namespace

Result<std::string> SHA256File(int fd, std::stop_token stop) {
  constexpr size_t kChunk = size_t{1} << 20;
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return Error("sha-256 unavailable");
  }
  std::vector<char> buf(kChunk);
  for (;;) {
    if (stop.stop_requested()) return Error("hash stopped");
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error("read failed: " + ErrnoText(errno));
    }
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n)) != 1) {
      return Error("sha-256 failed");
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1 || len != 32) return Error("sha-256 failed");
  return std::string(reinterpret_cast<const char*>(digest), len);
}

}  // namespace ondrel::fileutil
