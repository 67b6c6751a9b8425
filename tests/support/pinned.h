#pragma once

// Pinning the calling process to some of its cores, as `taskset -c` does, for tests that check
// what is sized from the usable cores. Pin only inside a child process (a death-test statement
// in the "threadsafe" style, which re-runs the test in a fresh process), never in the test
// process itself.

#include <sched.h>

namespace ondrel::testing {

// The cores of the calling process's affinity mask.
inline int AffinityCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return CPU_COUNT(&set);
}

// Keeps the first `n` cores of the affinity mask and drops the others; false when the mask has
// fewer or the change fails.
inline bool PinToFirstCores(int n) {
  cpu_set_t set, keep;
  CPU_ZERO(&set);
  CPU_ZERO(&keep);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return false;
  int kept = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && kept < n; cpu++) {
    if (!CPU_ISSET(cpu, &set)) continue;
    CPU_SET(cpu, &keep);
    kept++;
  }
  return kept == n && ::sched_setaffinity(0, sizeof keep, &keep) == 0;
}

}  // namespace ondrel::testing
