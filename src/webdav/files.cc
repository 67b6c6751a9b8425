/*
 * Carries out the file operations behind the WebDAV tree. An Upload writes to a hidden temporary
 * file beside its target, and the target changes only when Commit renames that file over it, so
 * the calls must run Open, then Write or CopyFrom, then Commit; an Upload destroyed before that
 * removes its temporary file. Names of temporary files in use are kept in one set for the whole
 * process, which lets SweepStaleUploads tell leftovers from running uploads, and List hides both.
 * CopyFile is built on Upload and so gains the same all-or-nothing replacement.
 */
#include "webdav/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <set>

#include "base/fileutil.h"
#include "base/ident.h"
#include "base/mutex.h"
#include "base/path.h"
#include "base/thread_annotations.h"

namespace ondrel::webdav::files {
namespace {

// A std::string can hold a NUL, but system calls stop at the first one: "a\0b" would act on "a".
bool hasNul(const std::string& p) { return p.find('\0') != std::string::npos; }

constexpr std::string_view kUploadMark = ".upload-";
constexpr size_t kUploadRandomHex = 16;  // ident::Hex of 8 random bytes

// The temporary files of the Uploads alive in this process. A name is entered before its file
// is created and leaves after the file is renamed or removed, so a sweep that holds the mutex
// never removes the file of a running upload.
struct LiveUploads {
  Mutex mu;
  std::set<std::string> names GUARDED_BY(mu);
};
LiveUploads& liveUploads() {
  static LiveUploads* live = new LiveUploads();  // never destroyed: Uploads may outlive statics
  return *live;
}
void forgetUpload(const std::string& temp) {
  auto& live = liveUploads();
  MutexLock lock(live.mu);
  live.names.erase(temp);
}

}  // namespace

bool IsUploadTemp(std::string_view name) {
  // The tail is 8 characters of mark plus 16 hex digits, 24 in all. With the leading dot and at
  // least one character of the target's name, the shortest match has 26 characters.
  constexpr size_t kTail = kUploadMark.size() + kUploadRandomHex;
  if (name.size() < 1 + 1 + kTail || name[0] != '.') return false;
  std::string_view tail = name.substr(name.size() - kTail);
  if (tail.substr(0, kUploadMark.size()) != kUploadMark) return false;
  for (char c : tail.substr(kUploadMark.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Error RemoveStaleUpload(const std::string& p) {
  auto& live = liveUploads();
  // Held across the unlink, so that no upload can enter this name between the check and the
  // removal. A live name is left alone and still gives ok, as does a file that is already gone.
  MutexLock lock(live.mu);
  if (live.names.contains(p)) return Ok();
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) return fileutil::OSError("remove", p, errno);
  return Ok();
}

size_t SweepStaleUploads(const std::string& root, size_t maxEntries, std::stop_token stop) {
  namespace fs = std::filesystem;
  struct stat rootSt {};
  if (hasNul(root) || ::stat(root.c_str(), &rootSt) != 0 || !S_ISDIR(rootSt.st_mode)) return 0;
  size_t removed = 0, seen = 0;
  std::error_code ec;
  // Directory symlinks are not followed (the default options); the walk ends at its first error.
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Entries of every kind count, not just uploads: with maxEntries 3, the fourth entry ends the
    // walk.
    if (stop.stop_requested() || ++seen > maxEntries) break;
    std::string p = it->path().string();
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // Another device number means a different file system is mounted here; the sweep does not
      // descend into it.
      if (st.st_dev != rootSt.st_dev) it.disable_recursion_pending();
      continue;
    }
    if (!S_ISREG(st.st_mode) || !IsUploadTemp(it->path().filename().string())) continue;
    // Ok may also mean that a live upload was left in place, so only a file that is really gone is
    // counted.
    if (RemoveStaleUpload(p).ok() && ::access(p.c_str(), F_OK) != 0) ++removed;
  }
  return removed;
}

// Gives 0 or the errno value. Without follow, a dangling link is found as a link; with it, the
// answer is ENOENT.
int Lookup(const std::string& p, struct stat& st, bool follow) {
  if (hasNul(p)) return ENOENT;
  int rc = follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st);
  return rc == 0 ? 0 : errno;
}

Result<std::vector<Entry>> List(const std::string& dir) {
  if (hasNul(dir)) return fileutil::OSError("open", dir, ENOENT);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return fileutil::OSError("open", dir, errno);
  std::vector<Entry> out;
  int dfd = ::dirfd(d);
  while (true) {
    // A null from readdir means either the end or an error, and only an errno cleared before the
    // call tells them apart.
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) break;
    std::string_view name(e->d_name);
    if (name == "." || name == ".." || IsUploadTemp(name)) continue;
    Entry en;
    en.name.assign(name);
    // An entry that vanished since it was read is left out instead of failing the whole list.
    if (::fstatat(dfd, e->d_name, &en.st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    out.push_back(std::move(en));
  }
  // Saved at once, since closedir may change errno.
  int err = errno;
  ::closedir(d);
  if (err != 0) return fileutil::OSError("readdirent", dir, err);
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

Error MkdirAll(const std::string& p) {
  if (hasNul(p)) return fileutil::OSError("mkdir", p, EINVAL);
  return fileutil::MkdirAll(p, 0755);
}

Error RemoveAll(const std::string& p) {
  // No file can have such a name, so there is nothing to remove, which remove_all also treats as
  // success.
  if (hasNul(p)) return Ok();
  std::error_code ec;
  std::filesystem::remove_all(p, ec);
  if (ec) return fileutil::OSError("remove", p, ec.value());
  return Ok();
}

Error Rename(const std::string& from, const std::string& to, bool noReplace) {
  auto failed = [&](int e) {
    // CopyFile relies on the conflict code to tell a target that was already there from a real
    // failure.
    return Error(e == EEXIST ? ErrorCode::kConflict : ErrorCode::kInternal,
                 "rename " + from + " " + to + ": " + fileutil::ErrnoText(e));
  };
  if (hasNul(from) || hasNul(to)) return failed(hasNul(from) ? ENOENT : EINVAL);
  if (noReplace) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
      return Ok();
    }
    // EINVAL: the file system has no such rename (some network and FUSE ones).
    if (errno != EINVAL && errno != ENOSYS) return failed(errno);
    struct stat st {};
    // Because lstat does not follow links, a dangling link also counts as an existing target.
    if (::lstat(to.c_str(), &st) == 0) return failed(EEXIST);
  }
  if (::rename(from.c_str(), to.c_str()) != 0) return failed(errno);
  return Ok();
}

Error CreateEmpty(const std::string& p) {
  if (hasNul(p)) return fileutil::OSError("open", p, EINVAL);
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd < 0) {
    // O_EXCL leaves an existing file's content untouched, and finding one counts as success.
    if (errno == EEXIST) return Ok();
    return fileutil::OSError("open", p, errno);
  }
  ::close(fd);
  return Ok();
}

Upload::~Upload() { abort(); }

// May run repeatedly: an fd_ of -1 and an empty temp_ mark what is already released, so the
// destructor does nothing after a successful Commit.
void Upload::abort() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) {
    ::unlink(temp_.c_str());
    forgetUpload(temp_);
  }
  temp_.clear();
}

Error Upload::Open(const std::string& target) {
  if (hasNul(target)) return fileutil::OSError("open", target, EINVAL);
  struct stat st {};
  // Follows links, so a link to a directory is refused like the directory itself.
  bool replacing = ::stat(target.c_str(), &st) == 0;
  if (replacing && S_ISDIR(st.st_mode)) return fileutil::OSError("open", target, EISDIR);
  target_ = target;
  std::string dir = path::Dir(target);
  std::string base = path::Base(target);
  // Hidden and unguessable; O_EXCL makes a name clash fail instead of writing into another file.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Placed in the target's own directory because rename cannot cross file systems.
    temp_ = path::Join(dir, "." + base + std::string(kUploadMark) +
                                ident::Hex(ident::RandomBytes(kUploadRandomHex / 2)));
    bool fresh;
    {
      auto& live = liveUploads();
      MutexLock lock(live.mu);
      fresh = live.names.insert(temp_).second;
    }
    if (!fresh) {
      // The code after the loop reports errno, so a clash on the last attempt has to leave EEXIST
      // there.
      errno = EEXIST;
      continue;
    }
    fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ >= 0) break;
    // Kept across forgetUpload, whose calls may change errno. Only a name clash is worth another
    // attempt with a new name.
    int e = errno;
    forgetUpload(temp_);
    errno = e;
    if (e != EEXIST) break;
  }
  if (fd_ < 0) {
    int e = errno;
    // Cleared without an unlink: this upload created no file, and one that caused a clash belongs
    // to someone else, so abort must not remove it.
    temp_.clear();
    return fileutil::OSError("open", target, e);
  }
  // The rename puts a new file in place of the old one, so the old permission bits are carried
  // over here; 07777 drops the file type bits. A failure is ignored.
  if (replacing && S_ISREG(st.st_mode)) (void)::fchmod(fd_, st.st_mode & 07777);
  return Ok();
}

Error Upload::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fileutil::OSError("write", target_, errno);
    }
    // A write may take only part of the data: if 4 of 10 bytes went out, the next round offers the
    // other 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Error Upload::CopyFrom(int fd, const std::string& source, std::stop_token stop) {
  auto cancelled = [&] { return Error("copy " + source + ": cancelled"); };
  // In-kernel copy first, in pieces so that a shut-down is noticed; a file system without it
  // falls back to reading and writing.
  while (true) {
    if (stop.stop_requested()) return cancelled();
    // Copies up to 64 MiB a call. The null offsets make it advance both descriptors' own
    // positions, so the fallback below continues where this loop stopped.
    ssize_t n = ::copy_file_range(fd, nullptr, fd_, nullptr, size_t{64} << 20, 0);
    if (n == 0) return Ok();
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) break;
    return fileutil::OSError("copy", source, errno);
  }
  std::string buf(256 * 1024, '\0');
  while (true) {
    if (stop.stop_requested()) return cancelled();
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fileutil::OSError("read", source, errno);
    }
    if (n == 0) return Ok();
    Error err = Write(std::string_view(buf.data(), static_cast<size_t>(n)));
    if (err.failed()) return err;
  }
}

Error Upload::Commit(std::optional<struct stat>* stored, bool noReplace) {
  // Given up before the close, because the descriptor must not be closed again by abort, even
  // after an error; its number may belong to another file by then.
  int fd = fd_;
  fd_ = -1;
  // A delayed write error can show up only here, so the target is not replaced after a failed
  // close.
  if (::close(fd) != 0) {
    int e = errno;
    abort();
    return fileutil::OSError("close", target_, e);
  }
  // Taken under the temporary name, which nothing else writes: the status of exactly these
  // bytes, even when another writer replaces the target right after the rename.
  if (stored != nullptr) {
    struct stat st {};
    if (::lstat(temp_.c_str(), &st) == 0) stored->emplace(st);
  }
  Error err = Rename(temp_, target_, noReplace);
  if (err.failed()) {
    abort();
    return err;
  }
  forgetUpload(temp_);
  temp_.clear();
  return Ok();
}

Result<bool> CopyFile(const std::string& from, const std::string& to, std::stop_token stop,
                      const std::function<bool()>& mayReplace, bool noReplace) {
  auto src = fileutil::RegularFile::Open(from);
  switch (src.status()) {
    case fileutil::RegularFile::Status::kOpened:
      break;
    case fileutil::RegularFile::Status::kFailed:
      return fileutil::OSError("open", from, src.error());
    default:
      return Error::InvalidArgument("copy " + from + ": not a regular file");
  }
  Upload up;
  Error err = up.Open(to);
  if (err.failed()) return err;
  err = up.CopyFrom(src.fd(), from, stop);
  if (err.failed()) return err;
  // Asked after the copying, which may take long, so that the answer is fresh when the rename
  // happens. False means the target was kept, and leaving the function removes the temporary copy.
  if (mayReplace && !mayReplace()) return false;
  err = up.Commit(nullptr, noReplace);
  if (err.Is(ErrorCode::kConflict)) return false;
  if (err.failed()) return err;
  return true;
}

}  // namespace ondrel::webdav::files
