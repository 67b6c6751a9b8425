#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"

namespace ondrel::watcher {

// Length of the hashed window: the middle mebibyte of larger files, else the whole file.
inline constexpr int64_t kMidHashWindow = 1 << 20;

// The partial-content hash of a file ("b" + base-32 of a version-1 content identifier with the
// codes 0x1000, over SHA-256 of the size as 8 big-endian bytes followed by the window). Links
// are followed. Only regular files are opened: anything else (directory, pipe, socket, device)
// gives an error without being opened, so a named pipe never blocks the caller.
Result<std::string> ComputeMidHash256(const std::string& path);

// The hash of an open file whose size a status query found to be `size`. Content that ends
// early (the file shrank since) counts as zero bytes. `path` is for error texts.
Result<std::string> hashOpenFile(int fd, int64_t size, const std::string& path);

// Hashes computed by ComputeMidHash256 in this process, failed ones included, and their time
// (metrics).
struct MidHashStats {
  uint64_t files = 0;
  double seconds = 0;
};
MidHashStats GetMidHashStats();

}  // namespace ondrel::watcher
