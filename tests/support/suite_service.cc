/*
 * Starts a service for a suite and stops it when the object goes, keeping a startup error as text.
 */
#include "support/suite_service.h"

#include <csignal>
#include <exception>

#include "support/redis_server.h"

namespace ondrel::testing {

SuiteService::SuiteService(const std::string& name)
    : state_("ondrel-" + name + "-state"), files_("ondrel-" + name + "-files") {
  try {
    proc_ = StartOndrelOnFreePort({{"REDIS_PORT", std::to_string(RedisServer::Get().port())},
                                   {"ONDREL_PATH", state_.path()},
                                   {"FILES_PATH", files_.path()},
                                   {"TZ", "UTC"}},
                                  &port_);
  } catch (const std::exception& e) {
    startError_ = e.what();
  }
}

SuiteService::~SuiteService() {
  if (!proc_) return;
  // A child that outlasts the wait is killed by the destructor of proc_, which runs before those
  // of the directories.
  proc_->Signal(SIGTERM);
  (void)proc_->Wait(std::chrono::seconds(20));
}

}  // namespace ondrel::testing
