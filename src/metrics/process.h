#pragma once

#include <chrono>
#include <string>

#include "metrics/exposition.h"

namespace ondrel::metrics {

struct ProcessInfo {
  std::string version;                          // ondrel_build_info's version label
  std::chrono::steady_clock::time_point start;  // when the process started
};

// The process's figures: ondrel_build_info, ondrel_uptime_seconds, process_start_time_seconds,
// process_cpu_seconds_total, process_resident_memory_bytes, process_virtual_memory_bytes,
// process_open_fds, process_max_fds, process_threads. Reads /proc/self (a figure that cannot be
// read is left out).
void CollectProcess(Exposition& e, const ProcessInfo& info);

}  // namespace ondrel::metrics
