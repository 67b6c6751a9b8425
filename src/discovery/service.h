#pragma once

// The discovery module owns this instance's registration in the services directory (Service),
// the reading of every registration, and the removal of dead ones (Cleaner).

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/component.h"
#include "base/error.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "base/wait.h"
#include "config/config.h"

namespace ondrel::json {
class Writer;
}

namespace ondrel::discovery {

// One registration: the content of a file in the services directory. All fields are texts;
// LastHeartbeat is RFC 3339 in UTC to the second ("2024-05-01T12:00:00Z") in files this
// process writes.
struct ServiceInfo {
  std::string Name;
  std::string Hostname;
  std::string BaseUrl;
  std::string Status;
  std::string LastHeartbeat;

  friend bool operator==(const ServiceInfo&, const ServiceInfo&) = default;
};

// Writes the record as a JSON object with the keys name, hostname, baseUrl, status and
// lastHeartbeat, in that order (compact or indented, as the writer is).
void WriteJSON(json::Writer& w, const ServiceInfo& info);
// The registration file's bytes: the seven-line indented object without a final LF.
std::string RegistrationFileText(const ServiceInfo& info);
// Reads one registration file's content: exactly one JSON value, an object (keys matched
// exactly, else case-insensitively; unknown keys ignored; missing ones left empty) or null
// (an empty record). Anything else, or a non-text field, fails.
Result<ServiceInfo> ParseServiceInfo(std::string_view text);

// This instance's registration in the services directory (<OndrelPath>/services): written at
// Start, rewritten by a heartbeat task every HeartbeatIntervalMS, deleted at Stop. Discover and
// DiscoverAll read the registrations of every service and may be called from any thread, in
// any state.
class Service : public Component {
 public:
  // Reads the host name and computes the paths; touches no file.
  explicit Service(const config::Config& config);
  // Stops the heartbeat task if Stop was not called; the file is then left in place.
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Creates the services directory, writes the registration and starts the heartbeat task.
  // Errors: "invalid heartbeat interval: <n>ms" (zero or less; nothing is written),
  // "failed to create services directory: <cause>", "failed to register service: <cause>".
  Error Start() override;
  // Ends the heartbeat task and waits for it (a heartbeat under way ends first), then deletes
  // the registration file; a failed deletion other than "not there" is logged. Later calls do
  // nothing.
  void Stop() override;

  // The registration of service `name`: "<name>.json" if it reads and parses, else the first
  // readable, parsable match of "<name>-*.json" in byte order, where glob characters of `name`
  // keep their meaning. Only entries of the services directory are ever considered: a name
  // holding "/" or NUL finds nothing. The one error is "syntax error in pattern". Absent when
  // nothing qualifies. Status reads "stale" when the heartbeat is older than StaleThresholdMS.
  Result<std::optional<ServiceInfo>> Discover(std::string_view name) const;
  // Every "*.json" file of the services directory that reads and parses, in byte order of the
  // names, stale ones marked; unreadable or unparsable files are logged and skipped. A missing
  // directory gives an empty list; another listing error is returned.
  Result<std::vector<ServiceInfo>> DiscoverAll() const;

  // The registration file's path.
  const std::string& FilePath() const { return filePath_; }

 private:
  ServiceInfo buildServiceInfo() const;
  Error doRegister() EXCLUDES(mu_);
  Error writeServiceInfo(const ServiceInfo& info) REQUIRES(mu_);
  void heartbeatLoop(std::stop_token st);
  void heartbeat() EXCLUDES(mu_);
  ServiceInfo checkStale(ServiceInfo info) const;
  std::optional<ServiceInfo> readRegistration(const std::string& path) const;

  const config::Config& config_;
  const std::string hostname_;
  const std::string servicesDir_;
  const std::string filePath_;

  mutable SharedMutex mu_;
  std::optional<ServiceInfo> current_ GUARDED_BY(mu_);
  std::jthread heartbeat_;
  bool started_ = false;
  bool stopped_ = false;
};

std::unique_ptr<Service> NewService(const config::Config& config);

// The first IPv4 address (plain or IPv4-mapped) of the network interfaces that is not a
// loopback address, as dotted text; the host name when there is none.
std::string getLocalIP();

}  // namespace ondrel::discovery
