/*
 * Puts key lists into order and removes repeats, working within the caller's vector.
 * SortUniqueTail orders small entries of an eight-byte key and an index, and moves the strings
 * only once their final order is known. MergeUnique builds on it to join a new tail to a sorted
 * head, while DropRepeats keeps the order of arrival and finds repeats through a hash table.
 */
#include "storage/ordered_keys.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <string_view>

namespace ondrel::storage {

// Needs from <= v.size(), or the subtraction wraps around.
void SortUniqueTail(std::vector<std::string>& v, size_t from) {
  const size_t n = v.size() - from;
  if (n < 2) return;
  const std::string& first = v[from];
  size_t skip = first.size();
  for (size_t i = from + 1; i < v.size() && skip > 0; i++) {
    const std::string& s = v[i];
    size_t k = 0;
    for (size_t m = std::min(skip, s.size()); k < m && s[k] == first[k];) k++;
    skip = k;
  }
  struct Entry {
    uint64_t key;  // bytes skip..skip+7, big-endian, zero past the end
    uint32_t index;
  };
  std::vector<Entry> es(n), tmp(n);
  // A bit that differs between any two keys is set in any but not in all, so any ^ all marks the
  // bytes worth a pass.
  uint64_t any = 0, all = ~uint64_t{0};
  for (size_t i = 0; i < n; i++) {
    const std::string& s = v[from + i];
    uint64_t k = 0;
    for (size_t b = 0; b < 8; b++) {
      k <<= 8;
      if (skip + b < s.size()) k |= static_cast<unsigned char>(s[skip + b]);
    }
    es[i] = {k, static_cast<uint32_t>(from + i)};
    any |= k;
    all &= k;
  }
  // Goes from the lowest byte to the highest. Each pass keeps the order of entries with equal
  // bytes, so the work of earlier passes survives.
  for (int shift = 0; shift < 64; shift += 8) {
    if ((((any ^ all) >> shift) & 0xFF) == 0) continue;  // the same byte in every key
    size_t start[257] = {};
    for (const Entry& e : es) start[((e.key >> shift) & 0xFF) + 1]++;
    for (int b = 0; b < 256; b++) start[b + 1] += start[b];
    for (const Entry& e : es) tmp[start[(e.key >> shift) & 0xFF]++] = e;
    es.swap(tmp);
  }
  std::vector<std::string> sorted;
  sorted.reserve(n);
  // Equal keys do not mean equal strings: the texts may differ after the eighth byte, or one may
  // end where the other has a zero byte. Repeats do share a key, so they fall in one run.
  for (size_t i = 0; i < n;) {
    size_t j = i + 1;
    while (j < n && es[j].key == es[i].key) j++;
    if (j - i > 1) {
      std::sort(es.begin() + static_cast<std::ptrdiff_t>(i),
                es.begin() + static_cast<std::ptrdiff_t>(j),
                [&](const Entry& a, const Entry& b) { return v[a.index] < v[b.index]; });
    }
    for (size_t k = i; k < j; k++) {
      // Compares with sorted.back(), since the string before this one in the run may already have
      // been moved out of v.
      if (k > i && v[es[k].index] == sorted.back()) continue;
      sorted.push_back(std::move(v[es[k].index]));
    }
    i = j;
  }
  v.resize(from);
  std::move(sorted.begin(), sorted.end(), std::back_inserter(v));
}

void MergeUnique(std::vector<std::string>& v, size_t from) {
  SortUniqueTail(v, from);
  if (from == 0 || from == v.size()) return;
  auto mid = v.begin() + static_cast<std::ptrdiff_t>(from);
  std::inplace_merge(v.begin(), mid, v.end());
  // The tail has no repeats of its own by now; this drops the keys that were in both head and
  // tail.
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

void DropRepeats(std::vector<std::string>& v) {
  if (v.size() < 2) return;
  // At least twice as many slots as texts, as a power of two: 5 texts get 16. A free slot
  // therefore always ends the probing, and the mask can replace a modulo.
  size_t cap = 1;
  while (cap < v.size() * 2) cap <<= 1;
  std::vector<uint32_t> slots(cap, 0);  // 1 + index of a kept text, 0 when free
  const std::hash<std::string_view> hash;
  size_t kept = 0;
  for (size_t i = 0; i < v.size(); i++) {
    size_t s = hash(v[i]) & (cap - 1);
    bool seen = false;
    for (; slots[s] != 0; s = (s + 1) & (cap - 1)) {
      if (v[slots[s] - 1] == v[i]) {
        seen = true;
        break;
      }
    }
    if (seen) continue;
    // Kept texts move down to the front, and the slots refer to these new places. The test avoids
    // moving a string onto itself.
    if (kept != i) v[kept] = std::move(v[i]);
    slots[s] = static_cast<uint32_t>(kept + 1);
    kept++;
  }
  v.resize(kept);
}

}  // namespace ondrel::storage
