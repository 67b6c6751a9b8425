#pragma once

// What a republish reads, and the source that reads it from the whole key space over the raw
// handle.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace ondrel::redis {
class Pool;
}

namespace ondrel::events {

// What a republish reads: the hash ids of the index, and a pass that hands over, page by page,
// the property keys ("file:" + hash id + "/" + property) that reading each of those ids' maps
// would return; a key that belongs to several of the ids (ids "a" and "a/b" both own
// "file:a/b/c") comes once per id. The pass stops when `page` returns false; its error is the
// read that failed.
struct RepublishSource {
  std::vector<std::string> hashIds;
  std::function<Error(const std::function<bool(std::vector<std::string>& keys)>& page)> forEachKey;
};
using Source = std::function<Result<RepublishSource>()>;

// The republish source over the raw handle: one SCAN of "file:*" over the whole key space, each
// page's candidate keys read with one MGET pipelined with the next SCAN (keys whose value is
// not a string are skipped, as the per-id reading skips them). Errors: "scan failed: %w",
// "scan failed: unexpected reply", "mget failed: %w" (transport failures keep their codes; an
// unexpected reply is unavailable).
RepublishSource KeySpaceSource(std::shared_ptr<redis::Pool> client,
                               std::vector<std::string> hashIds);

}  // namespace ondrel::events
