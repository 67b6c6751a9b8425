#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace ondrel::glob {

// Whole-name glob match ("*", "?", "\\c", "[...]" with "^" negation). A malformed pattern
// gives the error "syntax error in pattern", validated before matching.
Result<bool> Match(std::string_view pattern, std::string_view name);

// Lists `dir` and returns "<dir>/<name>" of every entry matching `pattern`, in byte order.
// A missing or unreadable dir gives no matches and no error.
Result<std::vector<std::string>> Glob(std::string_view dir, std::string_view pattern);

}  // namespace ondrel::glob
