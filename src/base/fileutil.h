#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace ondrel::fileutil {

// "op path: reason", the reason lower-cased from strerror(errnum).
Error OSError(std::string_view op, std::string_view path, int errnum);
// "no such file or directory" etc. for an errno value.
std::string ErrnoText(int errnum);

Result<std::string> ReadFile(const std::string& path);
// Writes `data` to a temporary file in the same directory, flushes it to disk and renames it
// over `path`; `mode` applies to the new file.
Error WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode = 0644);
// mkdir -p: success when the directory exists.
Error MkdirAll(const std::string& path, unsigned mode = 0755);

}  // namespace ondrel::fileutil
