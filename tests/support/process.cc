/*
 * Runs programs for the tests: a child process with a chosen environment and captured standard
 * error, the service started that way, and plain shell commands. A reader thread copies the
 * child's standard error from a pipe into a buffer under a mutex, which Stderr and WaitForLog read
 * while the child runs. Wait reaps the child once and keeps its status, so that the destructor
 * knows whether there is still something to kill. The start helpers build on this by waiting for
 * the service's ready line, and by trying another port when that fails.
 */
#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "support/openapi.h"
#include "support/redis_server.h"

namespace ondrel::testing {

std::string OndrelBinary() { return std::string(ONDREL_BINARY_DIR) + "/ondrel"; }

Process::Process(std::vector<std::string> argv, std::map<std::string, std::string> env) {
  // The service binary (built, packaged, or behind a wrapper such as prlimit): its answers are
  // checked against the API description.
  for (const auto& a : argv) {
    if (std::filesystem::path(a).filename() != "ondrel") continue;
    auto port = env.find("ONDREL_HTTP_PORT");
    AddServicePort(port == env.end() ? 9000 : std::atoi(port->second.c_str()));
  }
  // A value given by the caller wins, and a variable the test process does not have stays unset.
  for (const char* keep : {"PATH", "HOME", "TZ", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(keep); v && !env.count(keep)) env[keep] = v;
  }
  int pipefd[2];
  // Close-on-exec keeps both ends out of other children; the copy that dup2 makes as standard
  // error stays open across the exec.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // The strings and pointer arrays are built before the fork: in a child of a process with
  // threads, allocating memory could deadlock.
  std::vector<std::string> envs;
  for (auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  // Pointers are taken only once envs is complete, since its growth would move the strings.
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(pipefd[1], STDERR_FILENO);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, STDIN_FILENO);
    ::dup2(devnull, STDOUT_FILENO);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  ::close(pipefd[1]);
  pid_ = pid;
  errFd_ = pipefd[0];
  reader_ = std::thread([this] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(errFd_, buf, sizeof buf);
      if (n <= 0) break;
      MutexLock lk(mu_);
      err_.append(buf, static_cast<size_t>(n));
    }
  });
}

Process::~Process() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
  if (reader_.joinable()) reader_.join();
  ::close(errFd_);
}

void Process::Signal(int sig) { ::kill(pid_, sig); }

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // SIGKILL gives 128 + 9 = 137; 127 can also mean that the exec failed.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      // The reader stops at end of file, so after this join Stderr() holds all that was written.
      if (reader_.joinable()) reader_.join();
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string Process::Stderr() const {
  MutexLock lk(mu_);
  return err_;
}

bool Process::WaitForLog(const std::string& needle, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Stderr().find(needle) != std::string::npos) return true;
    siginfo_t info{};
    // WNOWAIT leaves the exited child unreaped, so that Wait can still collect its status; si_pid
    // stays 0 while the child runs.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid_) {
      return Stderr().find(needle) != std::string::npos;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::unique_ptr<Process> StartOndrel(std::map<std::string, std::string> env, bool waitReady) {
  auto p = std::make_unique<Process>(std::vector<std::string>{OndrelBinary()}, std::move(env));
  if (waitReady &&
      !p->WaitForLog("[ondrel] Ready and serving requests", std::chrono::seconds(40))) {
    throw std::runtime_error("ondrel did not become ready; stderr:\n" + p->Stderr());
  }
  return p;
}

std::unique_ptr<Process> StartOndrelOnFreePort(std::map<std::string, std::string> env, int* port) {
  for (int attempt = 1;; attempt++) {
    *port = FreePort();
    env["ONDREL_HTTP_PORT"] = std::to_string(*port);
    try {
      return StartOndrel(env);
    } catch (const std::exception&) {
      if (attempt == 3) throw;
    }
  }
}

std::string RunCommand(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) {
    if (status) *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = ::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

}  // namespace ondrel::testing
