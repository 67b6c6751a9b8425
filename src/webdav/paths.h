#pragma once

// How WebDAV URL paths name resources and files.

#include <optional>
#include <string>
#include <string_view>

namespace ondrel::webdav {

inline constexpr std::string_view kPrefix = "/webdav";

// The resource path of a decoded request path: "/webdav" removed when the path is at least that
// long and begins with it, an empty rest becoming "/". This is also what the log shows.
std::string ResourcePath(std::string_view requestPath);
// The resource path rooted and cleaned ("/" for the root): the name under which locks and
// properties are kept.
std::string ResourceName(std::string_view resourcePath);
// The file behind a resource path: `root` joined with the path resolved as a rooted slash path
// and cleaned, so ".." never climbs above `root`.
std::string FilePath(std::string_view root, std::string_view resourcePath);
// The resource path named by a Destination (or If resource tag) value: after "/webdav" when the
// value begins with it; for an absolute URL ("http..."), what follows the first "/webdav" in
// it, else the value itself; then percent-decoded. nullopt for a malformed escape.
std::optional<std::string> DestinationPath(std::string_view value);
// "/webdav" + the path with each segment percent-encoded and a "/" added for a directory
// (the root is "/webdav/"); not XML-escaped.
std::string Href(std::string_view resourcePath, bool isDir);
// `text` (an error's text) with every file path under `root` shown relative to it, as the
// rooted resource path: "open /files/a/b: ..." becomes "open /a/b: ..." for root "/files".
// A path counts where it starts the text or follows a space.
std::string HideRoot(std::string_view root, std::string_view text);

}  // namespace ondrel::webdav
