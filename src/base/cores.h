#pragma once

namespace ondrel {

// The cores this process may run on: its affinity mask (so `taskset` counts), else every
// online core; at least 1.
int UsableCores();

// The service's I/O threads: one for every two usable cores, at least two and at most eight.
// Each owns one Redis connection, so this is also the number of connections the storage client
// reserves for the I/O threads' loops; the other cores stay free for Redis and its neighbours.
int IoThreads();

}  // namespace ondrel
