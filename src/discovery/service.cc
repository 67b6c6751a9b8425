/*
 * Publishes this instance as a JSON file in a services directory, keeps its heartbeat fresh, and
 * reads registrations back to answer lookups. Start creates the directory, builds the record,
 * writes it and only then launches the heartbeat task, which restamps and rewrites the same file
 * on every tick; Stop joins that task before deleting the file. The record in current_ and the
 * writes of the file are serialised by mu_. Lookups work from disk alone, without that lock, and
 * judge staleness at read time without writing it back.
 */
#include "discovery/service.h"

#include <errno.h>
#include <unistd.h>

#include <boost/json/value.hpp>
#include <cstring>
#include <exception>

#include "base/fileutil.h"
#include "base/glob.h"
#include "base/log.h"
#include "base/path.h"
#include "base/stop.h"
#include "base/timefmt.h"
#include "discovery/common.h"
#include "discovery/log_tag.h"
#include "json/read.h"
#include "json/writer.h"
#include "leader/election.h"

namespace ondrel::discovery {

// ParseServiceInfo reads these keys back, so a key renamed here has to be renamed there too.
void WriteJSON(json::Writer& w, const ServiceInfo& info) {
  w.BeginObject()
      .Field("name", info.Name)
      .Field("hostname", info.Hostname)
      .Field("baseUrl", info.BaseUrl)
      .Field("status", info.Status)
      .Field("lastHeartbeat", info.LastHeartbeat)
      .EndObject();
}

std::string RegistrationFileText(const ServiceInfo& info) {
  json::Writer w = json::Writer::Indented();
  WriteJSON(w, info);
  return std::move(w).Take();
}

Result<ServiceInfo> ParseServiceInfo(std::string_view text) {
  Result<boost::json::value> parsed = json::ParseWhole(text);
  if (parsed.failed()) return parsed.error();
  ServiceInfo info;
  const boost::json::value& v = *parsed;
  // A JSON null is an empty registration, not an error; its empty heartbeat then makes the cleaner
  // judge the file dead.
  if (v.is_null()) return info;
  if (!v.is_object()) return Error::InvalidArgument("registration is not a JSON object");
  const boost::json::object& obj = v.get_object();
  // Each pair ties a key to the member it fills. The first field that fails to read ends the
  // parse, and the partly filled record is dropped; keys not listed here are ignored.
  for (auto [key, field] : {std::pair{"name", &info.Name}, std::pair{"hostname", &info.Hostname},
                            std::pair{"baseUrl", &info.BaseUrl}, std::pair{"status", &info.Status},
                            std::pair{"lastHeartbeat", &info.LastHeartbeat}}) {
    if (Error e = json::ReadString(obj, key, *field); e.failed()) return e;
  }
  return info;
}

std::string getLocalIP() { return leader::getLocalIP(); }

// The file path is fixed here from the host name read once, so Stop removes the file that Start
// wrote even if the system's host name changes in between.
Service::Service(const config::Config& config)
    : config_(config),
      hostname_(internal::ReadHostname()),
      servicesDir_(config.ServicesDir()),
      filePath_(internal::RegistrationPath(servicesDir_, config.ServiceName, hostname_)) {}

Service::~Service() = default;

std::unique_ptr<Service> NewService(const config::Config& config) {
  return std::make_unique<Service>(config);
}

ServiceInfo Service::buildServiceInfo() const {
  ServiceInfo info;
  info.Name = config_.ServiceName;
  info.Hostname = internal::ReadHostname();
  // A configured BaseURL is used as it stands; otherwise the address is put together from the
  // local IP and APIPort, over plain http.
  info.BaseUrl = !config_.BaseURL.empty()
                     ? config_.BaseURL
                     : fmt::format("http://{}:{}", getLocalIP(), config_.APIPort);
  info.Status = "running";
  info.LastHeartbeat = internal::NowRFC3339();
  return info;
}

Error Service::Start() {
  LOGF("{} Starting service discovery for {}", kLogTag, config_.ServiceName);
  // A period of zero or less would make the heartbeat task spin; refuse it before anything
  // becomes visible in the directory.
  if (config_.HeartbeatIntervalMS <= 0) {
    return Error::InvalidArgument(
        fmt::format("invalid heartbeat interval: {}ms", config_.HeartbeatIntervalMS));
  }
  if (Error e = fileutil::MkdirAll(servicesDir_, 0755); e.failed()) {
    return Error::Wrap("failed to create services directory", e);
  }
  {
    // The scope ends before doRegister, which takes mu_ itself; the lock is not recursive, so
    // holding it across that call would deadlock.
    WriterLock lock(mu_);
    current_ = buildServiceInfo();
  }
  if (Error e = doRegister(); e.failed()) return Error::Wrap("failed to register service", e);
  // Set only once the file is written. After a failed Start it stays false, and Stop then leaves
  // whatever lies at filePath_ alone.
  started_ = true;
  heartbeat_ = std::jthread([this](std::stop_token st) { heartbeatLoop(st); });
  return Ok();
}

void Service::Stop() {
  if (stopped_) return;
  stopped_ = true;
  LOGF("{} Stopping service discovery...", kLogTag);
  if (heartbeat_.joinable()) {
    heartbeat_.request_stop();
    heartbeat_.join();
  }
  // Only a registration this instance wrote is removed; the task has ended, so nothing can
  // write it again afterwards.
  if (started_ && unlink(filePath_.c_str()) != 0 && errno != ENOENT) {
    LOGF("{} Failed to remove service file: {}", kLogTag,
         fileutil::OSError("remove", filePath_, errno).message());
  }
}

// Dereferences current_ without a check, so it may run only after Start has filled it.
Error Service::doRegister() {
  WriterLock lock(mu_);
  return writeServiceInfo(*current_);
}

// Takes no lock itself: both callers hold mu_. The atomic write keeps readers in other processes
// from meeting half-written JSON.
Error Service::writeServiceInfo(const ServiceInfo& info) {
  return fileutil::WriteFileAtomic(filePath_, RegistrationFileText(info), 0644);
}

void Service::heartbeatLoop(std::stop_token st) {
  // The first beat comes a full period after Start, whose own write already carried a fresh time.
  Ticker ticker(internal::PeriodFromMS(config_.HeartbeatIntervalMS));
  while (ticker.Wait(st)) {
    try {
      heartbeat();
    } catch (const std::exception& e) {
      LOGF("{} Failed to update heartbeat: {}", kLogTag, e.what());
    }
  }
}

// Writes the whole record, not just the time, so a registration that was deleted meanwhile
// reappears at the next beat. A failed write is only logged; the new time stays in current_ and
// the following beat tries again.
void Service::heartbeat() {
  WriterLock lock(mu_);
  if (!current_) return;
  current_->LastHeartbeat = internal::NowRFC3339();
  if (Error e = writeServiceInfo(*current_); e.failed()) {
    LOGF("{} Failed to update heartbeat: {}", kLogTag, e.message());
  }
}

// An unparsable heartbeat leaves the status as the file gives it. With a threshold of 60000 ms, a
// heartbeat 61 s old turns "running" into "stale", while one exactly 60 s old does not.
ServiceInfo Service::checkStale(ServiceInfo info) const {
  std::optional<timefmt::SysTime> t = timefmt::ParseRFC3339(info.LastHeartbeat);
  if (t && internal::LongerThanMS(internal::ElapsedSince(*t), config_.StaleThresholdMS)) {
    info.Status = "stale";
  }
  return info;
}

// Missing, unreadable and malformed files all look alike to the caller and are not logged, so
// Discover simply moves on to its next candidate.
std::optional<ServiceInfo> Service::readRegistration(const std::string& path) const {
  Result<std::string> text = fileutil::ReadFile(path);
  if (text.failed()) return std::nullopt;
  Result<ServiceInfo> info = ParseServiceInfo(*text);
  if (info.failed()) return std::nullopt;
  return checkStale(std::move(info).value());
}

// Tries "<name>.json" first, then the files matching "<name>-*.json", and returns the first that
// reads and parses; a stale one counts as found. An empty optional means no such service, while
// errors come only from the pattern check and the directory search.
Result<std::optional<ServiceInfo>> Service::Discover(std::string_view name) const {
  // Callers pass names from request paths. A "/" would let the file name or the pattern
  // reach other directories (and NUL would cut the path short), while no registration file
  // can have such a name: nothing is found.
  if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return std::optional<ServiceInfo>();
  }
  const std::string base(name);
  if (auto info = readRegistration(path::Join(servicesDir_, base + ".json"))) {
    return std::optional<ServiceInfo>(std::move(*info));
  }
  const std::string pattern = base + "-*.json";
  // Validated on its own so that a malformed name is reported even without a directory.
  if (Result<bool> valid = glob::Match(pattern, ""); valid.failed()) return valid.error();
  Result<std::vector<std::string>> matches = glob::Glob(servicesDir_, pattern);
  if (matches.failed()) return matches.error();
  for (const std::string& match : *matches) {
    if (auto info = readRegistration(match)) return std::optional<ServiceInfo>(std::move(*info));
  }
  return std::optional<ServiceInfo>();
}

Result<std::vector<ServiceInfo>> Service::DiscoverAll() const {
  // Needs no test afterwards: an absent directory comes back as an empty list, so the result is
  // empty and not an error.
  bool missing = false;
  Result<std::vector<internal::DirEntry>> entries = internal::ListDir(servicesDir_, missing);
  if (entries.failed()) return entries.error();
  std::vector<ServiceInfo> out;
  for (const internal::DirEntry& entry : *entries) {
    // The same filter as the cleaner's, but this instance's own file is included. A file that
    // cannot be read or parsed is logged and left out, so one bad registration does not hide the
    // rest.
    if (entry.isDir || !internal::HasJSONExtension(entry.name)) continue;
    Result<std::string> text = fileutil::ReadFile(path::Join(servicesDir_, entry.name));
    if (text.failed()) {
      LOGF("{} Failed to read service file {}: {}", kLogTag, entry.name, text.error().message());
      continue;
    }
    Result<ServiceInfo> info = ParseServiceInfo(*text);
    if (info.failed()) {
      LOGF("{} Failed to parse service file {}: {}", kLogTag, entry.name, info.error().message());
      continue;
    }
    out.push_back(checkStale(std::move(info).value()));
  }
  return out;
}

}  // namespace ondrel::discovery
