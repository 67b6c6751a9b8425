#pragma once

#include <string_view>

namespace ondrel::stream {

// The tag of the module's log lines.
inline constexpr std::string_view kLogTag = "[EventStream]";

}  // namespace ondrel::stream
