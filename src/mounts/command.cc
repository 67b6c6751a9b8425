/*
 * Runs one child process with its input on a socket and its output on a pipe, under a single
 * deadline. RunCommand spawns the child, closes its own copies of the child's ends, then feeds
 * input and collects output in one poll loop until the output ends or the time is up. The wait
 * status that reap collects then decides between returning the output and an error.
 */
#include "mounts/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/fileutil.h"
#include "base/timefmt.h"

extern char** environ;

namespace ondrel::mounts {
namespace {

using Clock = std::chrono::steady_clock;

using fileutil::FD;

// Cuts to whole milliseconds and stops at 0, so 0.4 ms left counts as expired. A negative result
// would make poll wait without limit.
int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Waits for the child until the deadline; kills it then. Returns the wait status.
int reap(pid_t pid, Clock::time_point deadline, bool& timedOut) {
  int status = 0;
  while (true) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return 0;
    if (Clock::now() >= deadline) {
      timedOut = true;
      ::kill(pid, SIGKILL);
      // Blocks, since SIGKILL cannot be ignored, and collects the child so that no zombie stays
      // behind.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

Result<std::string> RunCommand(const std::vector<std::string>& argv, std::string_view input,
                               std::chrono::milliseconds limit) {
  if (argv.empty()) return Error::InvalidArgument("exec: no command");
  const auto deadline = Clock::now() + limit;
  // Standard input is a socket so that writing to a child that has already ended gives EPIPE
  // (MSG_NOSIGNAL) instead of a SIGPIPE for the whole process.
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    return fileutil::OSError("socketpair", "", errno);
  }
  FD inParent{sv[0]}, inChild{sv[1]};
  int pf[2];
  if (::pipe2(pf, O_CLOEXEC) != 0) return fileutil::OSError("pipe", "", errno);
  FD outParent{pf[0]}, outChild{pf[1]};

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The copies made by dup2 lose close-on-exec, while the original descriptors keep it and vanish
  // at exec.
  posix_spawn_file_actions_adddup2(&fa, inChild.fd, 0);
  posix_spawn_file_actions_adddup2(&fa, outChild.fd, 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, and so does a blocked one; the child starts with
  // SIGPIPE at its default and an empty mask.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0].c_str(), &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    if (rc == ENOENT) {
      return Error::Unavailable("exec: \"" + argv[0] + "\": executable file not found in $PATH");
    }
    return Error::Unavailable("exec: \"" + argv[0] + "\": " + fileutil::ErrnoText(rc));
  }
  // The pipe reports end of file only when no write end is open, so the parent must drop its own
  // copy or the loop would run until the deadline.
  inChild.reset();
  outChild.reset();

  std::string out;
  size_t written = 0;
  if (input.empty()) inParent.reset();
  ::fcntl(inParent.fd, F_SETFL, O_NONBLOCK);
  bool timedOut = false;
  // Both directions share one loop: a child that fills the output pipe before it has read all its
  // input would otherwise block against a parent still writing.
  while (outParent.fd >= 0) {
    pollfd fds[2];
    int n = 0;
    fds[n++] = {outParent.fd, POLLIN, 0};
    if (inParent.fd >= 0) fds[n++] = {inParent.fd, POLLOUT, 0};
    int ms = msLeft(deadline);
    if (ms == 0) {
      timedOut = true;
      break;
    }
    int pr = ::poll(fds, static_cast<nfds_t>(n), ms);
    if (pr < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Errors and hang-ups set revents too; the send then fails and closes the input, while reading
    // the output goes on.
    if (n > 1 && fds[1].revents != 0) {
      ssize_t w = ::send(inParent.fd, input.data() + written, input.size() - written,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
      // A partial send resumes at the offset: with 4096 of 10000 bytes taken, the next one offers
      // the remaining 5904.
      if (w > 0) written += static_cast<size_t>(w);
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) {
        inParent.reset();
      }
    }
    if (fds[0].revents != 0) {
      char buf[8192];
      ssize_t r = ::read(outParent.fd, buf, sizeof buf);
      if (r > 0) {
        out.append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        outParent.reset();
      }
    }
  }
  inParent.reset();
  outParent.reset();
  if (timedOut) ::kill(pid, SIGKILL);
  // A child may close its output and run on, so it gets the rest of the time here, and reap can
  // still set timedOut. After a timeout above, the deadline is already now.
  int status = reap(pid, timedOut ? Clock::now() : deadline, timedOut);
  if (timedOut) {
    return Error::DeadlineExceeded("timed out after " + timefmt::Duration(limit));
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return out;
    return Error("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    // Null for a number without a description, which is then printed itself; "Killed" becomes
    // "signal: killed".
    const char* name = ::sigdescr_np(WTERMSIG(status));
    std::string text = name ? name : std::to_string(WTERMSIG(status));
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return Error("signal: " + text);
  }
  return Error("exit status unknown");
}

}  // namespace ondrel::mounts
