/*
 * Builds the stream's XADD commands and sends a batch of them as one pipeline, sorting the outcome
 * into cancelled, failed as a whole, or answered with some entries refused.
 */
#include "events/appender.h"

#include <chrono>

#include "events/meta_publisher.h"
#include "redis/pool.h"

namespace ondrel::events::detail {
namespace {

// Time limit of one pipelined batch of appends.
constexpr auto kAppendTimeout = std::chrono::seconds(5);

}  // namespace

std::vector<std::string> XAddCommand(std::string_view type, std::string_view key, int64_t ts) {
  return {"XADD", kStream,           "*", "type", std::string(type), "key", std::string(key),
          "ts",   std::to_string(ts)};
}

AppendOutcome AppendEntries(redis::Pool& client, const std::vector<std::vector<std::string>>& cmds,
                            std::stop_token st) {
  AppendOutcome out;
  if (cmds.empty()) return out;
  auto replies = client.Pipeline(cmds, redis::After(kAppendTimeout), st);
  if (!replies.ok()) {
    // Once a stop is requested, a failed pipeline counts as cancelled whatever its error was, so
    // sendXAdds neither logs nor counts it as an append failure.
    if (st.stop_requested()) {
      out.cancelled = true;
    } else {
      out.failed = replies.error();
    }
    return out;
  }
  for (const auto& r : *replies) {
    if (!r.IsError()) continue;
    if (out.refused++ == 0) out.firstRefusal = r.str;
  }
  return out;
}

}  // namespace ondrel::events::detail
