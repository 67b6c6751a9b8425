#pragma once

// One service process for all the tests of a suite: fresh state and files directories, the
// shared Redis, a free port. A failed start is kept, so that each test's SetUp reports it
// instead of the whole suite aborting.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "support/process.h"
#include "support/temp_dir.h"

namespace ondrel::testing {

class SuiteService {
 public:
  // Directories "ondrel-<name>-state" and "ondrel-<name>-files"; TZ=UTC.
  explicit SuiteService(const std::string& name);
  // SIGTERM, then up to 20 s for the exit.
  ~SuiteService();
  SuiteService(const SuiteService&) = delete;
  SuiteService& operator=(const SuiteService&) = delete;

  Process* proc() const { return proc_.get(); }  // null when the start failed
  int port() const { return port_; }
  const std::string& startError() const { return startError_; }
  TempDir& state() { return state_; }
  TempDir& files() { return files_; }

 private:
  TempDir state_, files_;
  std::unique_ptr<Process> proc_;
  int port_ = 0;
  std::string startError_;
};

// The fixture of a suite whose tests share one SuiteService, named `Name` (a string of static
// storage). Each test fails at once when the service did not start, and after it when the
// service is no longer running. A fixture with more to set up hides SetUpTestSuite and calls
// this one first.
template <const char* Name>
class SharedServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    svc_ = new SuiteService(Name);
    proc_ = svc_->proc();
    port_ = svc_->port();
    startError_ = svc_->startError();
    state_ = &svc_->state();
    files_ = &svc_->files();
  }
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
    proc_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(proc_, nullptr) << startError_; }
  void TearDown() override {
    if (!proc_) return;
    ASSERT_FALSE(proc_->Wait(std::chrono::milliseconds(0)).has_value()) << "service exited:\n"
                                                                        << proc_->Stderr();
  }

  static inline SuiteService* svc_ = nullptr;
  static inline Process* proc_ = nullptr;
  static inline std::string startError_;
  static inline int port_ = 0;
  static inline TempDir* state_ = nullptr;
  static inline TempDir* files_ = nullptr;
};

}  // namespace ondrel::testing
