/*
 * Converts stream positions between text and values. ParsePosition splits a text into parts and
 * hands what follows each name to ParseEntryId, while AppendPosition writes the same form back
 * through AppendEntryId. An empty text is an error, whereas an empty list of marks writes nothing.
 */
#include "stream/position.h"

#include <charconv>

#include "base/error.h"
#include "base/text.h"

namespace ondrel::stream {

std::optional<EntryId> ParseEntryId(std::string_view text) {
  size_t dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto ms = text::ParseUint(text.substr(0, dash));
  auto seq = text::ParseUint(text.substr(dash + 1));
  if (!ms || !seq) return std::nullopt;
  return EntryId{*ms, *seq};
}

void AppendEntryId(std::string& out, EntryId id) {
  // Written once per event and subscriber: no temporary strings.
  char buf[48];
  // The largest uint64_t has 20 digits, so two numbers and the dash need at most 41 of the 48
  // bytes and to_chars cannot run out of room.
  char* p = std::to_chars(buf, buf + 20, id.ms).ptr;
  *p++ = '-';
  p = std::to_chars(p, buf + sizeof buf, id.seq).ptr;
  out.append(buf, p);
}

std::string EntryIdText(EntryId id) {
  std::string s;
  AppendEntryId(s, id);
  return s;
}

Result<std::vector<Mark>> ParsePosition(std::string_view text) {
  const Error bad = Error::InvalidArgument("invalid event id");
  std::vector<Mark> marks;
  if (text.empty()) return bad;
  for (const std::string& part : text::Split(text, ".")) {
    size_t dash = part.find('-');
    // The first dash ends the name: "file-17-0" gives "file" and leaves "17-0" for ParseEntryId.
    if (dash == 0 || dash == std::string::npos) return bad;
    Mark m;
    m.name = part.substr(0, dash);
    for (char c : m.name) {
      if (c < 'a' || c > 'z') return bad;
    }
    for (const Mark& other : marks) {
      if (other.name == m.name) return bad;
    }
    auto id = ParseEntryId(std::string_view(part).substr(dash + 1));
    if (!id) return bad;
    m.id = *id;
    marks.push_back(std::move(m));
  }
  return marks;
}

void AppendPosition(std::string& out, const std::vector<Mark>& marks) {
  for (size_t i = 0; i < marks.size(); ++i) {
    if (i > 0) out.push_back('.');
    out += marks[i].name;
    out.push_back('-');
    AppendEntryId(out, marks[i].id);
  }
}

}  // namespace ondrel::stream
