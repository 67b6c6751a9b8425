#pragma once

// What the files of the storage client share (the log tag also with its file key index): its
// bounds, its log tag, its error texts, and the small helpers that build commands and hold
// locks.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "base/wait.h"
#include "redis/reply.h"

namespace ondrel::storage::internal {

using Argv = std::vector<std::string>;

inline constexpr std::string_view kLogTag = "[Storage]";

inline constexpr int kPoolSize = 10;
inline constexpr char kScanCount[] = "1000";
inline constexpr size_t kFindMaxKeys = 20000;
inline constexpr size_t kMGetBatch = 500;
// MGETs sent in one pipeline by the batched reads: a round trip carries 4000 keys.
inline constexpr size_t kMGetsPerRound = 8;
inline constexpr char kIndexScanCount[] = "5000";
inline constexpr auto kCloseLockWait = std::chrono::seconds(5);
inline constexpr auto kIndexSyncWait = std::chrono::seconds(2);
// The keys of one MGET or DEL of a file's keys: a SCAN page. The file key index keeps the values
// of records of at most one page.
inline constexpr size_t kKeysPerCommand = 1000;

inline Error NotConnected() { return Error::Unavailable("not connected"); }
// A reply of a shape the command never gives.
inline Error Unexpected(const char* what) {
  return Error::Internal(std::string("unexpected reply to ") + what);
}

// Calls `page` with `keys` in pages of the size of a SCAN page (one MGET or DEL each) until
// `page` returns false; not at all for no keys. `keys` is left as it was (a record read
// compares it with the index afterwards), unless `page` changes it.
template <class Page>
void ForPages(std::vector<std::string>& keys, Page&& page) {
  if (keys.size() <= kKeysPerCommand) {
    if (!keys.empty()) (void)page(keys);
    return;
  }
  std::vector<std::string> chunk;
  for (size_t at = 0; at < keys.size(); at += kKeysPerCommand) {
    const auto from = keys.begin() + static_cast<std::ptrdiff_t>(at);
    chunk.assign(from,
                 from + static_cast<std::ptrdiff_t>(std::min(kKeysPerCommand, keys.size() - at)));
    if (!page(chunk)) break;
  }
}

// Fills `argv` with `cmd` followed by keys[first, last), reusing its storage.
const Argv& KeysCommand(Argv& argv, const char* cmd, const std::vector<std::string>& keys,
                        size_t first = 0, size_t last = SIZE_MAX);

// A pipeline fails as a whole with its transport error, else with its first error reply.
Error PipelineError(const Result<std::vector<redis::Reply>>& r);

// `key` without `prefix` at its beginning.
std::string StripPrefix(std::string key, const std::string& prefix);

// The records' locks: the stripe of the record of `hashId` among kRecordStripes.
inline constexpr size_t kRecordStripes = 64;
size_t StripeIndex(std::string_view hashId);

// Holds every stripe exclusively, taken in index order, each by `deadline`; `all()` is false when
// one could not be had by then (the others are held all the same).
class AllStripes {
 public:
  AllStripes(std::span<SharedMutex> stripes, SteadyTime deadline);
  ~AllStripes();
  AllStripes(const AllStripes&) = delete;
  AllStripes& operator=(const AllStripes&) = delete;
  bool all() const { return held_.size() == stripes_.size(); }

 private:
  std::span<SharedMutex> stripes_;
  std::vector<SharedMutex*> held_;
};

}  // namespace ondrel::storage::internal
