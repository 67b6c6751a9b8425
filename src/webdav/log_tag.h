#pragma once

#include <string_view>

namespace ondrel::webdav {

// The tag of the module's log lines.
inline constexpr std::string_view kLogTag = "[WebDAV]";

}  // namespace ondrel::webdav
