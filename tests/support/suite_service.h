#pragma once

// One service process for all the tests of a suite: fresh state and files directories, the
// shared Redis, a free port. A failed start is kept, so that each test's SetUp reports it
// instead of the whole suite aborting.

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

}  // namespace ondrel::testing
