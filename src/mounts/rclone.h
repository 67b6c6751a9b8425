#pragma once

// The rclone helpers: obscuring a password through the rclone binary. (The calls to the
// rclone remote-control server are Manager's, in rclone.cc.)

#include <chrono>
#include <string>

#include "base/result.h"

namespace ondrel::mounts {

// Time limit of each external command (rclone obscure, curl) and of each remote-control call.
inline constexpr std::chrono::milliseconds kCommandLimit{10000};

// The password in rclone's obscured form (through `rclone obscure -`, the password on standard
// input). "failed to obscure password: <cause>" on failure.
Result<std::string> ObscurePassword(const std::string& password);

}  // namespace ondrel::mounts
