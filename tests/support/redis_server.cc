#include "support/redis_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <thread>

#include "support/temp_dir.h"

namespace ondrel::testing {

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

bool WaitForPort(int port, int ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(fd);
    if (rc == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

RedisServer& RedisServer::Get() {
  static RedisServer* server = new RedisServer();  // stopped by the atexit hook below
  return *server;
}

namespace {

bool canBind(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A port below the kernel's ephemeral range (32768 and up), so that no FreePort() of a test
// running in parallel can take it while the server is stopped for a restart. The port is also
// reserved by an abstract local socket named for it, bound as long as this process lives:
// another test process could otherwise pick it while this one's server is stopped for a
// restart, and the two would then share one server. The returned descriptor holds it.
int redisPort(int* holdFd) {
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> pick(20000, 32000);
  for (;;) {
    int port = pick(rng);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string name = "ondrel-test-redis-port-" + std::to_string(port);
    std::memcpy(a.sun_path + 1, name.data(), name.size());  // sun_path[0] = 0: abstract
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 && canBind(port)) {
      *holdFd = fd;
      return port;
    }
    ::close(fd);
  }
}

}  // namespace

RedisServer::RedisServer() {
  dir_ = MakeTempDir("ondrel-redis");
  // Two test processes may pick the same port at once; the loser's server cannot bind.
  for (int attempt = 0;; attempt++) {
    if (portFd_ >= 0) ::close(portFd_);
    port_ = redisPort(&portFd_);
    try {
      Start();
      break;
    } catch (const std::exception&) {
      Stop();
      if (attempt == 4) throw;
    }
  }
  static RedisServer* self = this;
  std::atexit([] { self->Stop(); });
}

RedisServer::~RedisServer() { Stop(); }

void RedisServer::Start() {
  if (pid_ > 0) return;
  std::string port = std::to_string(port_);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    // Dies with the test process, even when that one aborts or is killed.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, STDOUT_FILENO);
    ::execlp("redis-server", "redis-server", "--port", port.c_str(), "--bind", "127.0.0.1",
             "--save", "", "--appendonly", "no", "--notify-keyspace-events", "KA", "--dir",
             dir_.c_str(), "--loglevel", "warning", "--daemonize", "no",
             static_cast<char*>(nullptr));
    std::perror("exec redis-server");
    ::_exit(127);
  }
  pid_ = pid;
  // Accepting is not yet answering while it loads; wait for PING, and give up at once when the
  // server has exited (its port was taken).
  for (int i = 0; i < 400; i++) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("redis-server exited at start");
    }
    // A server of another process on the same port answers too: only this one's process id counts.
    if (Cli("INFO server").find("process_id:" + std::to_string(pid_) + "\r") != std::string::npos) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  throw std::runtime_error("redis-server does not answer PING");
}

void RedisServer::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string RedisServer::Cli(const std::string& args) const {
  std::string cmd = "redis-cli -p " + std::to_string(port_) + " " + args + " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {};
  std::string out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace ondrel::testing
