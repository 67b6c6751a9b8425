#include "mounts/types.h"

#include <boost/json/value.hpp>

#include "base/timefmt.h"
#include "json/read.h"
#include "json/writer.h"

namespace ondrel::mounts {
namespace {

namespace bj = boost::json;

// Sets `out` only when the read succeeded and the key was reported present. An explicit false
// therefore gives optional(false), while an absent key leaves nullopt for the caller to fill with
// its own default.
Error readOptBool(const bj::object& o, std::string_view key, std::optional<bool>& out) {
  bool v = false, present = false;
  Error err = json::ReadBool(o, key, v, &present);
  if (err.ok() && present) out = v;
  return err;
}

// Same contract as readOptBool: a given 0 stays distinct from an absent key.
Error readOptInt(const bj::object& o, std::string_view key, std::optional<int64_t>& out) {
  int64_t v = 0;
  bool present = false;
  Error err = json::ReadInt(o, key, v, &present);
  if (err.ok() && present) out = v;
  return err;
}

// The first failure of a sequence of field reads.
struct Reads {
  // Each call takes an already evaluated read, so later fields are still read after a failure.
  // Their errors are dropped: if "name" and "enabled" both fail, the caller sees the one for
  // "name".
  Error err;
  void operator()(Error e) {
    if (err.ok() && e.failed()) err = std::move(e);
  }
};

Result<MountConfig> decodeMountConfig(const bj::value& v) {
  MountConfig m;
  if (v.is_null()) return m;
  if (!v.is_object()) return Error::InvalidArgument("invalid value for mount: want an object");
  const auto& o = v.get_object();
  Reads r;
  r(json::ReadString(o, "id", m.ID));
  r(json::ReadString(o, "name", m.Name));
  r(json::ReadString(o, "type", m.Type));
  r(json::ReadBool(o, "enabled", m.Enabled));
  r(json::ReadBool(o, "desiredMounted", m.DesiredMounted));
  r(json::ReadString(o, "mountPath", m.MountPath));
  r(json::ReadString(o, "options", m.Options));
  r(json::ReadString(o, "nfsServer", m.NFSServer));
  r(json::ReadString(o, "nfsPath", m.NFSPath));
  r(json::ReadString(o, "smbServer", m.SMBServer));
  r(json::ReadString(o, "smbShare", m.SMBShare));
  r(json::ReadString(o, "smbUsername", m.SMBUsername));
  r(json::ReadString(o, "smbPasswordObscured", m.SMBPasswordObscured));
  r(json::ReadString(o, "smbDomain", m.SMBDomain));
  r(json::ReadString(o, "rcloneRemote", m.RcloneRemote));
  r(json::ReadString(o, "rclonePath", m.RclonePath));
  r(json::ReadBool(o, "pollingEnabled", m.PollingEnabled));
  r(json::ReadInt(o, "pollingIntervalMs", m.PollingIntervalMs));
  if (r.err.failed()) return r.err;
  return m;
}

void fieldIf(json::Writer& j, std::string_view key, const std::string& v) {
  if (!v.empty()) j.Field(key, v);
}
// Leaving out 0 loses nothing on a round trip, since MountConfig starts its numbers at 0. The same
// holds for empty texts in the overload above.
void fieldIf(json::Writer& j, std::string_view key, int64_t v) {
  if (v != 0) j.Field(key, v);
}
// Has its own name because a bool passed to fieldIf would convert to int64_t and be written as a
// number.
void fieldIfTrue(json::Writer& j, std::string_view key, bool v) {
  if (v) j.Field(key, v);
}

// Writes fields only, without opening or closing an object, so that WriteMountStatus can add its
// live fields to the same object. A key added here must also be read in decodeMountConfig, or it
// is lost when the file is next loaded and saved.
void writeConfigFields(json::Writer& j, const MountConfig& m) {
  j.Field("id", m.ID)
      .Field("name", m.Name)
      .Field("type", m.Type)
      .Field("enabled", m.Enabled)
      .Field("desiredMounted", m.DesiredMounted)
      .Field("mountPath", m.MountPath);
  fieldIf(j, "options", m.Options);
  fieldIf(j, "nfsServer", m.NFSServer);
  fieldIf(j, "nfsPath", m.NFSPath);
  fieldIf(j, "smbServer", m.SMBServer);
  fieldIf(j, "smbShare", m.SMBShare);
  fieldIf(j, "smbUsername", m.SMBUsername);
  fieldIf(j, "smbPasswordObscured", m.SMBPasswordObscured);
  fieldIf(j, "smbDomain", m.SMBDomain);
  fieldIf(j, "rcloneRemote", m.RcloneRemote);
  fieldIf(j, "rclonePath", m.RclonePath);
  j.Field("pollingEnabled", m.PollingEnabled);
  fieldIf(j, "pollingIntervalMs", m.PollingIntervalMs);
}

}  // namespace

Result<CreateMountRequest> DecodeCreateMountRequest(const bj::value& v) {
  CreateMountRequest q;
  if (v.is_null()) return q;
  if (!v.is_object()) return Error::InvalidArgument("invalid value: want an object");
  const auto& o = v.get_object();
  Reads r;
  r(json::ReadString(o, "name", q.Name));
  r(json::ReadString(o, "type", q.Type));
  r(readOptBool(o, "enabled", q.Enabled));
  r(json::ReadString(o, "options", q.Options));
  r(json::ReadString(o, "nfsServer", q.NFSServer));
  r(json::ReadString(o, "nfsPath", q.NFSPath));
  r(json::ReadString(o, "smbServer", q.SMBServer));
  r(json::ReadString(o, "smbShare", q.SMBShare));
  r(json::ReadString(o, "smbUsername", q.SMBUsername));
  r(json::ReadString(o, "smbPassword", q.SMBPassword));
  r(json::ReadString(o, "smbDomain", q.SMBDomain));
  r(json::ReadString(o, "rcloneRemote", q.RcloneRemote));
  r(json::ReadString(o, "rclonePath", q.RclonePath));
  r(readOptBool(o, "pollingEnabled", q.PollingEnabled));
  r(readOptInt(o, "pollingIntervalMs", q.PollingIntervalMs));
  if (r.err.failed()) return r.err;
  return q;
}

Result<MountsFile> DecodeMountsFile(const bj::value& v) {
  MountsFile f;
  // A file that names no version keeps that: the value read is written back unchanged.
  f.Version = 0;
  if (v.is_null()) return f;
  if (!v.is_object()) return Error::InvalidArgument("invalid mounts file: want an object");
  const auto& o = v.get_object();
  Error err = json::ReadInt(o, "version", f.Version);
  if (err.failed()) return err;
  const bj::value* list = json::FindKey(o, "mounts");
  if (list == nullptr || list->is_null()) return f;
  if (!list->is_array())
    return Error::InvalidArgument("invalid value for \"mounts\": want an array");
  for (const auto& item : list->get_array()) {
    auto m = decodeMountConfig(item);
    if (m.failed()) return m.error();
    f.Mounts.push_back(std::move(*m));
  }
  return f;
}

void WriteMountConfig(json::Writer& j, const MountConfig& m) {
  j.BeginObject();
  writeConfigFields(j, m);
  j.EndObject();
}

void WriteMountStatus(json::Writer& j, const MountStatus& m) {
  j.BeginObject();
  // A MountStatus is a MountConfig, so it binds to the base reference without a copy and its
  // definition fields come first.
  writeConfigFields(j, m);
  j.Field("mounted", m.Mounted);
  // "mounted" and "lastChecked" are written even when false or 0; the error and the polling fields
  // appear only when they hold something. A mount never polled thus shows no polling keys beyond
  // its configuration.
  fieldIf(j, "error", m.Error);
  j.Field("lastChecked", m.LastChecked);
  fieldIfTrue(j, "pollingActive", m.PollingActive);
  fieldIf(j, "lastPolledScan", m.LastPolledScan);
  fieldIfTrue(j, "scanning", m.Scanning);
  fieldIf(j, "currentScanStartedAt", m.CurrentScanStartedAt);
  fieldIf(j, "lastScanDurationMs", m.LastScanDurationMs);
  fieldIf(j, "nextScanAt", m.NextScanAt);
  j.EndObject();
}

void WriteRcloneRemote(json::Writer& j, const RcloneRemote& r) {
  j.BeginObject().Field("name", r.Name).Field("type", r.Type).EndObject();
}

std::string EncodeMountsFile(const MountsFile& f) {
  auto j = json::Writer::Indented();
  j.BeginObject().Field("version", f.Version).Key("mounts").BeginArray();
  // Each call opens and closes its own object as one array element, in the order of the vector.
  for (const auto& m : f.Mounts) WriteMountConfig(j, m);
  j.EndArray().EndObject();
  // Take consumes the writer, hence the move; `j` must not be used after it.
  return std::move(j).Take();
}

int64_t NowMS() { return timefmt::NowMS(); }

}  // namespace ondrel::mounts
