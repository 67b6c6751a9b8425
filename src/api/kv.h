#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ondrel::api {

// The hash id of a raw property key: for "file:" + H + "/" + rest with H not empty, H (up to
// the first "/"); nullopt for every other key (file:abc, file:/x, file:__index__).
std::optional<std::string> extractFileHashID(std::string_view key);

}  // namespace ondrel::api
