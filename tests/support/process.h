#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace ondrel::testing {

// Path of the built service binary.
std::string OndrelBinary();

// A child process with a given environment whose standard error is captured.
class Process {
 public:
  // Starts `argv` with exactly `env` (plus PATH, HOME and TZ of the test process when not given).
  Process(std::vector<std::string> argv, std::map<std::string, std::string> env);
  ~Process();  // kills (SIGKILL) and reaps the child if still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int pid() const { return pid_; }
  void Signal(int sig);
  // Waits for exit; the exit status (128+signal when killed), nullopt on timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // Everything captured from standard error so far.
  std::string Stderr() const;
  // Waits until standard error contains `needle`; false on timeout or exit.
  bool WaitForLog(const std::string& needle, std::chrono::milliseconds timeout) const;

 private:
  int pid_ = -1;
  int errFd_ = -1;
  std::optional<int> status_;
  mutable Mutex mu_;
  std::string err_ GUARDED_BY(mu_);
  std::thread reader_;
};

// Starts the service with the given environment; waits for "Ready and serving requests".
// Typical environment: REDIS_PORT, ONDREL_HTTP_PORT, ONDREL_PATH, FILES_PATH.
std::unique_ptr<Process> StartOndrel(std::map<std::string, std::string> env, bool waitReady = true);

// StartOndrel on a free port of its own, set in `*port` (ONDREL_HTTP_PORT). A port that a
// parallel test takes before the service binds it makes the service exit at start: another port
// is tried, three in all. Throws the last attempt's error.
std::unique_ptr<Process> StartOndrelOnFreePort(std::map<std::string, std::string> env, int* port);

// The standard output of the shell command `cmd`; its exit status in `*status` when given (-1
// when it did not exit normally).
std::string RunCommand(const std::string& cmd, int* status = nullptr);

}  // namespace ondrel::testing
