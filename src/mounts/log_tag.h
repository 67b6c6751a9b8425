#pragma once

#include <string_view>

namespace ondrel::mounts {

// The tags of the module's log lines: the store's and the mount poller's.
inline constexpr std::string_view kLogTag = "[Mounts]";
inline constexpr std::string_view kPollerLogTag = "[Poller]";

}  // namespace ondrel::mounts
