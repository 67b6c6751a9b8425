#pragma once

#include <string_view>

namespace ondrel::watchers {

// The tags of the module's log lines: the store's, the poller's and the handlers'.
inline constexpr std::string_view kLogTag = "[Watchers]";
inline constexpr std::string_view kPollerLogTag = "[WatcherPoller]";
inline constexpr std::string_view kHandlersLogTag = "[Handlers]";

}  // namespace ondrel::watchers
