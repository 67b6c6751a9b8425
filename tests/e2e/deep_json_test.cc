// JSON nested to the reader's depth limit, after the service has served a while: coroutine
// stacks are reused by then, and the deepest values take most of a stack.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "json/depth.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/redis_server.h"
#include "support/temp_dir.h"

namespace ondrel::testing {
namespace {

using namespace std::chrono_literals;

std::string Nested(int depth, int kind) {
  std::string open = kind == 0 ? "[" : "{\"a\":";
  std::string close = kind == 0 ? "]" : "}";
  std::string s;
  if (kind == 2) s = "{\"value\":";
  for (int i = 0; i < depth - (kind == 2 ? 1 : 0); ++i) s += kind == 2 ? "[" : open;
  if (kind == 1) s += "1";
  for (int i = 0; i < depth - (kind == 2 ? 1 : 0); ++i) s += kind == 2 ? "]" : close;
  if (kind == 2) s += "}";
  return s;
}

const std::vector<std::pair<std::string, std::string>> kJsonEndpoints = {
    {"PUT", "/meta/deep"},
    {"PATCH", "/meta/deep"},
    {"PUT", "/meta/deep/key"},
    {"POST", "/meta/deep/_add/tags"},
    {"POST", "/api/metadata/search"},
    {"POST", "/api/metadata/batch"},
    {"PUT", "/api/metadata/deep"},
    {"PUT", "/api/metadata/deep/property"},
    {"PUT", "/api/kv/value"},
    {"POST", "/file/cid"},
    {"POST", "/api/watchers"},
    {"PUT", "/api/watchers/nosuch"},
    {"POST", "/api/mounts"},
    {"PUT", "/api/mounts/nosuch"},
    {"PATCH", "/api/mounts/nosuch"},
    {"POST", "/api/metadata/clear"},
};

class DeepJsonTest : public RedisTest {
 protected:
  TempDir state_{"ondrel-state"};
  TempDir files_{"ondrel-files"};
};

TEST_F(DeepJsonTest, DeepValuesOnEveryJsonEndpointAfterLoad) {
  int port = 0;
  auto p = StartOndrelOnFreePort({{"REDIS_PORT", std::to_string(redis().port())},
                                  {"ONDREL_PATH", state_.path()},
                                  {"FILES_PATH", files_.path()},
                                  {"TZ", "UTC"}},
                                 &port);

  // Mixed load: deep bodies (within and past the limit) among plain requests, on many
  // connections, so that coroutine stacks are taken back and handed out again.
  std::atomic<int> failures{0}, sent{0};
  auto until = std::chrono::steady_clock::now() + 10s;
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
        HttpResponse r;
        try {
          switch ((i + t) % 4) {
            case 0:
              r = HttpDo(port, "PUT", "/meta/load" + std::to_string(t),
                         Nested(json::kMaxDepth - 500 * (i % 3), i % 2));
              break;
            case 1:
              r = HttpDo(port, "PUT", "/meta/load/key", Nested(json::kMaxDepth + 1, 2));
              break;
            case 2:
              r = HttpDo(port, "GET", "/health");
              break;
            default:
              r = HttpDo(port, "PUT", "/webdav/load" + std::to_string(t) + ".txt", "abc");
          }
        } catch (const std::exception&) {
          r.status = 0;
        }
        ++sent;
        if (r.status == 0 || r.status >= 500) ++failures;
        if (failures.load() > 20) return;  // the service is gone: no use going on
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(failures.load(), 0) << "of " << sent.load() << " requests\n" << p->Stderr();

  for (int depth : {json::kMaxDepth, json::kMaxDepth + 1}) {
    for (const auto& [method, path] : kJsonEndpoints) {
      for (int kind = 0; kind < 3; ++kind) {
        SCOPED_TRACE(method + " " + path + " depth " + std::to_string(depth) + " kind " +
                     std::to_string(kind));
        HttpResponse r;
        try {
          r = HttpDo(port, method, path, Nested(depth, kind));
        } catch (const std::exception& e) {
          FAIL() << e.what() << "\n" << p->Stderr();
        }
        EXPECT_GT(r.status, 0);
        EXPECT_LT(r.status, 500) << r.body;
      }
    }
  }
  // A deep value where any value is taken: stored as sent.
  std::string atLimit = Nested(json::kMaxDepth, 2);
  EXPECT_EQ(HttpDo(port, "PUT", "/meta/deep/key", atLimit).status, 200);
  EXPECT_EQ(HttpDo(port, "GET", "/health").status, 200);
  std::string err = p->Stderr();
  EXPECT_EQ(err.find("AddressSanitizer"), std::string::npos) << err;
  EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
}

}  // namespace
}  // namespace ondrel::testing
