#pragma once

// The bounds of the WebDAV state that clients can grow: locks and dead properties live in
// memory, so each is capped where no ordinary client ever comes near.

#include <cstddef>

namespace ondrel::webdav {

struct Limits {
  // The serialized content of one lock's owner element; a longer one is refused with 413.
  size_t maxOwnerBytes = 4 * 1024;
  // Live locks in all; a LOCK past it is refused with 503 until locks are released or expire.
  size_t maxLocks = 200'000;
  // The owner and root texts of all live locks together; past it, LOCK answers 503 as well.
  size_t maxLockBytes = 32 * 1024 * 1024;
  // The dead properties of one resource (names, namespaces and serialized values, plus
  // kPropertyOverhead for each); an update past it fails with 507.
  size_t maxResourcePropBytes = 64 * 1024;
  // The dead properties of all resources, their names included; an update past it fails with
  // 507.
  size_t maxPropBytes = 64 * 1024 * 1024;
};

// What one stored property counts beyond its texts, so that many empty ones are not free.
inline constexpr size_t kPropertyOverhead = 64;

}  // namespace ondrel::webdav
