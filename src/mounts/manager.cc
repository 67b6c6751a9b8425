#include "mounts/manager.h"

#include <unistd.h>

#include <boost/json/value.hpp>
#include <cerrno>
#include <cmath>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/fileutil.h"
#include "base/ident.h"
#include "base/log.h"
#include "base/path.h"
#include "base/stop.h"
#include "base/text.h"
#include "config/config.h"
#include "json/read.h"
#include "json/writer.h"
#include "mounts/command.h"
#include "mounts/poller.h"

namespace ondrel::mounts {
namespace {

namespace bj = boost::json;

constexpr int64_t kMinPollingIntervalMs = 5000;
constexpr int64_t kDefaultPollingIntervalMs = 30000;
constexpr int64_t kDeleteWaitMs = 15000;
constexpr auto kUnmountCheckEvery = std::chrono::milliseconds(500);
constexpr size_t kMaxNameBytes = 64;

const Error& notFound() {
  static const Error e = Error::NotFound("mount not found");
  return e;
}

MountConfig* findByID(MountsFile& f, const std::string& id) {
  for (auto& m : f.Mounts) {
    if (m.ID == id) return &m;
  }
  return nullptr;
}

// A text in double quotes as curl's configuration reader takes it back.
std::string curlQuote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default: out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string SanitizeName(std::string_view name) {
  std::string lower = text::ToLower(name);
  std::string out;
  out.reserve(lower.size());
  bool lastHyphen = false;
  for (size_t i = 0; i < lower.size();) {
    size_t len = 1;
    (void)text::DecodeRune(lower, i, len);
    char c = lower[i];
    bool keep = len == 1 && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                             c == '-');
    char emit = keep ? c : '-';
    i += len;
    if (emit == '-') {
      if (lastHyphen) continue;
      lastHyphen = true;
    } else {
      lastHyphen = false;
    }
    out.push_back(emit);
  }
  size_t b = 0, e = out.size();
  while (b < e && out[b] == '-') ++b;
  while (e > b && out[e - 1] == '-') --e;
  out = out.substr(b, e - b);
  if (out.size() > kMaxNameBytes) out.resize(kMaxNameBytes);
  return out;
}

Result<std::string> ObscurePassword(const std::string& password) {
  // The password goes to `rclone obscure -` on standard input, never into an argument that any
  // local user could read. That reader takes one line, so a line break cannot pass through it.
  if (password.find_first_of("\r\n") != std::string::npos) {
    return Error("failed to obscure password: password holds a line break");
  }
  auto out = RunCommand({"rclone", "obscure", "-"}, password + "\n", kCommandLimit);
  if (out.failed()) return Error::Wrap("failed to obscure password", out.error());
  return std::string(text::TrimSpace(*out));
}

bool mountTableContains(std::string_view table, std::string_view p) {
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  size_t pos = 0;
  while (pos <= table.size()) {
    size_t nl = table.find('\n', pos);
    if (nl == std::string_view::npos) nl = table.size();
    std::string_view line = table.substr(pos, nl - pos);
    pos = nl + 1;
    // The second white-space separated field.
    auto isSpace = [](char c) {
      return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
    };
    size_t i = 0;
    while (i < line.size() && isSpace(line[i])) ++i;
    while (i < line.size() && !isSpace(line[i])) ++i;
    while (i < line.size() && isSpace(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !isSpace(line[i])) ++i;
    if (start == i) continue;
    std::string_view point = line.substr(start, i - start);
    if (!point.empty() && point.back() == '/') point.remove_suffix(1);
    if (point == p) return true;
  }
  return false;
}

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
  std::unique_ptr<Manager> m(new Manager(config));
  Error err = m->ensureDirs();
  if (err.failed()) return Error::Wrap("failed to create mount directories", err);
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
    if (::access(mountsFile_.c_str(), F_OK) != 0 && errno == ENOENT) return MountsFile{};
    return data.error();
  }
  auto v = json::ParseWhole(*data);
  if (v.failed()) return v.error();
  return DecodeMountsFile(*v);
}

Error Manager::writeConfig(const MountsFile& f) const {
  Error err = ensureDirs();
  if (err.failed()) return err;
  // Replaced through a temporary file and a rename: a crash mid-write never leaves a truncated
  // file, and the agent never reads half of one.
  return fileutil::WriteFileAtomic(mountsFile_, EncodeMountsFile(f), 0644);
}

bool Manager::IsMounted(const std::string& p) const {
  auto table = fileutil::ReadFile(mountTable_);
  if (table.failed()) return false;
  return mountTableContains(*table, p);
}

std::string Manager::errorFilePath(const std::string& id) const {
  return errorDir_ + "/" + id + ".error";
}

Result<std::string> Manager::ReadError(const std::string& id) const {
  const std::string p = errorFilePath(id);
  auto data = fileutil::ReadFile(p);
  if (data.failed()) {
    if (::access(p.c_str(), F_OK) != 0 && errno == ENOENT) return std::string();
    return data.error();
  }
  return errorTextOf(*data);
}

MountStatus Manager::assemble(const MountConfig& m, bool withPolling) const {
  MountStatus s;
  static_cast<MountConfig&>(s) = m;
  s.Mounted = IsMounted(m.MountPath);
  auto err = ReadError(m.ID);
  if (err.ok()) s.Error = std::move(*err);
  s.LastChecked = NowMS();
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
  Result<MountsFile> f = [this] {
    std::shared_lock lk(mu_);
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
    std::shared_lock lk(mu_);
    return readConfig();
  }();
  if (f.failed()) return f.error();
  MountConfig* m = findByID(*f, id);
  if (m == nullptr) return std::optional<MountStatus>();
  return std::optional<MountStatus>(assemble(*m, true));
}

void Manager::notifyPoller() {
  if (Poller* p = poller_.load()) p->NotifyMountChanged();
}

Result<MountStatus> Manager::CreateMount(const CreateMountRequest& req) {
  if (req.Name.empty()) return Error("mount name is required");
  const std::string& t = req.Type;
  if (t != kMountTypeNFS && t != kMountTypeSMB && t != kMountTypeRclone) {
    return Error("valid mount type (nfs, smb, rclone) is required");
  }
  if (t == kMountTypeNFS && (req.NFSServer.empty() || req.NFSPath.empty())) {
    return Error("NFS server and path are required");
  }
  if (t == kMountTypeSMB && (req.SMBServer.empty() || req.SMBShare.empty())) {
    return Error("SMB server and share are required");
  }
  if (t == kMountTypeRclone && req.RcloneRemote.empty()) {
    return Error("rclone remote is required");
  }
  const std::string last = SanitizeName(req.Name);
  // A name with nothing left after sanitising would make the files directory itself the mount
  // point (and the target of the directory removal on delete).
  if (last.empty()) return Error("mount name must contain a letter, a digit or an underscore");

  MountConfig m;
  m.ID = ident::NewUUID();
  m.MountPath = path::Join(filesPath_, last);
  m.Name = req.Name;
  m.Type = t;
  m.Options = req.Options;
  m.Enabled = req.Enabled.value_or(true);
  m.DesiredMounted = m.Enabled;
  m.PollingEnabled = req.PollingEnabled.value_or(t != kMountTypeNFS);
  m.PollingIntervalMs = req.PollingIntervalMs && *req.PollingIntervalMs >= kMinPollingIntervalMs
                            ? *req.PollingIntervalMs
                            : kDefaultPollingIntervalMs;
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
    std::unique_lock lk(mu_);
    auto f = readConfig();
    if (f.failed()) return f.error();
    for (const auto& other : f->Mounts) {
      if (other.MountPath == m.MountPath) {
        return Error("mount path " + m.MountPath + " already configured");
      }
    }
    if (passwordErr.failed()) return passwordErr;
    f->Mounts.push_back(m);
    Error err = writeConfig(*f);
    if (err.failed()) return err;
  }
  LOGF("[Mounts] Created mount config: {} ({}) -> {}", m.Name, m.Type, m.MountPath);
  notifyPoller();
  MountStatus s;
  static_cast<MountConfig&>(s) = std::move(m);
  s.LastChecked = NowMS();
  return s;
}

Result<MountConfig> Manager::changeMount(const std::string& id,
                                         const std::function<void(MountConfig&)>& change) {
  std::unique_lock lk(mu_);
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
        if (d >= static_cast<double>(kMinPollingIntervalMs) && d < 9.2e18) {
          n = static_cast<int64_t>(d);
        }
      }
      if (n && *n >= kMinPollingIntervalMs) mc.PollingIntervalMs = *n;
    }
  });
  if (m.failed()) return m.error();
  LOGF("[Mounts] Updated mount config: {}", m->Name);
  notifyPoller();
  return GetMount(id);
}

Error Manager::setDesired(const std::string& id, bool mounted, const char* what) {
  auto m = changeMount(id, [mounted](MountConfig& mc) { mc.DesiredMounted = mounted; });
  if (m.failed()) return m.error();
  LOGF("[Mounts] {} requested: {}", what, m->Name);
  notifyPoller();
  return Ok();
}

Error Manager::RequestMount(const std::string& id) { return setDesired(id, true, "Mount"); }

Error Manager::RequestUnmount(const std::string& id) { return setDesired(id, false, "Unmount"); }

bool Manager::WaitForUnmount(const std::string& mountPath, int64_t timeoutMs) {
  if (timeoutMs <= 0) return false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (closing_.stop_requested()) return false;
    if (!IsMounted(mountPath)) return true;
    if (!SleepFor(closing_.get_token(), kUnmountCheckEvery)) return false;
  }
  return false;
}

Error Manager::DeleteMount(const std::string& id) {
  auto found = changeMount(id, [](MountConfig& mc) { mc.DesiredMounted = false; });
  if (found.failed()) return found.error();
  const MountConfig& gone = *found;
  // The agent unmounts it meanwhile; the deletion goes on whether it did in time or not.
  (void)WaitForUnmount(gone.MountPath, kDeleteWaitMs);
  {
    std::unique_lock lk(mu_);
    auto f = readConfig();
    if (f.failed()) return f.error();
    std::erase_if(f->Mounts, [&](const MountConfig& m) { return m.ID == id; });
    Error err = writeConfig(*f);
    if (err.failed()) return err;
  }
  ::unlink(errorFilePath(id).c_str());
  // rmdir only: it removes nothing but an empty directory that is no longer a mount point.
  ::rmdir(gone.MountPath.c_str());
  LOGF("[Mounts] Deleted mount: {}", gone.Name);
  return Ok();
}

Result<std::string> Manager::rcCall(std::string_view urlPath, std::string_view body) const {
  // The credential, the URL and the body go to curl as a configuration on standard input, so
  // the password never appears among any process's arguments.
  std::string cfg;
  cfg += "user = " + curlQuote(rcAuth_) + "\n";
  cfg += "url = " + curlQuote(fmt::format("http://127.0.0.1:{}{}", rcPort_, urlPath)) + "\n";
  cfg += "data-raw = " + curlQuote(body) + "\n";
  const std::string limit = std::to_string(kCommandLimit.count() / 1000);
  return RunCommand({"curl", "-s", "-X", "POST", "-H", "Content-Type: application/json",
                     "--max-time", limit, "-K", "-"},
                    cfg, kCommandLimit + std::chrono::seconds(5));
}

std::string Manager::getRcloneRemoteType(const std::string& name) const {
  json::Writer body;
  body.BeginObject().Field("name", name).EndObject();
  auto out = rcCall("/config/get", body.str());
  if (out.failed()) return "unknown";
  auto v = json::ParseWhole(*out);
  if (v.failed() || !v->is_object()) return "unknown";
  const bj::value* t = json::FindKey(v->get_object(), "type");
  if (t == nullptr || !t->is_string()) return "unknown";
  return json::ToString(t->get_string());
}

Result<std::vector<RcloneRemote>> Manager::ListRcloneRemotes() {
  std::vector<RcloneRemote> out;
  // The remote-control server refuses an empty body, so the call sends an empty object.
  auto res = rcCall("/config/listremotes", "{}");
  if (res.failed()) {
    LOGF("[Mounts] Failed to list rclone remotes: {}", res.error().message());
    return out;
  }
  auto v = json::ParseWhole(*res);
  if (v.failed() || !v->is_object()) return out;
  const bj::value* list = json::FindKey(v->get_object(), "remotes");
  if (list == nullptr || list->is_null()) return out;
  if (!list->is_array()) return out;
  std::vector<std::string> names;
  for (const auto& item : list->get_array()) {
    if (!item.is_string()) return out;
    names.push_back(json::ToString(item.get_string()));
  }
  for (auto& n : names) {
    if (!n.empty() && n.back() == ':') n.pop_back();
    out.push_back({n, getRcloneRemoteType(n)});
  }
  return out;
}

}  // namespace ondrel::mounts
