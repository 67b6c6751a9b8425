#pragma once

// The key set of the file key index: which file keys exist, kept compactly, and the values of
// records read lately, valid until their file's keys change.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "storage/record.h"

namespace ondrel::storage {

// An exact set of the keys that begin with a fixed base ("file:") and hold a "/" after it, kept
// compactly: each key is split at its first "/" after the base into a group (a hash id without
// "/") and a rest; the rests, which repeat across files (property names), are interned, and each
// group holds its interned rests sorted by text. Keys without "/" after the base can never
// belong to a file and are not kept.
//
// A group may also keep the values of its keys, as one read found them, until anything changes
// the group (any Add or Remove of one of its keys, whether or not the set changes) or
// DropValues: at most `valueBytes` bytes of them, the oldest dropped first. Not thread-safe
// (KeyIndex guards it).
class KeySet {
 public:
  explicit KeySet(std::string base, size_t valueBytes = 0)
      : base_(std::move(base)), valueCap_(valueBytes) {}

  void Add(std::string_view key);
  void Remove(std::string_view key);
  void Clear();
  // Appends every kept key that begins with `prefix` (the base, a hash id, "/"): exactly the
  // keys a SCAN MATCH of the escaped prefix followed by "*" would give, in byte order. With
  // `names`, only what follows `prefix` in each.
  void Range(std::string_view prefix, std::vector<std::string>& out, bool names = false) const;
  size_t size() const { return size_; }
  // Counts the changes of the set (each Add and Remove of a key, each Clear and DropValues).
  // May be read without the lock that guards the set: a change is counted once it is complete.
  uint64_t changes() const { return changes_.load(std::memory_order_acquire); }

  // What values read now are valid for: the stamp of a group, which differs after any change
  // of the group (0: no such group), and the count of DropValues and Clear.
  struct Version {
    uint64_t group = 0;
    uint64_t drops = 0;
  };
  // The values kept for every key of the group of `prefix`, or null: none are kept, or
  // `prefix` names only some of the group's keys (a hash id with "/").
  std::shared_ptr<const Record> Values(std::string_view prefix) const;
  // One look at the group of `prefix` for a read: its version, and the values kept for it (as
  // Values), or else the names as Range gives them and `worth`: whether to offer the values
  // read from Redis (a whole group, read before, and nothing changed it since).
  std::shared_ptr<const Record> Read(std::string_view prefix, std::vector<std::string>& names,
                                     Version* version, bool* worth);
  // Keeps `values` (those of every key of the group of `prefix`, read after Read gave
  // `version`) when that is still the version: nothing changed the group, nothing was dropped.
  void KeepValues(std::string_view prefix, Version version, std::shared_ptr<const Record> values);
  void DropValues();
  size_t ValueBytes() const { return valueBytes_; }

 private:
  struct Rest {
    std::string text;
    uint32_t refs = 0;
  };
  struct Group {
    std::vector<uint32_t> ids;  // rests sorted by text
    uint64_t stamp = 0;
    uint64_t readStamp = 0;  // the stamp at the last Read
    std::shared_ptr<const Record> values;
  };
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  using Groups = std::unordered_map<std::string, Group, TextHash, std::equal_to<>>;
  // Splits a key into group and rest; false when it is not kept.
  bool split(std::string_view key, std::string_view& group, std::string_view& rest) const;
  uint32_t intern(std::string_view rest);
  void release(uint32_t id);
  // A change of `g`: a new stamp, and its values are gone.
  void touch(Group& g);
  void dropValues(Group& g);
  void rangeOf(const Group& g, std::string_view group, std::string_view restPrefix,
               std::vector<std::string>& out, bool names) const;
  // The group of a whole-group prefix (nothing after its "/"), or end().
  Groups::iterator wholeGroup(std::string_view prefix);
  Groups::const_iterator wholeGroup(std::string_view prefix) const;

  std::string base_;
  std::deque<Rest> rests_;  // stable addresses: restIds_ views their texts
  std::vector<uint32_t> freeRests_;
  std::unordered_map<std::string_view, uint32_t> restIds_;
  // Rests sorted by text; looked up by a view of the group.
  Groups groups_;
  size_t size_ = 0;
  std::atomic<uint64_t> changes_{0};
  // The kept values, oldest first (an entry whose values were dropped since is skipped), and
  // their bytes with those of this queue.
  std::deque<std::pair<std::string, const Record*>> valueOrder_;
  size_t valueBytes_ = 0;
  size_t valueCap_ = 0;
  uint64_t drops_ = 0;
};

}  // namespace ondrel::storage
