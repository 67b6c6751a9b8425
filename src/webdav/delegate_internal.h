#pragma once

// What the delegate's files (delegate.cc: the methods and locks; properties.cc: PROPPATCH and
// the dead properties) share.

#include <string>
#include <string_view>

#include "base/error.h"

namespace ondrel::webdav::internal {

inline constexpr std::string_view kDAV = "DAV:";
inline constexpr std::string_view kXMLHead = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

// The error a refused request reports to the delegate's error function.
inline Error failure(std::string_view what) { return Error(std::string(what)); }

}  // namespace ondrel::webdav::internal
