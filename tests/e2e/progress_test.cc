// File bodies through the running binary outlast its 30 s answer and request limits when they
// keep moving: curl at a fixed rate downloads from and uploads to WebDAV for longer than that.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <system_error>

#include "support/process.h"
#include "support/redis_server.h"
#include "support/temp_dir.h"

namespace ondrel::testing {
namespace {

using namespace std::chrono_literals;

// Runs curl with `args` and returns "<what -w printed> rc=<exit status>".
std::string Curl(const std::string& args) {
  int status = -1;
  std::string out = RunCommand("curl -s -o /dev/null " + args, &status);
  return out + " rc=" + std::to_string(status);
}

TEST(ProgressProcessTest, SteadyTransfersOutlastTheThirtySecondLimits) {
  auto& redis = RedisServer::Get();
  if (!redis.Running()) redis.Start();
  TempDir state("ondrel-progress-state"), files("ondrel-progress-files"), src("ondrel-progress");
  std::ofstream(files / "big.bin").close();
  std::filesystem::resize_file(files / "big.bin", 512u << 20);  // sparse
  const size_t upSize = 40u << 20;
  {
    std::ofstream up(src / "up.bin", std::ios::binary);
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < upSize / block.size(); ++i) {
      for (size_t j = 0; j < block.size(); j += 4096) block[j] = static_cast<char>(i + j / 4096);
      up.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  std::unique_ptr<Process> proc;
  int port = 0;
  try {
    proc = StartOndrelOnFreePort({{"REDIS_PORT", std::to_string(redis.port())},
                                  {"ONDREL_PATH", state.path()},
                                  {"FILES_PATH", files.path()},
                                  {"TZ", "UTC"}},
                                 &port);
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/webdav/";
  // About 38 s each: a client cut off at 30 s ends with curl's 18 (partial transfer) instead.
  auto get = std::async(std::launch::async, [&] {
    return Curl("--limit-rate 2M --max-time 38 -w '%{http_code}' " + base + "big.bin");
  });
  auto put = std::async(std::launch::async, [&] {
    return Curl("--limit-rate 1M --max-time 90 -w '%{http_code}' -T " + src / "up.bin" + " " +
                base + "up.bin");
  });
  EXPECT_EQ(get.get(), "200 rc=28");  // still receiving when curl's own limit ended it
  EXPECT_EQ(put.get(), "201 rc=0");
  std::error_code ec;
  EXPECT_EQ(std::filesystem::file_size(files / "up.bin", ec), upSize) << ec.message();
  proc->Signal(SIGTERM);
  (void)proc->Wait(20s);
}

}  // namespace
}  // namespace ondrel::testing
