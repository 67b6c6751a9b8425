/*
 * Walks the key space by cursor and hands each page's owned keys to a callback. The loop holds one
 * scan reply at a time: it filters that reply's keys by the id set, sends their reads together
 * with the following scan, passes on the keys that held strings, then continues with the scan
 * reply already received. Nothing is sent until forEachKey runs, and each run starts again from
 * cursor 0.
 */
#include "events/republish_source.h"

#include <chrono>
#include <unordered_set>
#include <utility>

#include "redis/pool.h"
#include "redis/scan.h"

namespace ondrel::events {
namespace {

using namespace std::chrono_literals;

// Time limit of one page of the pass.
constexpr auto kReadTimeout = 30s;

std::vector<std::string> scanCommand(const std::string& cursor) {
  return {"SCAN", cursor, "MATCH", "file:*", "COUNT", "1000"};
}

}  // namespace

RepublishSource KeySpaceSource(std::shared_ptr<redis::Pool> client,
                               std::vector<std::string> hashIds) {
  // Built before hashIds is moved away below. Copies of the std::function share this one set, and
  // an id listed twice counts once.
  auto ids =
      std::make_shared<const std::unordered_set<std::string>>(hashIds.begin(), hashIds.end());
  RepublishSource src;
  src.hashIds = std::move(hashIds);
  src.forEachKey = [client = std::move(client),
                    ids](const std::function<bool(std::vector<std::string>&)>& page) -> Error {
    // How many ids of the index own `key`: every "/" after "file:" ends a candidate id.
    auto owners = [&ids](const std::string& key) {
      int n = 0;
      // 5 is the length of "file:". In "file:a/b/c" the slashes at 6 and 8 yield "a" and "a/b", so
      // n is 2 when both are ids.
      for (size_t p = 5; p < key.size(); ++p) {
        if (key[p] == '/' && ids->count(key.substr(5, p - 5))) ++n;
      }
      return n;
    };
    auto first = client->Call(scanCommand("0"), redis::After(kReadTimeout));
    if (!first.ok()) return Error::Wrap("scan failed", first.error());
    redis::Reply scan = std::move(*first);
    std::string cursor;
    std::vector<redis::Reply> keys;
    std::vector<std::string> out;
    while (true) {
      if (!redis::ParseScanReply(scan, cursor, keys)) {
        return Error::Unavailable("scan failed: unexpected reply");
      }
      std::vector<std::string> mget{"MGET"};
      std::vector<int> times;
      for (auto& k : keys) {
        if (!k.IsString() || k.str.rfind("file:", 0) != 0) continue;
        if (int n = owners(k.str)) {
          mget.push_back(std::move(k.str));
          times.push_back(n);
        }
      }
      bool more = cursor != "0";
      bool read = mget.size() > 1;
      // The page's values and the next page in one round trip.
      std::vector<std::vector<std::string>> cmds;
      if (read) cmds.push_back(std::move(mget));
      if (more) cmds.push_back(scanCommand(cursor));
      if (cmds.empty()) return Ok();
      auto replies = client->Pipeline(cmds, redis::After(kReadTimeout));
      if (!replies.ok()) return Error::Wrap(read ? "mget failed" : "scan failed", replies.error());
      if (read) {
        auto& values = (*replies)[0];
        if (values.IsError()) return Error::Wrap("mget failed", Error(values.str));
        out.clear();
        const auto& names = cmds[0];
        for (size_t i = 0; i < values.elements.size() && i + 1 < names.size(); ++i) {
          if (!values.elements[i].IsString()) continue;  // gone, or not a string key
          // names[0] is "MGET", so value i and times[i] belong to names[i + 1].
          for (int t = 0; t < times[i]; ++t) out.push_back(names[i + 1]);
        }
        if (!out.empty() && !page(out)) return Ok();
      }
      if (!more) return Ok();
      // The scan was queued last, so its reply is at the back whether or not an MGET preceded it.
      scan = std::move(replies->back());
      if (scan.IsError()) return Error::Wrap("scan failed", Error(scan.str));
    }
  };
  return src;
}

}  // namespace ondrel::events
