#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "redis/pool.h"
#include "storage/client.h"
#include "support/redis_server.h"

namespace ondrel::storage::testing {

// A connected Client plus a raw connection for arranging and inspecting the key space.
class StorageTest : public ondrel::testing::RedisTest {
 protected:
  void SetUp() override {
    RedisTest::SetUp();
    redis::Options o;
    o.addr = redis().address();
    raw_ = std::make_unique<redis::Pool>(o);
    ASSERT_TRUE(client_.Connect(redis().url()).ok());
  }

  // Runs one command on the raw connection; a failure fails the test.
  redis::Reply Raw(const std::vector<std::string>& argv) {
    auto r = raw_->Do(argv, redis::After(std::chrono::seconds(10)));
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? std::move(r.value()) : redis::Reply{};
  }

  // SET of `n` keys made by `key(i)`, each with value `value(i)`, sent in large pipelines.
  template <class KeyFn, class ValueFn>
  void Populate(int n, KeyFn key, ValueFn value) {
    std::vector<std::vector<std::string>> cmds;
    for (int i = 0; i < n; i++) {
      cmds.push_back({"SET", key(i), value(i)});
      if (cmds.size() == 5000 || i == n - 1) {
        auto r = raw_->Pipeline(cmds, redis::After(std::chrono::seconds(30)));
        ASSERT_TRUE(r.ok()) << r.error().message();
        cmds.clear();
      }
    }
  }

  bool Exists(const std::string& key) { return Raw({"EXISTS", key}).integer == 1; }
  bool Indexed(const std::string& id) {
    return Raw({"SISMEMBER", "file:__index__", id}).integer == 1;
  }

  Client client_;
  std::unique_ptr<redis::Pool> raw_;
};

}  // namespace ondrel::storage::testing
