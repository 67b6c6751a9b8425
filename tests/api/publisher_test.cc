// The metadata event publisher as the API server assembles, starts and stops it.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/fixture.h"

namespace ondrel::testing {
namespace {

using namespace std::chrono_literals;

// Five properties of two files are stored before the server starts.
class PublisherAssemblyTest : public ApiTest {
 protected:
  void Customize(config::Config&) override {
    redis().Cli("MSET file:a/title A file:a/year 1 file:b/x 1 file:b/y 2 file:b/z 3");
    redis().Cli("SADD file:__index__ a b");
    redis().Cli("XADD meta:events '*' type set key file:old/x ts 1");
  }

  int64_t StreamLen() { return std::stoll("0" + redis().Cli("XLEN meta:events")); }

  bool WaitForLen(int64_t n) {
    auto until = std::chrono::steady_clock::now() + 60s;
    while (StreamLen() < n && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    return StreamLen() == n;
  }
};

TEST_F(PublisherAssemblyTest, EachStartBeginsWithAnEmptyStreamAndTheRepublishedProperties) {
  ASSERT_TRUE(WaitForLen(5));
  EXPECT_EQ(redis().Cli("XRANGE meta:events - + COUNT 1").find("file:old/x"), std::string::npos);

  // A second start of a server over the same data: the stream is cleared and filled again.
  ASSERT_TRUE(Restart().ok());
  ASSERT_TRUE(WaitForLen(5));

  Result<int64_t> n = server_->RepublishMetadata();
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 5);
  EXPECT_TRUE(WaitForLen(10));
}

// The first server over a storage client shares the key index's subscription; a later one over
// the same client has one of its own. Both copy changes into the stream.
TEST_F(PublisherAssemblyTest, ChangesAreCopiedWithTheSharedSubscriptionAndWithAnOwnOne) {
  auto streamHas = [&](const std::string& key) {
    auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      if (redis().Cli("XRANGE meta:events - +").find(key) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  ASSERT_TRUE(WaitForLen(5));
  redis().Cli("SET file:c/title C");
  EXPECT_TRUE(streamHas("file:c/title"));
  // The same notification reached the key index.
  auto until = std::chrono::steady_clock::now() + 30s;
  std::optional<std::vector<std::string>> keys;
  while (std::chrono::steady_clock::now() < until) {
    keys = store_->IndexedFileKeys("c");
    if (keys && !keys->empty()) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(keys.has_value());
  EXPECT_EQ(*keys, std::vector<std::string>{"file:c/title"});

  ASSERT_TRUE(Restart().ok());
  ASSERT_TRUE(WaitForLen(5));  // file:c is not in the index: not republished
  redis().Cli("SET file:d/title D");
  EXPECT_TRUE(streamHas("file:d/title"));
}

TEST_F(PublisherAssemblyTest, RepublishAfterStopIsRefused) {
  (void)server_->Stop();
  int64_t len = StreamLen();
  Result<int64_t> n = server_->RepublishMetadata();
  ASSERT_TRUE(n.failed());
  EXPECT_EQ(n.error().message(), "publisher not running");
  EXPECT_EQ(StreamLen(), len);
}

class PublisherWithoutStorageTest : public ApiTest {
  bool ConnectStorage() override { return false; }
};

TEST_F(PublisherWithoutStorageTest, NoPublisherWithoutStorage) {
  Result<int64_t> n = server_->RepublishMetadata();
  ASSERT_TRUE(n.failed());
  EXPECT_EQ(n.error().message(), "meta publisher not initialized");
}

}  // namespace
}  // namespace ondrel::testing
