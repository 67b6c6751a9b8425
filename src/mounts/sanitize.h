#pragma once

// Mount names as path elements: the last element of a mount's path under the files directory.

#include <string>
#include <string_view>

namespace ondrel::mounts {

// The last element of a mount path: lower case, runs of other characters as one hyphen, no
// hyphen at either end, at most 64 bytes.
std::string SanitizeName(std::string_view name);

}  // namespace ondrel::mounts
