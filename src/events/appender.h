#pragma once

// The appends to the stream: one XADD per entry, sent as one pipeline per batch.

#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ondrel::redis {
class Pool;
}

namespace ondrel::events::detail {

// The append of one entry to the stream.
std::vector<std::string> XAddCommand(std::string_view type, std::string_view key, int64_t ts);

// How a batch of appends went.
struct AppendOutcome {
  bool cancelled = false;    // the stop token ended the batch before its replies came
  Error failed;              // the whole batch failed (transport); nothing is known appended
  size_t refused = 0;        // entries Redis answered with an error reply
  std::string firstRefusal;  // the text of the first of them
};

// Sends the appends as one pipeline, within the append timeout, cancelled by `st`.
AppendOutcome AppendEntries(redis::Pool& client, const std::vector<std::vector<std::string>>& cmds,
                            std::stop_token st);

}  // namespace ondrel::events::detail
