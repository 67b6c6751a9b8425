#include "mounts/rclone.h"

#include <boost/json/value.hpp>
#include <string_view>

#include "base/log.h"
#include "base/text.h"
#include "json/read.h"
#include "json/writer.h"
#include "mounts/command.h"
#include "mounts/log_tag.h"
#include "mounts/manager.h"

namespace ondrel::mounts {
namespace {

namespace bj = boost::json;

// A text in double quotes as curl's configuration reader takes it back.
std::string curlQuote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

Result<std::string> ObscurePassword(const std::string& password) {
  // The password goes to `rclone obscure -` on standard input, never into an argument that any
  // local user could read. That reader takes one line, so a line break cannot pass through it.
  if (password.find_first_of("\r\n") != std::string::npos) {
    return Error::InvalidArgument("failed to obscure password: password holds a line break");
  }
  auto out = RunCommand({"rclone", "obscure", "-"}, password + "\n", kCommandLimit);
  if (out.failed()) return Error::Wrap("failed to obscure password", out.error());
  return std::string(text::TrimSpace(*out));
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
    LOGF("{} Failed to list rclone remotes: {}", kLogTag, res.error().message());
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
