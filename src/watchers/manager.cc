#include "watchers/manager.h"

#include <sys/stat.h>

#include <boost/json.hpp>
#include <exception>
#include <utility>

#include "base/fileutil.h"
#include "base/ident.h"
#include "base/log.h"
#include "base/path.h"
#include "json/read.h"
#include "json/writer.h"
#include "watchers/log_tag.h"

namespace ondrel::watchers {
namespace {

namespace bj = boost::json;

Result<std::vector<WatcherConfig>> parseWatchersFile(std::string_view text) {
  auto v = json::ParseWhole(text);
  if (v.failed()) return v.error();
  std::vector<WatcherConfig> out;
  if (v->is_null()) return out;
  if (!v->is_object())
    return Error::InvalidArgument("cannot read a watchers file from a non-object value");
  const auto& obj = v->get_object();
  int64_t version = 0;
  if (Error e = json::ReadInt(obj, "version", version); e.failed()) return e;
  const bj::value* list = json::FindKey(obj, "watchers");
  if (list == nullptr || list->is_null()) return out;
  if (!list->is_array())
    return Error::InvalidArgument("invalid value for \"watchers\": want array");
  for (const auto& item : list->get_array()) {
    WatcherConfig c;
    if (item.is_null()) {
      out.push_back(c);
      continue;
    }
    if (!item.is_object())
      return Error::InvalidArgument("invalid value in \"watchers\": want object");
    const auto& o = item.get_object();
    for (Error e :
         {json::ReadString(o, "id", c.ID), json::ReadString(o, "path", c.Path),
          json::ReadInt(o, "intervalMs", c.IntervalMs), json::ReadBool(o, "enabled", c.Enabled),
          json::ReadInt(o, "createdAt", c.CreatedAt)}) {
      if (e.failed()) return e;
    }
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

// Writes into an object the caller has already opened and leaves it open, so that more fields can
// follow the five.
void writeConfigFields(json::Writer& j, const WatcherConfig& c) {
  j.Field("id", c.ID)
      .Field("path", c.Path)
      .Field("intervalMs", c.IntervalMs)
      .Field("enabled", c.Enabled)
      .Field("createdAt", c.CreatedAt);
}

void WriteJSON(json::Writer& j, const WatcherConfig& c) {
  j.BeginObject();
  writeConfigFields(j, c);
  j.EndObject();
}

Manager::Manager(const config::Config& config)
    : config_(config), watchersFile_(config.WatchersFilePath()) {
  notifier_ = std::jthread([this](std::stop_token st) { runNotifications(st); });
}

Manager::~Manager() { Stop(); }

Error Manager::Start() { return Ok(); }

void Manager::Stop() {
  notifier_.request_stop();
  ncv_.notify_all();
  // A callback that stops its own store cannot wait for itself.
  if (notifier_.joinable() && notifier_.get_id() != std::this_thread::get_id()) notifier_.join();
}

Result<std::unique_ptr<Manager>> Manager::NewManager(const config::Config& config) {
  std::unique_ptr<Manager> m(new Manager(config));
  if (Error e = fileutil::MkdirAll(path::Dir(m->watchersFile_), 0755); e.failed()) {
    return Error::Wrap("failed to create watchers directory", e);
  }
  // A kill during a save leaves the temporary file of the atomic replace; watchers.json itself
  // is whole (old or new).
  if (fileutil::RemoveStaleTemp(m->watchersFile_)) {
    LOGF("{} Removed stale temporary file {}", kLogTag, fileutil::TempPathOf(m->watchersFile_));
  }
  if (Error e = m->loadOrCreateDefault(); e.failed()) return e;
  return m;
}

Error Manager::loadOrCreateDefault() {
  struct stat st;
  if (::stat(watchersFile_.c_str(), &st) == 0) return load();
  LOGF("{} No existing config, creating default watcher for {}", kLogTag,
       config_.DefaultWatchPath());
  return createDefaultWatcher();
}

Error Manager::load() {
  WriterLock lk(mu_);
  auto text = fileutil::ReadFile(watchersFile_);
  if (text.failed()) return Error::Wrap("failed to read watchers file", text.error());
  auto list = parseWatchersFile(*text);
  if (list.failed()) return Error::Wrap("failed to parse watchers file", list.error());
  std::map<std::string, WatcherConfig> m;
  for (auto& c : *list) m[c.ID] = std::move(c);  // a later entry of one id wins
  watchers_ = std::move(m);
  LOGF("{} Loaded {} watchers from file", kLogTag, watchers_.size());
  return Ok();
}

Result<std::string> Manager::newID() {
  try {
    return ident::NewUUID().substr(0, 8);
  } catch (const std::exception& e) {
    return Error(std::string("failed to generate watcher id: ") + e.what());
  }
}

Error Manager::createDefaultWatcher() {
  WriterLock lk(mu_);
  const std::string dir = config_.DefaultWatchPath();
  if (Error e = fileutil::MkdirAll(dir, 0755); e.failed()) {
    LOGF("{} Warning: failed to create default watch folder {}: {}", kLogTag, dir, e.message());
  } else {
    LOGF("{} Created default watch folder: {}", kLogTag, dir);
  }
  auto id = newID();
  if (id.failed()) return id.error();
  watchers_[*id] = WatcherConfig{*id, dir, kDefaultIntervalMs, true, NowMS()};
  LOGF("{} Created default watcher: {} -> {}", kLogTag, *id, dir);
  return saveUnsafe();
}

Error Manager::saveUnsafe() {
  auto j = json::Writer::Indented();
  j.BeginObject().Field("version", 1).Key("watchers").BeginArray();
  for (const auto& [_, c] : watchers_) WriteJSON(j, c);
  j.EndArray().EndObject();
  if (Error e = fileutil::WriteFileAtomic(watchersFile_, j.str(), 0644); e.failed()) {
    // Internal whatever the cause: callers tell "not found" apart by the code.
    return Error::Wrap(ErrorCode::kInternal, "failed to write watchers file", e);
  }
  return Ok();
}

void Manager::SetOnChanged(std::function<void()> callback) {
  WriterLock lk(mu_);
  onChanged_ = std::move(callback);
}

std::vector<WatcherConfig> Manager::List() const {
  ReaderLock lk(mu_);
  std::vector<WatcherConfig> out;
  out.reserve(watchers_.size());
  for (const auto& [_, c] : watchers_) out.push_back(c);
  return out;
}

Result<WatcherConfig> Manager::Get(const std::string& id) const {
  ReaderLock lk(mu_);
  auto it = watchers_.find(id);
  if (it == watchers_.end()) return Error::NotFound("watcher not found: " + id);
  return it->second;
}

Result<WatcherConfig> Manager::Create(const std::string& p, int64_t intervalMs, bool enabled) {
  WatcherConfig c;
  {
    WriterLock lk(mu_);
    if (p.empty()) return Error::InvalidArgument("path is required");
    auto id = newID();
    if (id.failed()) return id.error();
    c = WatcherConfig{*id, p, intervalMs < kMinIntervalMs ? kDefaultIntervalMs : intervalMs,
                      enabled, NowMS()};
    auto [it, fresh] = watchers_.insert_or_assign(c.ID, c);
    (void)it;
    (void)fresh;
    if (Error e = saveUnsafe(); e.failed()) {
      watchers_.erase(c.ID);
      return e;
    }
    LOGF("{} Created watcher: {} -> {}", kLogTag, c.ID, c.Path);
  }
  notifyChanged();
  return c;
}

Result<WatcherConfig> Manager::Update(const std::string& id, const UpdateWatcherRequest& req) {
  WatcherConfig c;
  {
    WriterLock lk(mu_);
    auto it = watchers_.find(id);
    if (it == watchers_.end()) return Error::NotFound("watcher not found: " + id);
    if (req.Path && req.Path->empty()) return Error::InvalidArgument("path cannot be empty");
    if (req.Path) it->second.Path = *req.Path;
    if (req.IntervalMs) it->second.IntervalMs = std::max(*req.IntervalMs, kMinIntervalMs);
    if (req.Enabled) it->second.Enabled = *req.Enabled;
    if (Error e = saveUnsafe(); e.failed()) return e;
    c = it->second;
    LOGF("{} Updated watcher: {}", kLogTag, id);
  }
  notifyChanged();
  return c;
}

Error Manager::Delete(const std::string& id) {
  {
    WriterLock lk(mu_);
    auto it = watchers_.find(id);
    if (it == watchers_.end()) return Error::NotFound("watcher not found: " + id);
    watchers_.erase(it);
    if (Error e = saveUnsafe(); e.failed()) return e;
    LOGF("{} Deleted watcher: {}", kLogTag, id);
  }
  notifyChanged();
  return Ok();
}

void Manager::notifyChanged() {
  {
    MutexLock lk(nmu_);
    pending_ = true;
  }
  ncv_.notify_one();
}

void Manager::runNotifications(std::stop_token st) {
  for (;;) {
    {
      MutexLock lk(nmu_);
      if (!ncv_.wait(lk, st, [this] {
            nmu_.AssertHeld();
            return pending_;
          })) {
        return;
      }
      pending_ = false;
    }
    std::function<void()> cb;
    {
      ReaderLock lk(mu_);
      cb = onChanged_;
    }
    if (cb) cb();
  }
}

}  // namespace ondrel::watchers
