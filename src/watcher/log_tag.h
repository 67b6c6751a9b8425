#pragma once

#include <string_view>

namespace ondrel::watcher {

// The tags of the module's log lines: the scanner's, the dispatcher's and the event poll's.
inline constexpr std::string_view kLogTag = "[Watcher]";
inline constexpr std::string_view kDispatcherLogTag = "[Dispatcher]";
inline constexpr std::string_view kPollLogTag = "[watcher.handlePoll]";

}  // namespace ondrel::watcher
