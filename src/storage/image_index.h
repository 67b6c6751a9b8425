#pragma once

// The image identifier index beside the file key index: which records may carry a given
// identifier in their "poster" or "backdrop" property.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ondrel::storage {

// For each record, a 64-bit hash of its "poster" and "backdrop" values as last read, and the
// records whose keys of these two properties changed since ("dirty": to be read again). The
// records that may carry an identifier are those whose hash of either value matches, and every
// dirty record: a superset of those that carry it, as long as every change of the two keys was
// marked. The caller reads the values of the candidates to answer: expiry only takes values
// away, and a hash that matches by chance costs one more candidate read.
//
// Only hashes are held, not the texts: a few dozen bytes a record that has an image. Not
// thread-safe (KeyIndex guards it).
class ImageIndex {
 public:
  static uint64_t HashOf(std::string_view value);

  void Clear();
  // A change of the "poster" or "backdrop" key of `hashId`.
  void MarkDirty(std::string_view hashId);
  size_t dirtyCount() const { return dirty_.size(); }
  // Records held with at least one of the two values.
  size_t size() const { return recs_.size(); }
  // Up to `max` dirty records, with the stamps that Settle needs.
  void TakeDirty(size_t max, std::vector<std::pair<std::string, uint64_t>>& out) const;
  // The values read for `hashId` (nullopt: no such key or not a string), read after it was
  // marked with `stamp`: kept, and the record is no longer dirty, unless a later mark came.
  void Settle(const std::string& hashId, uint64_t stamp, const std::optional<std::string>& poster,
              const std::optional<std::string>& backdrop);
  // Appends every record that may carry `value` as poster or backdrop (see above), in no fixed
  // order, possibly twice.
  void Candidates(std::string_view value, std::vector<std::string>& out) const;

  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };

 private:
  struct Rec {
    uint64_t poster = 0;
    uint64_t backdrop = 0;
    bool hasPoster = false;
    bool hasBackdrop = false;
  };
  using Recs = std::unordered_map<std::string, Rec, TextHash, std::equal_to<>>;
  // Takes the hashes of the record at `it` out of byHash_.
  void unlink(Recs::iterator it);
  void unlinkOne(uint64_t h, const std::string* id);

  Recs recs_;
  // Hash of a value -> the hash ids (keys of recs_, whose addresses are stable) holding it.
  std::unordered_multimap<uint64_t, const std::string*> byHash_;
  std::unordered_map<std::string, uint64_t, TextHash, std::equal_to<>> dirty_;
  uint64_t stamp_ = 0;
};

}  // namespace ondrel::storage
