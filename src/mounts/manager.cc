/*
 * Stores the mount definitions in one JSON file and reports the state of each. A change reads the
 * whole file, edits it and writes it back under the exclusive lock. Nothing is mounted here:
 * requests only record DesiredMounted and wake the poller, if one is set. Live status is not
 * stored but assembled on each call from the mount table, the error file and the poller. Waiting,
 * status gathering and notifying happen with the lock released.
 */
#include "mounts/manager.h"

#include <unistd.h>

#include <boost/json/value.hpp>
#include <cerrno>
#include <cmath>
#include <utility>

#include "base/fileutil.h"
#include "base/ident.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "config/config.h"
#include "json/read.h"
#include "json/writer.h"
#include "mounts/log_tag.h"
#include "mounts/poller.h"

namespace ondrel::mounts {
namespace {

namespace bj = boost::json;

// The least interval accepted. CreateMount replaces a smaller one with the default, while
// UpdateMount ignores it and keeps the stored value.
constexpr int64_t kMinPollingIntervalMs = 5000;
constexpr int64_t kDefaultPollingIntervalMs = 30000;
constexpr int64_t kDeleteWaitMs = 15000;

Error notFound() { return Error::NotFound("mount not found"); }

// The pointer leads into f.Mounts, so it holds only while f lives and its vector is not resized.
// Null when no entry has the id.
MountConfig* findByID(MountsFile& f, const std::string& id) {
  for (auto& m : f.Mounts) {
    if (m.ID == id) return &m;
  }
  return nullptr;
}

}  // namespace

// Trimming comes first, so leading blank lines do not count as the dropped line. "header\naccess
// denied\n" gives "access denied"; content of a single line gives "".
std::string errorTextOf(std::string_view content) {
  std::string_view t = text::TrimSpace(content);
  size_t nl = t.find('\n');
  if (nl == std::string_view::npos) return "";
  return std::string(t.substr(nl + 1));
}

Manager::Manager(const config::Config& config)
    : filesPath_(config.FilesPath),
      mountsDir_(config.MountsDir),
      mountsFile_(config.MountsFilePath()),
      errorDir_(config.MountsErrorDir()),
      rcAuth_(config.RcloneRCAuth),
      rcPort_(config.RcloneRCPort) {}

Result<std::unique_ptr<Manager>> Manager::NewManager(const config::Config& config) {
  // The constructor is private, which rules out std::make_unique.
  std::unique_ptr<Manager> m(new Manager(config));
  Error err = m->ensureDirs();
  if (err.failed()) return Error::Wrap("failed to create mount directories", err);
  // A kill during a save leaves the temporary file of the atomic replace; the file itself is
  // whole (old or new), and the leftover would only confuse whoever reads the directory.
  if (fileutil::RemoveStaleTemp(m->mountsFile_)) {
    LOGF("{} Removed stale temporary file {}", kLogTag, fileutil::TempPathOf(m->mountsFile_));
  }
  return m;
}

Error Manager::ensureDirs() const {
  Error err = fileutil::MkdirAll(mountsDir_, 0755);
  if (err.failed()) return err;
  return fileutil::MkdirAll(errorDir_, 0755);
}

Result<MountsFile> Manager::readConfig() const {
  auto data = fileutil::ReadFile(mountsFile_);
  if (data.failed()) {
    // Only a file that is really absent counts as an empty store. Any other read failure, like a
    // parse failure below, is returned, so that a change stops there instead of writing an empty
    // list over the existing definitions.
    if (::access(mountsFile_.c_str(), F_OK) != 0 && errno == ENOENT) return MountsFile{};
    return data.error();
  }
  auto v = json::ParseWhole(*data);
  if (v.failed()) return v.error();
  return DecodeMountsFile(*v);
}

Error Manager::writeConfig(const MountsFile& f) const {
  // Repeated before each write, so a directory removed since start-up is made again.
  Error err = ensureDirs();
  if (err.failed()) return err;
  // Replaced through a temporary file and a rename: a crash mid-write never leaves a truncated
  // file, and the agent never reads half of one.
  return fileutil::WriteFileAtomic(mountsFile_, EncodeMountsFile(f), 0644);
}

std::string Manager::errorFilePath(const std::string& id) const {
  return errorDir_ + "/" + id + ".error";
}

Result<std::string> Manager::ReadError(const std::string& id) const {
  const std::string p = errorFilePath(id);
  auto data = fileutil::ReadFile(p);
  if (data.failed()) {
    // No error file means no error text, which is a success with an empty string; other read
    // failures are passed on.
    if (::access(p.c_str(), F_OK) != 0 && errno == ENOENT) return std::string();
    return data.error();
  }
  return errorTextOf(*data);
}

// Combines the stored definition with what is true now. It takes no lock on mu_ and reads files,
// so callers run it on their own copy after releasing the lock. A failing read of the error file
// leaves Error unset and does not fail the status.
MountStatus Manager::assemble(const MountConfig& m, bool withPolling) const {
  MountStatus s;
  // Assigns the stored fields into the base part of the status and leaves the live fields to be
  // filled in below.
  static_cast<MountConfig&>(s) = m;
  s.Mounted = IsMounted(m.MountPath);
  auto err = ReadError(m.ID);
  if (err.ok()) s.Error = std::move(*err);
  s.LastChecked = NowMS();
  // Loaded once, so the null check and the call see the same pointer even if SetPoller runs in
  // between.
  Poller* p = poller_.load();
  if (withPolling && p != nullptr) {
    PollingStatus ps = p->GetPollingStatus(m.ID);
    s.PollingActive = ps.Active;
    s.LastPolledScan = ps.LastScan;
    s.Scanning = ps.Scanning;
    s.CurrentScanStartedAt = ps.CurrentScanStartedAt;
    s.LastScanDurationMs = ps.LastScanDurationMs;
    s.NextScanAt = ps.NextScanAt;
  }
  return s;
}

Result<std::vector<MountStatus>> Manager::listMounts(bool withPolling) {
  // The shared lock covers just the file read. The mount table and error files are read
  // afterwards, so they hold up no writer, and the list may be slightly older than the live state
  // beside it.
  Result<MountsFile> f = [this] {
    ReaderLock lk(mu_);
    return readConfig();
  }();
  if (f.failed()) return f.error();
  std::vector<MountStatus> out;
  out.reserve(f->Mounts.size());
  for (const auto& m : f->Mounts) out.push_back(assemble(m, withPolling));
  return out;
}

Result<std::vector<MountStatus>> Manager::ListMounts() { return listMounts(true); }

Result<std::vector<MountStatus>> Manager::listMountsWithoutPollingStatus() {
  return listMounts(false);
}

Result<std::optional<MountStatus>> Manager::GetMount(const std::string& id) {
  Result<MountsFile> f = [this] {
    ReaderLock lk(mu_);
    return readConfig();
  }();
  if (f.failed()) return f.error();
  MountConfig* m = findByID(*f, id);
  // An unknown id is a success holding an empty optional; a failed result means that the file
  // could not be read or decoded.
  if (m == nullptr) return std::optional<MountStatus>();
  return std::optional<MountStatus>(assemble(*m, true));
}

void Manager::notifyPoller() {
  if (Poller* p = poller_.load()) p->NotifyMountChanged();
}

// Validates the request, builds the entry, then checks for a conflict and saves under the lock.
// Each early return leaves the file unchanged, and the poller hears only of a mount that was
// saved.
Result<MountStatus> Manager::CreateMount(const CreateMountRequest& req) {
  if (req.Name.empty()) return Error::InvalidArgument("mount name is required");
  const std::string& t = req.Type;
  if (t != kMountTypeNFS && t != kMountTypeSMB && t != kMountTypeRclone) {
    return Error::InvalidArgument("valid mount type (nfs, smb, rclone) is required");
  }
  if (t == kMountTypeNFS && (req.NFSServer.empty() || req.NFSPath.empty())) {
    return Error::InvalidArgument("NFS server and path are required");
  }
  if (t == kMountTypeSMB && (req.SMBServer.empty() || req.SMBShare.empty())) {
    return Error::InvalidArgument("SMB server and share are required");
  }
  if (t == kMountTypeRclone && req.RcloneRemote.empty()) {
    return Error::InvalidArgument("rclone remote is required");
  }
  const std::string last = SanitizeName(req.Name);
  // A name with nothing left after sanitising would make the files directory itself the mount
  // point (and the target of the directory removal on delete).
  if (last.empty())
    return Error::InvalidArgument("mount name must contain a letter, a digit or an underscore");

  MountConfig m;
  m.ID = ident::NewUUID();
  m.MountPath = path::Join(filesPath_, last);
  m.Name = req.Name;
  m.Type = t;
  m.Options = req.Options;
  m.Enabled = req.Enabled.value_or(true);
  // An enabled mount is wanted mounted from the start; a disabled one waits for RequestMount.
  m.DesiredMounted = m.Enabled;
  // Without an explicit choice, polling is on for SMB and rclone and off for NFS.
  m.PollingEnabled = req.PollingEnabled.value_or(t != kMountTypeNFS);
  // A missing interval or 4999 gives 30000; 5000 is kept as it is.
  m.PollingIntervalMs = req.PollingIntervalMs && *req.PollingIntervalMs >= kMinPollingIntervalMs
                            ? *req.PollingIntervalMs
                            : kDefaultPollingIntervalMs;
  // Copies only the fields of the chosen type, so values sent for another type are dropped without
  // an error.
  if (t == kMountTypeNFS) {
    m.NFSServer = req.NFSServer;
    m.NFSPath = req.NFSPath;
  } else if (t == kMountTypeSMB) {
    m.SMBServer = req.SMBServer;
    m.SMBShare = req.SMBShare;
    m.SMBUsername = req.SMBUsername;
    m.SMBDomain = req.SMBDomain;
  } else {
    m.RcloneRemote = req.RcloneRemote;
    m.RclonePath = req.RclonePath;
  }
  // The external command runs before the lock is taken, so a slow rclone holds up no other
  // change; its failure is reported only after the checks that come before it.
  Error passwordErr;
  if (t == kMountTypeSMB && !req.SMBPassword.empty()) {
    auto ob = ObscurePassword(req.SMBPassword);
    if (ob.ok()) {
      m.SMBPasswordObscured = std::move(*ob);
    } else {
      passwordErr = Error::Wrap("failed to secure password", ob.error());
    }
  }
  {
    WriterLock lk(mu_);
    auto f = readConfig();
    if (f.failed()) return f.error();
    // Compares paths, not names, because different names can sanitise to the same directory. Check
    // and save share one lock, so two concurrent requests for one path cannot both pass.
    for (const auto& other : f->Mounts) {
      if (other.MountPath == m.MountPath) {
        return Error::Conflict("mount path " + m.MountPath + " already configured");
      }
    }
    if (passwordErr.failed()) return passwordErr;
    f->Mounts.push_back(m);
    Error err = writeConfig(*f);
    if (err.failed()) return err;
  }
  LOGF("{} Created mount config: {} ({}) -> {}", kLogTag, m.Name, m.Type, m.MountPath);
  notifyPoller();
  // Built from the new entry without calling assemble: the mount table and the poller are not
  // asked, and those live fields keep their defaults.
  MountStatus s;
  static_cast<MountConfig&>(s) = std::move(m);
  s.LastChecked = NowMS();
  return s;
}

// The shared read-modify-write step behind updates, mount requests and the start of a deletion.
// The callback runs with mu_ held exclusively, so it must not call a method that locks mu_. The
// result is a copy, because the entry itself dies with the decoded file.
Result<MountConfig> Manager::changeMount(const std::string& id,
                                         const std::function<void(MountConfig&)>& change) {
  WriterLock lk(mu_);
  auto f = readConfig();
  if (f.failed()) return f.error();
  MountConfig* m = findByID(*f, id);
  if (m == nullptr) return notFound();
  change(*m);
  MountConfig changed = *m;
  Error err = writeConfig(*f);
  if (err.failed()) return err;
  return changed;
}

Result<std::optional<MountStatus>> Manager::UpdateMount(const std::string& id,
                                                        const bj::object& fields) {
  // A value of the wrong type is skipped like an unknown key. The file is written and the poller
  // notified even when no field was taken.
  auto m = changeMount(id, [&](MountConfig& mc) {
    if (auto it = fields.find("pollingEnabled"); it != fields.end() && it->value().is_bool()) {
      mc.PollingEnabled = it->value().get_bool();
    }
    if (auto it = fields.find("pollingIntervalMs"); it != fields.end()) {
      const bj::value& v = it->value();
      std::optional<int64_t> n;
      if (v.is_int64()) {
        n = v.get_int64();
      } else if (v.is_double()) {
        // Cut toward zero; a value beyond int64 (also a uint64 one) sets nothing.
        double d = std::trunc(v.get_double());
        // 5000.9 is cut to 5000 and taken, 4999.9 to 4999 and ignored. The upper bound lies just
        // below the int64 maximum of about 9.223e18, so the cast is always defined; NaN fails both
        // comparisons.
        if (d >= static_cast<double>(kMinPollingIntervalMs) && d < 9.2e18) {
          n = static_cast<int64_t>(d);
        }
      }
      if (n && *n >= kMinPollingIntervalMs) mc.PollingIntervalMs = *n;
    }
  });
  if (m.failed()) return m.error();
  LOGF("{} Updated mount config: {}", kLogTag, m->Name);
  notifyPoller();
  // Reads the file again, so a mount deleted in the meantime comes back as an empty optional.
  return GetMount(id);
}

// Records the wish and returns; Ok means it was saved, not that the mount state has changed.
Error Manager::setDesired(const std::string& id, bool mounted, const char* what) {
  auto m = changeMount(id, [mounted](MountConfig& mc) { mc.DesiredMounted = mounted; });
  if (m.failed()) return m.error();
  LOGF("{} {} requested: {}", kLogTag, what, m->Name);
  notifyPoller();
  return Ok();
}

Error Manager::RequestMount(const std::string& id) { return setDesired(id, true, "Mount"); }

Error Manager::RequestUnmount(const std::string& id) { return setDesired(id, false, "Unmount"); }

// Works in three steps: record that the mount is unwanted, wait for it to go, then remove the
// entry and its leftovers. The lock is free during the wait, so other requests proceed.
Error Manager::DeleteMount(const std::string& id) {
  // Doubles as the existence check: an unknown id ends here with "mount not found". The returned
  // copy supplies the path and name after the entry is erased.
  auto found = changeMount(id, [](MountConfig& mc) { mc.DesiredMounted = false; });
  if (found.failed()) return found.error();
  const MountConfig& gone = *found;
  // The agent unmounts it meanwhile; the deletion goes on whether it did in time or not.
  (void)WaitForUnmount(gone.MountPath, kDeleteWaitMs);
  {
    WriterLock lk(mu_);
    // Read afresh, because other changes may have been saved during the wait and an older copy
    // would undo them. If the entry is already gone, nothing is erased and the deletion still
    // succeeds.
    auto f = readConfig();
    if (f.failed()) return f.error();
    std::erase_if(f->Mounts, [&](const MountConfig& m) { return m.ID == id; });
    Error err = writeConfig(*f);
    if (err.failed()) return err;
  }
  ::unlink(errorFilePath(id).c_str());
  // rmdir only: it removes nothing but an empty directory that is no longer a mount point.
  ::rmdir(gone.MountPath.c_str());
  LOGF("{} Deleted mount: {}", kLogTag, gone.Name);
  return Ok();
}

}  // namespace ondrel::mounts
