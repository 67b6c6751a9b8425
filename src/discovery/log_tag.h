#pragma once

#include <string_view>

namespace ondrel::discovery {

// The tags of the module's log lines: the registration's and the cleaner's.
inline constexpr std::string_view kLogTag = "[Discovery]";
inline constexpr std::string_view kCleanerLogTag = "[Cleaner]";

}  // namespace ondrel::discovery
