#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace ondrel::mounts {

// Runs argv[0], found through the search path, with the arguments argv[1..], directly (no
// shell). `input` is written to its standard input, which is then closed; standard error is
// discarded. Returns its standard output once it exits with status 0. Errors:
// `exec: "<name>": executable file not found in $PATH` (or the start error), "exit status N",
// "signal: <name>", and "timed out after <limit>" when it runs longer than `limit` (it is then
// killed). The texts never carry the input, so secrets may pass through it.
Result<std::string> RunCommand(const std::vector<std::string>& argv, std::string_view input,
                               std::chrono::milliseconds limit);

}  // namespace ondrel::mounts
