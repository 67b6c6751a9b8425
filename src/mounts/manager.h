#pragma once

// The mounts module owns the mount definitions (mounts.json, kept by Manager, which the mount
// agent reads and acts on), the live state read from the system's mount table and the error
// files, the calls to rclone, and the polling of mounted paths (mounts::Poller).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "base/wait.h"
#include "mounts/mount_table.h"
#include "mounts/rclone.h"
#include "mounts/sanitize.h"
#include "mounts/types.h"

namespace boost::json {
class object;
}
namespace ondrel::config {
struct Config;
}

namespace ondrel::mounts {

class Poller;

// The mount configuration store over mounts.json. Every change holds the exclusive lock from
// reading the file to writing it; listings hold the shared lock while they read it.
class Manager {
 public:
  // Creates the mounts directory and its errors directory; "failed to create mount
  // directories: <cause>" when that fails.
  static Result<std::unique_ptr<Manager>> NewManager(const config::Config& config);

  // Every stored mount in file order, with live state and (with a poller) polling status.
  Result<std::vector<MountStatus>> ListMounts();
  // nullopt (and no error) when no mount has that id.
  Result<std::optional<MountStatus>> GetMount(const std::string& id);
  // Validation errors (invalid argument): "mount name is required", "valid mount type (nfs, smb,
  // rclone) is required", "NFS server and path are required", "SMB server and share are required",
  // "rclone remote is required", "mount name must contain a letter, a digit or an underscore",
  // "mount path <path> already configured" (a conflict), "failed to secure password: <cause>".
  Result<MountStatus> CreateMount(const CreateMountRequest& req);
  // Applies "pollingEnabled" (a boolean) and "pollingIntervalMs" (a number, cut toward zero,
  // taken when at least 5000); every other key is ignored. "mount not found" (not found) for an
  // unknown id.
  Result<std::optional<MountStatus>> UpdateMount(const std::string& id,
                                                 const boost::json::object& fields);
  // Set desiredMounted; "mount not found" (not found) for an unknown id.
  Error RequestMount(const std::string& id);
  Error RequestUnmount(const std::string& id);
  // Checks every 500 ms until the path is no longer a mount point (true) or the timeout has
  // passed (false). A timeout of zero or less answers false at once, and so does Close. Blocks
  // the caller.
  bool WaitForUnmount(const std::string& mountPath, int64_t timeoutMs);
  // Asks the agent to unmount, waits up to 15 s for it (blocking the caller, without the lock),
  // then removes the entry, the error file and the empty mount directory.
  Error DeleteMount(const std::string& id);
  // The path (one trailing slash ignored) is a mount point in /proc/mounts now.
  bool IsMounted(const std::string& path) const;
  // The mount's error text ("" without an error file).
  Result<std::string> ReadError(const std::string& id) const;
  // Remotes known to the rclone remote-control server; an empty list when it cannot be reached.
  // Blocks the caller for one call per remote.
  Result<std::vector<RcloneRemote>> ListRcloneRemotes();

  // Ends every wait for the agent at once and for good (WaitForUnmount answers false), so that
  // requests waiting in it finish within the shut-down grace period.
  void Close() { closing_.request_stop(); }

  // The poller whose status listings show and which is told about changes; may be null.
  void SetPoller(Poller* p) { poller_.store(p); }

  // The listing without polling status (used by the poller).
  Result<std::vector<MountStatus>> listMountsWithoutPollingStatus();

  // Where IsMounted reads the mount table (tests only).
  void SetMountTableForTest(std::string path) { mountTable_ = std::move(path); }

 private:
  explicit Manager(const config::Config& config);
  Error ensureDirs() const;
  Result<MountsFile> readConfig() const REQUIRES_SHARED(mu_);
  Error writeConfig(const MountsFile& f) const REQUIRES(mu_);
  Result<std::vector<MountStatus>> listMounts(bool withPolling);
  MountStatus assemble(const MountConfig& m, bool withPolling) const;
  // Under the exclusive lock: reads the file, applies `change` to the mount with that id and
  // writes the file; the changed mount, or "mount not found" (nothing written).
  Result<MountConfig> changeMount(const std::string& id,
                                  const std::function<void(MountConfig&)>& change);
  Error setDesired(const std::string& id, bool mounted, const char* what);
  void notifyPoller();
  std::string errorFilePath(const std::string& id) const;
  // One remote-control call: the answer body, or an error.
  Result<std::string> rcCall(std::string_view path, std::string_view body) const;
  std::string getRcloneRemoteType(const std::string& name) const;

  const std::string filesPath_;
  const std::string mountsDir_;
  const std::string mountsFile_;
  const std::string errorDir_;
  const std::string rcAuth_;  // user:password of the remote-control server
  const int64_t rcPort_;
  std::string mountTable_ = "/proc/mounts";
  mutable SharedMutex mu_;
  std::atomic<Poller*> poller_{nullptr};
  std::stop_source closing_;
};

// The error text of an error file's content: trimmed, the first line dropped.
std::string errorTextOf(std::string_view content);

}  // namespace ondrel::mounts
