#include "api/files_dir.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "base/fileutil.h"
#include "http/blocking.h"

namespace ondrel::api {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kHandleFor = std::chrono::seconds(1);

int openat2(int dirfd, const char* path, uint64_t flags, uint64_t resolve) {
  struct open_how how {};
  how.flags = flags;
  how.resolve = resolve;
  return static_cast<int>(::syscall(SYS_openat2, dirfd, path, &how, sizeof how));
}

}  // namespace

struct FilesDir::Handle {
  std::string root;
  int fd = -1;
  bool local = false;
  Clock::time_point at;
  ~Handle() {
    if (fd >= 0) ::close(fd);
  }
};

FilesDir::Opened::Opened(Opened&& o) noexcept
    : kind(o.kind), fd(std::exchange(o.fd, -1)), st(o.st) {}

FilesDir::Opened& FilesDir::Opened::operator=(Opened&& o) noexcept {
  if (this != &o) {
    if (fd >= 0) ::close(fd);
    kind = o.kind;
    fd = std::exchange(o.fd, -1);
    st = o.st;
  }
  return *this;
}

FilesDir::Opened::~Opened() {
  if (fd >= 0) ::close(fd);
}

std::shared_ptr<const FilesDir::Handle> FilesDir::current(const std::string& root) {
  std::shared_ptr<const Handle> h;
  {
    MutexLock lock(mu_);
    h = handle_;
    const bool fresh = h && h->root == root && Clock::now() - h->at < kHandleFor;
    if (fresh || opening_) return h && h->root == root ? h : nullptr;
    opening_ = true;
  }
  // One caller at a time opens it again; the others go on with the handle there is (a
  // directory that hangs holds up this caller only).
  auto next = std::make_shared<Handle>();
  next->root = root;
  const Error e = http::RunBlocking([&] {
    next->fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    next->local = next->fd >= 0 && fileutil::OnLocalFileSystem(next->fd);
  });
  next->at = Clock::now();
  MutexLock lock(mu_);
  opening_ = false;
  if (e.failed()) return h && h->root == root ? h : nullptr;
  handle_ = next;
  return next;
}

FilesDir::Opened FilesDir::Open(const std::string& root, const std::string& path) {
  Opened out;
  if (path.find('\0') != std::string::npos) {
    out.kind = Kind::kMissing;
    return out;
  }
  std::string_view rel = path;
  if (root == "/") {
    rel.remove_prefix(1);
  } else if (path.size() > root.size() + 1 && path.compare(0, root.size(), root) == 0 &&
             path[root.size()] == '/') {
    rel.remove_prefix(root.size() + 1);
  } else {
    return out;  // the directory itself
  }
  if (rel.empty()) return out;
  auto h = current(root);
  if (!h || h->fd < 0 || !h->local) return out;
  const std::string relPath(rel);
  const int p =
      openat2(h->fd, relPath.c_str(), O_PATH | O_CLOEXEC, RESOLVE_NO_XDEV | RESOLVE_CACHED);
  if (p < 0) {
    // Within one local file system and through cached entries only, a missing name is final.
    if (errno == ENOENT || errno == ENOTDIR) out.kind = Kind::kMissing;
    return out;
  }
  if (::fstat(p, &out.st) != 0) {
    ::close(p);
    return out;
  }
  if (!S_ISREG(out.st.st_mode)) {
    ::close(p);
    out.kind = S_ISDIR(out.st.st_mode) ? Kind::kDirectory : Kind::kNotRegular;
    return out;
  }
  ::close(p);
  // Opened by a second walk under the same rules, non-blocking in case something else was put
  // there meanwhile; what was opened must still be that regular file.
  const int fd = openat2(h->fd, relPath.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                         RESOLVE_NO_XDEV | RESOLVE_CACHED);
  if (fd < 0) return out;
  struct stat now {};
  if (::fstat(fd, &now) != 0 || now.st_dev != out.st.st_dev || now.st_ino != out.st.st_ino ||
      !S_ISREG(now.st_mode) || ::fcntl(fd, F_SETFL, 0) != 0) {
    ::close(fd);
    return out;
  }
  // Reads then behave as usual on every file system (the flags set by open are cleared).
  out.st = now;
  out.fd = fd;
  out.kind = Kind::kOpened;
  return out;
}

}  // namespace ondrel::api
