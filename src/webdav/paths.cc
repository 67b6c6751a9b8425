/*
 * Maps between the names one resource goes by: the decoded request path, the cleaned name used as
 * a key, the file on disk and the percent-encoded link sent back. Requests come inward through
 * prefix removal, cleaning and joining with the root; Href makes the outward trip. HideRoot does
 * the same for error texts, turning file paths back into resource paths. The functions share no
 * state.
 */
#include "webdav/paths.h"

#include "base/path.h"
#include "http/handler.h"

namespace ondrel::webdav {

std::string ResourcePath(std::string_view requestPath) {
  std::string_view rest = requestPath;
  if (rest.size() >= kPrefix.size() && rest.starts_with(kPrefix))
    rest.remove_prefix(kPrefix.size());
  if (rest.empty()) return "/";
  return std::string(rest);
}

std::string ResourceName(std::string_view resourcePath) {
  return path::Clean("/" + std::string(resourcePath));
}

std::string FilePath(std::string_view root, std::string_view resourcePath) {
  return path::Join(root, ResourceName(resourcePath));
}

std::optional<std::string> DestinationPath(std::string_view value) {
  std::string_view p = value;
  if (p.starts_with(kPrefix)) {
    p.remove_prefix(kPrefix.size());
  } else if (p.starts_with("http")) {
    if (auto at = p.find(kPrefix); at != std::string_view::npos)
      p.remove_prefix(at + kPrefix.size());
  }
  return http::PathUnescape(p);
}

std::string Href(std::string_view resourcePath, bool isDir) {
  std::string out(kPrefix);
  size_t start = 0;
  // The bound includes size() so that an empty path or one ending in "/" still gets a last, empty
  // segment: "/a b" gives "/webdav/a%20b".
  while (start <= resourcePath.size()) {
    size_t slash = resourcePath.find('/', start);
    size_t end = slash == std::string_view::npos ? resourcePath.size() : slash;
    out += http::PathEscape(resourcePath.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    out.push_back('/');
    start = slash + 1;
  }
  if (isDir && !out.ends_with('/')) out.push_back('/');
  return out;
}

std::string HideRoot(std::string_view root, std::string_view text) {
  std::string r = path::Clean(root);
  if (r == "/" || r.empty()) return std::string(text);
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t at = text.find(r, i);
    if (at == std::string_view::npos) break;
    size_t end = at + r.size();
    bool startsPath = at == 0 || text[at - 1] == ' ';
    char next = end < text.size() ? text[end] : ' ';
    // With root "/files", "/files2" is copied through unchanged, being a different name.
    if (!startsPath || (next != '/' && next != ' ' && next != ':')) {
      out.append(text.substr(i, end - i));
      i = end;
      continue;
    }
    out.append(text.substr(i, at - i));
    // The root itself becomes "/": "open /files: x" gives "open /: x".
    if (next != '/') out += '/';
    i = end;
  }
  out.append(text.substr(i));
  return out;
}

}  // namespace ondrel::webdav
