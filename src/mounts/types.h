#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace boost::json {
class value;
}
namespace ondrel::json {
class Writer;
}

namespace ondrel::mounts {

// "nfs", "smb" or "rclone", compared byte for byte.
using MountType = std::string;
inline constexpr std::string_view kMountTypeNFS = "nfs";
inline constexpr std::string_view kMountTypeSMB = "smb";
inline constexpr std::string_view kMountTypeRclone = "rclone";

// Scans a mount path; the number of files found, or an error. May run for minutes and may be
// called from several tasks at once.
using ScanFunc = std::function<Result<int64_t>(const std::string& path)>;

// One stored mount definition, as in mounts.json.
struct MountConfig {
  std::string ID;
  std::string Name;
  MountType Type;
  bool Enabled = false;
  bool DesiredMounted = false;
  std::string MountPath;
  std::string Options;
  std::string NFSServer;
  std::string NFSPath;
  std::string SMBServer;
  std::string SMBShare;
  std::string SMBUsername;
  std::string SMBPasswordObscured;
  std::string SMBDomain;
  std::string RcloneRemote;
  std::string RclonePath;
  bool PollingEnabled = false;
  int64_t PollingIntervalMs = 0;
};

// The content of mounts.json.
struct MountsFile {
  int64_t Version = 1;
  std::vector<MountConfig> Mounts;
};

// A mount's polling state; fields zero or false for a mount never polled.
struct PollingStatus {
  bool Active = false;
  int64_t LastScan = 0;
  bool Scanning = false;
  int64_t CurrentScanStartedAt = 0;
  int64_t LastScanDurationMs = 0;
  int64_t NextScanAt = 0;
};

// A mount for display: the stored definition plus live state.
struct MountStatus : MountConfig {
  bool Mounted = false;
  std::string Error;
  int64_t LastChecked = 0;
  bool PollingActive = false;
  int64_t LastPolledScan = 0;
  bool Scanning = false;
  int64_t CurrentScanStartedAt = 0;
  int64_t LastScanDurationMs = 0;
  int64_t NextScanAt = 0;
};

// Input of Manager::CreateMount. Absent texts read as empty; the optionals tell an absent key
// from a given value.
struct CreateMountRequest {
  std::string Name;
  std::string Type;
  std::optional<bool> Enabled;
  std::string Options;
  std::string NFSServer;
  std::string NFSPath;
  std::string SMBServer;
  std::string SMBShare;
  std::string SMBUsername;
  std::string SMBPassword;
  std::string SMBDomain;
  std::string RcloneRemote;
  std::string RclonePath;
  std::optional<bool> PollingEnabled;
  std::optional<int64_t> PollingIntervalMs;
};

struct RcloneRemote {
  std::string Name;
  std::string Type;
};

// Record readers: keys exact or case-insensitive, unknown keys ignored, a value of the wrong
// JSON type fails. A JSON null reads as an empty record.
Result<CreateMountRequest> DecodeCreateMountRequest(const boost::json::value& v);
Result<MountsFile> DecodeMountsFile(const boost::json::value& v);

// Record writers, fields in declaration order; keys marked "omitted when empty" left out.
void WriteMountConfig(json::Writer& j, const MountConfig& m);
void WriteMountStatus(json::Writer& j, const MountStatus& m);
void WriteRcloneRemote(json::Writer& j, const RcloneRemote& r);
// The file layout: two-blank indentation, no final line feed, an empty list as [].
std::string EncodeMountsFile(const MountsFile& f);

// Milliseconds since the Unix epoch.
int64_t NowMS();

}  // namespace ondrel::mounts
