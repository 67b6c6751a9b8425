#pragma once

// The system's mount table (/proc/mounts): whether a path is a mount point now.

#include <string_view>

namespace ondrel::mounts {

// Whether a mount table in /proc/mounts form lists `path` (one trailing slash ignored on both
// sides; octal escapes compared undecoded).
bool mountTableContains(std::string_view table, std::string_view path);

}  // namespace ondrel::mounts
