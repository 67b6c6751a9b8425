#pragma once

// A Dispatcher over a real Redis, with helpers that read file:events back in stream order.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "redis/pool.h"
#include "storage/client.h"
#include "support/redis_server.h"
#include "watcher/dispatcher.h"

namespace ondrel::watcher::testing {

// One stream entry: its id and fields.
struct Entry {
  std::string id;
  std::map<std::string, std::string> f;
  std::string operator[](const std::string& k) const {
    auto it = f.find(k);
    return it == f.end() ? "<none>" : it->second;
  }
};

class DispatcherTest : public ondrel::testing::RedisTest {
 protected:
  void SetUp() override {
    RedisTest::SetUp();
    redis::Options o;
    o.addr = redis().address();
    raw_ = std::make_unique<redis::Pool>(o);
    ASSERT_TRUE(client_.Connect(redis().url()).ok());
    dispatcher_ = std::make_unique<Dispatcher>(Capacity());
    dispatcher_->SetStorageClient(&client_);
  }
  void TearDown() override { dispatcher_.reset(); }
  virtual size_t Capacity() { return Dispatcher::kDefaultCapacity; }

  // Every entry of file:events, oldest first, after the queue has been written.
  std::vector<Entry> Stream() {
    dispatcher_->Flush();
    auto r = raw_->Do({"XRANGE", "file:events", "-", "+"}, redis::After(std::chrono::seconds(10)));
    EXPECT_TRUE(r.ok());
    std::vector<Entry> out;
    if (!r.ok()) return out;
    for (const auto& e : r->elements) {
      Entry en;
      en.id = e.elements[0].str;
      const auto& fv = e.elements[1].elements;
      for (size_t i = 0; i + 1 < fv.size(); i += 2) en.f[fv[i].str] = fv[i + 1].str;
      out.push_back(std::move(en));
    }
    return out;
  }
  // "type path" of every entry, oldest first.
  std::vector<std::string> Events() {
    std::vector<std::string> out;
    for (const auto& e : Stream()) out.push_back(e["type"] + " " + e["path"]);
    return out;
  }
  redis::Reply Raw(const std::vector<std::string>& argv) {
    auto r = raw_->Do(argv, redis::After(std::chrono::seconds(10)));
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? std::move(r.value()) : redis::Reply{};
  }

  storage::Client client_;
  std::unique_ptr<redis::Pool> raw_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

}  // namespace ondrel::watcher::testing
