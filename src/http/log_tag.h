#pragma once

// The tag that begins every log line of the HTTP module. Internal to src/http.

#include <string_view>

namespace ondrel::http {

inline constexpr std::string_view kLogTag = "[HTTP]";

}  // namespace ondrel::http
