/*
 * Answers from memory which keys exist under a prefix, holding each key as a group name plus the
 * small id of an interned rest. Add and Remove split the key, find the rest by binary search among
 * the group's sorted ids, and then touch the group, which gives it a new stamp and drops its kept
 * values. Range and Read walk the same order, so names come out sorted without a sort. Read also
 * hands out the stamp and the drop count, by which later values can be matched to the state they
 * were asked for.
 */
#include "storage/key_set.h"

#include <algorithm>

namespace ondrel::storage {

// With the base "file:", the key "file:ab/meta/x" gives the group "ab" and the rest "meta/x",
// while "file:ab" has no slash and is refused. Both results are views into the key and live only
// as long as its text.
bool KeySet::split(std::string_view key, std::string_view& group, std::string_view& rest) const {
  if (key.size() < base_.size() || key.compare(0, base_.size(), base_) != 0) return false;
  std::string_view tail = key.substr(base_.size());
  size_t slash = tail.find('/');
  if (slash == std::string_view::npos) return false;
  group = tail.substr(0, slash);
  rest = tail.substr(slash + 1);
  return true;
}

uint32_t KeySet::intern(std::string_view rest) {
  if (auto it = restIds_.find(rest); it != restIds_.end()) {
    rests_[it->second].refs++;
    return it->second;
  }
  uint32_t id;
  if (!freeRests_.empty()) {
    id = freeRests_.back();
    freeRests_.pop_back();
  } else {
    id = static_cast<uint32_t>(rests_.size());
    rests_.emplace_back();
  }
  rests_[id].text.assign(rest);
  rests_[id].refs = 1;
  // The map's key must view the text stored in rests_, not the argument, whose memory may be gone
  // after the call.
  restIds_.emplace(rests_[id].text, id);
  return id;
}

void KeySet::release(uint32_t id) {
  if (--rests_[id].refs > 0) return;
  // The map entry goes first, because its key views the text that the next line replaces.
  restIds_.erase(rests_[id].text);
  rests_[id].text = std::string();
  freeRests_.push_back(id);
}

void KeySet::touch(Group& g) {
  dropValues(g);
  // Clear does not set changes_ back, so a group removed and added again gets a stamp it never had
  // before. The + 1 keeps stamps above 0, which stands for no group.
  g.stamp = changes_.fetch_add(1, std::memory_order_release) + 1;
}

void KeySet::Add(std::string_view key) {
  std::string_view group, rest;
  if (!split(key, group, rest)) return;
  auto it = groups_.find(group);
  if (it == groups_.end()) it = groups_.emplace(std::string(group), Group()).first;
  auto& ids = it->second.ids;
  auto at = std::lower_bound(ids.begin(), ids.end(), rest,
                             [&](uint32_t id, std::string_view r) { return rests_[id].text < r; });
  if (at == ids.end() || rests_[*at].text != rest) {
    ids.insert(at, intern(rest));
    size_++;
  }
  // A key written again has a new value: the group changed even when the set did not.
  touch(it->second);
}

void KeySet::Remove(std::string_view key) {
  std::string_view group, rest;
  if (!split(key, group, rest)) return;
  auto it = groups_.find(group);
  if (it == groups_.end()) return;
  auto& ids = it->second.ids;
  auto at = std::lower_bound(ids.begin(), ids.end(), rest,
                             [&](uint32_t id, std::string_view r) { return rests_[id].text < r; });
  if (at == ids.end() || rests_[*at].text != rest) return;
  release(*at);
  ids.erase(at);
  size_--;
  // The group must still exist here: touch works on it, and the erase below destroys it.
  touch(it->second);
  if (ids.empty()) groups_.erase(it);
}

void KeySet::Clear() {
  groups_.clear();
  restIds_.clear();
  rests_.clear();
  freeRests_.clear();
  valueOrder_.clear();
  valueBytes_ = 0;
  drops_++;
  size_ = 0;
  changes_.fetch_add(1, std::memory_order_release);
}

KeySet::Groups::iterator KeySet::wholeGroup(std::string_view prefix) {
  std::string_view group, restPrefix;
  if (!split(prefix, group, restPrefix) || !restPrefix.empty()) return groups_.end();
  return groups_.find(group);
}

KeySet::Groups::const_iterator KeySet::wholeGroup(std::string_view prefix) const {
  return const_cast<KeySet*>(this)->wholeGroup(prefix);
}

void KeySet::Range(std::string_view prefix, std::vector<std::string>& out, bool names) const {
  std::string_view group, restPrefix;
  if (!split(prefix, group, restPrefix)) return;
  auto it = groups_.find(group);
  if (it == groups_.end()) return;
  rangeOf(it->second, group, restPrefix, out, names);
}

void KeySet::rangeOf(const Group& g, std::string_view group, std::string_view restPrefix,
                     std::vector<std::string>& out, bool names) const {
  const auto& ids = g.ids;
  auto at = std::lower_bound(ids.begin(), ids.end(), restPrefix,
                             [&](uint32_t id, std::string_view r) { return rests_[id].text < r; });
  if (restPrefix.empty()) out.reserve(out.size() + ids.size());  // every key of the group
  // Rests with the same beginning are neighbours in sorted order, so the first one without it ends
  // the range.
  for (; at != ids.end(); ++at) {
    const std::string& rest = rests_[*at].text;
    if (rest.compare(0, restPrefix.size(), restPrefix) != 0) break;
    if (names) {
      out.emplace_back(rest, restPrefix.size());
      continue;
    }
    std::string key;
    key.reserve(base_.size() + group.size() + 1 + rest.size());
    key.append(base_).append(group).push_back('/');
    key.append(rest);
    out.push_back(std::move(key));
  }
}

std::shared_ptr<const Record> KeySet::Read(std::string_view prefix, std::vector<std::string>& names,
                                           Version* version, bool* worth) {
  *version = Version{0, drops_};
  *worth = false;
  std::string_view group, restPrefix;
  if (!split(prefix, group, restPrefix)) return nullptr;
  auto it = groups_.find(group);
  if (it == groups_.end()) return nullptr;
  Group& g = it->second;
  version->group = g.stamp;
  // Kept values cover a whole group, so a longer prefix neither gets them nor counts as a read.
  // When they are returned, names stays as it was. Otherwise a first read finds readStamp 0
  // against, say, stamp 7 and notes 7; a second read at stamp 7 is worth keeping, but a change in
  // between starts this over.
  if (restPrefix.empty()) {
    if (g.values) return g.values;
    *worth = g.readStamp == g.stamp;
    g.readStamp = g.stamp;
  }
  rangeOf(g, group, restPrefix, names, true);
  return nullptr;
}

}  // namespace ondrel::storage
