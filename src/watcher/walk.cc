#include "watcher/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "base/path.h"

namespace ondrel::watcher {
namespace {

// Reads the names of a directory (without "." and ".."), sorted byte-wise. False when the
// directory cannot be read.
bool readNames(DIR* d, std::vector<std::pair<std::string, unsigned char>>& out) {
  out.clear();
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) return false;
      break;
    }
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    out.emplace_back(n, e->d_type);
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return true;
}

}  // namespace

void Watcher::walk(const std::string& root, std::stop_token stop,
                   const std::function<void(Found&)>& visit) const {
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0) return;
  auto rel = path::Rel(filesPath_, root);
  if (!S_ISDIR(st.st_mode)) {
    if (path::Base(root)[0] == '.') return;
    std::string key = rel ? *rel : root;
    Found f{key, root, st};
    visit(f);
    return;
  }
  // Children: key = keyRoot "/" name (just the name when keyRoot is "."), and the walked path
  // alike from the cleaned root, as a lexical join gives them.
  std::string keyBuf = rel ? *rel : path::Clean(root);
  std::string pathBuf = path::Clean(root);
  auto prefixOf = [](std::string& s) {
    if (s == ".") {
      s.clear();
    } else if (s != "/") {
      s.push_back('/');
    }
  };
  prefixOf(keyBuf);
  prefixOf(pathBuf);

  int rootFd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0) return;

  std::function<void(int)> walkDir = [&](int fd) {
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      ::close(fd);
      return;
    }
    std::vector<std::pair<std::string, unsigned char>> names;
    bool ok = readNames(d, names);
    if (!ok) {
      ::closedir(d);
      return;
    }
    const int dfd = ::dirfd(d);
    const size_t keyLen = keyBuf.size(), pathLen = pathBuf.size();
    for (const auto& [name, type] : names) {
      if (stop.stop_requested()) break;
      // A hidden entry that is known not to be a directory needs no status query.
      if (name[0] == '.' && type != DT_DIR && type != DT_UNKNOWN) continue;
      struct stat est;
      if (::fstatat(dfd, name.c_str(), &est, AT_SYMLINK_NOFOLLOW) != 0) continue;
      keyBuf.resize(keyLen);
      keyBuf += name;
      pathBuf.resize(pathLen);
      pathBuf += name;
      if (S_ISDIR(est.st_mode)) {
        int cfd = ::openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (cfd < 0) continue;  // unreadable: skipped with everything below it
        keyBuf.push_back('/');
        pathBuf.push_back('/');
        walkDir(cfd);
        continue;
      }
      if (name[0] == '.') continue;
      Found f{keyBuf, pathBuf, est};
      visit(f);
    }
    keyBuf.resize(keyLen);
    pathBuf.resize(pathLen);
    ::closedir(d);
  };
  walkDir(rootFd);
}

}  // namespace ondrel::watcher
