/*
 * Works on paths as text, touching the file system only to find the working directory. Clean is
 * the base of the rest: it resolves empty, "." and ".." elements, and Join, Abs, Rel and Dir
 * return or compare its output. Abs goes through workingDir for relative input, and Within
 * compares two Abs results, so its answer for relative paths depends on the current directory.
 */
#include "base/path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace ondrel::path {

namespace {

// $PWD is used only when it is absolute and names the same device and inode as ".", which keeps a
// spelling that goes through symbolic links. Otherwise getcwd is asked, with a buffer that doubles
// on ERANGE; any other failure gives "/".
std::string workingDir() {
  struct stat dot, env;
  const char* pwd = std::getenv("PWD");
  if (pwd != nullptr && pwd[0] == '/' && ::stat(".", &dot) == 0 && ::stat(pwd, &env) == 0 &&
      dot.st_dev == env.st_dev && dot.st_ino == env.st_ino)
    return pwd;
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return "/";
    buf.resize(buf.size() * 2);
  }
  return buf.data();
}

// The elements of a cleaned path, split at "/".
std::vector<std::string_view> elements(std::string_view p) {
  std::vector<std::string_view> out;
  size_t i = 0;
  if (!p.empty() && p[0] == '/') i = 1;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    out.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace

// Builds the result in one pass over `p`. "a/../../b" drops "a", keeps the second ".." because
// nothing is left to remove, and gives "../b"; the rooted "/a/../../b" gives "/b", as ".." at the
// root has no effect.
std::string Clean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::string out;
  out.reserve(p.size());
  if (rooted) out.push_back('/');
  // Length of the leading run of ".." elements in `out`, which cannot be removed.
  size_t dotdot = out.size();
  size_t i = rooted ? 1 : 0;
  const size_t n = p.size();
  while (i < n) {
    if (p[i] == '/') {
      ++i;
    } else if (p[i] == '.' && (i + 1 == n || p[i + 1] == '/')) {
      ++i;
    } else if (p[i] == '.' && p[i + 1] == '.' && (i + 2 == n || p[i + 2] == '/')) {
      i += 2;
      if (out.size() > dotdot) {
        // Drop the last element.
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        // The cut also removes the separator before the dropped element, so "a/b" becomes "a".
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      // No separator is added right after the root slash or at the start of a relative path.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      while (i < n && p[i] != '/') out.push_back(p[i++]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string Join(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  // An empty first part is left out rather than joined, as a leading "/" would turn a relative
  // path into a rooted one.
  if (a.empty()) return Clean(b);
  if (b.empty()) return Clean(a);
  std::string s;
  s.reserve(a.size() + b.size() + 1);
  s.append(a).push_back('/');
  s.append(b);
  return Clean(s);
}

std::string Join(std::string_view a, std::string_view b, std::string_view c) {
  std::string s;
  for (std::string_view part : {a, b, c}) {
    if (part.empty()) continue;
    if (!s.empty()) s.push_back('/');
    s.append(part);
  }
  if (s.empty()) return "";
  return Clean(s);
}

std::string Abs(std::string_view p) {
  if (!p.empty() && p[0] == '/') return Clean(p);
  return Join(workingDir(), p);
}

// Counts the leading elements both paths share, climbs out of the rest of `base` with ".." and
// then descends: from "/a/b" to "/a/c/d" gives "../c/d".
std::optional<std::string> Rel(std::string_view base, std::string_view target) {
  std::string b = Clean(base), t = Clean(target);
  if (b == t) return ".";
  if (b == ".") b.clear();
  const bool bRooted = !b.empty() && b[0] == '/', tRooted = !t.empty() && t[0] == '/';
  if (bRooted != tRooted) return std::nullopt;
  auto be = elements(b), te = elements(t);
  // A cleaned "/" splits into no elements, as does the emptied ".".
  size_t k = 0;
  while (k < be.size() && k < te.size() && be[k] == te[k]) ++k;
  // Climbing back over a ".." in `base` would need the name of a directory that the text does not
  // contain.
  if (k < be.size() && be[k] == "..") return std::nullopt;
  std::string out;
  for (size_t i = k; i < be.size(); ++i) {
    if (!out.empty()) out.push_back('/');
    out += "..";
  }
  for (size_t i = k; i < te.size(); ++i) {
    if (te[i] == ".") continue;
    if (!out.empty()) out.push_back('/');
    out.append(te[i]);
  }
  return out.empty() ? "." : out;
}

// Trailing slashes are ignored, so "/a/b/" gives "b", while a path of slashes alone gives "/".
std::string Base(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  if (auto slash = p.rfind('/'); slash != std::string_view::npos) p.remove_prefix(slash + 1);
  return std::string(p);
}

// The slash stays in the part passed to Clean so that "/a" gives "/". A path without a slash gives
// ".".
std::string Dir(std::string_view p) {
  size_t slash = p.rfind('/');
  return Clean(slash == std::string_view::npos ? std::string_view() : p.substr(0, slash + 1));
}

// Searches backwards within the last element: "a.tar.gz" gives ".gz", "d.x/f" gives nothing, and
// ".rc" is all extension.
std::string Ext(std::string_view p) {
  for (size_t i = p.size(); i > 0; --i) {
    char c = p[i - 1];
    if (c == '/') break;
    if (c == '.') return std::string(p.substr(i - 1));
  }
  return "";
}

bool Within(std::string_view root, std::string_view p) {
  std::string r = Abs(root), a = Abs(p);
  if (a == r) return true;
  if (r == "/") return true;  // every absolute path lies below the root directory
  // The byte after the prefix must be a separator, or "/a/bc" would count as lying within "/a/b".
  return a.size() > r.size() && a.compare(0, r.size(), r) == 0 && a[r.size()] == '/';
}

}  // namespace ondrel::path
