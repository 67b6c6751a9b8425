#pragma once

namespace ondrel {

// The cores this process may run on: its affinity mask (so `taskset` counts), else every
// online core; at least 1.
int UsableCores();

}  // namespace ondrel
