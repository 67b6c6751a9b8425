#include "storage/image_index.h"

namespace ondrel::storage {

uint64_t ImageIndex::HashOf(std::string_view value) {
  // FNV-1a, 64 bits: a hash that is the same in every process and build.
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : value) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

void ImageIndex::Clear() {
  byHash_.clear();
  recs_.clear();
  dirty_.clear();
}

void ImageIndex::MarkDirty(std::string_view hashId) {
  auto it = dirty_.find(hashId);
  if (it == dirty_.end()) it = dirty_.emplace(std::string(hashId), 0).first;
  it->second = ++stamp_;
}

void ImageIndex::TakeDirty(size_t max, std::vector<std::pair<std::string, uint64_t>>& out) const {
  for (const auto& [id, stamp] : dirty_) {
    if (out.size() >= max) break;
    out.emplace_back(id, stamp);
  }
}

void ImageIndex::unlinkOne(uint64_t h, const std::string* id) {
  auto [from, to] = byHash_.equal_range(h);
  for (auto it = from; it != to; ++it) {
    if (it->second == id) {
      byHash_.erase(it);
      return;
    }
  }
}

void ImageIndex::unlink(Recs::iterator it) {
  const std::string* id = &it->first;
  if (it->second.hasPoster) unlinkOne(it->second.poster, id);
  if (it->second.hasBackdrop) unlinkOne(it->second.backdrop, id);
}

void ImageIndex::Settle(const std::string& hashId, uint64_t stamp,
                        const std::optional<std::string>& poster,
                        const std::optional<std::string>& backdrop) {
  auto d = dirty_.find(hashId);
  if (d == dirty_.end() || d->second != stamp) return;  // changed again since: read again
  dirty_.erase(d);
  auto it = recs_.find(hashId);
  if (it != recs_.end()) {
    unlink(it);
    if (!poster && !backdrop) {
      recs_.erase(it);
      return;
    }
  } else {
    if (!poster && !backdrop) return;
    it = recs_.emplace(hashId, Rec{}).first;
  }
  Rec& r = it->second;
  r.hasPoster = poster.has_value();
  r.hasBackdrop = backdrop.has_value();
  if (poster) {
    r.poster = HashOf(*poster);
    byHash_.emplace(r.poster, &it->first);
  }
  if (backdrop) {
    r.backdrop = HashOf(*backdrop);
    if (!poster || r.backdrop != r.poster) byHash_.emplace(r.backdrop, &it->first);
  }
}

void ImageIndex::Candidates(std::string_view value, std::vector<std::string>& out) const {
  auto [from, to] = byHash_.equal_range(HashOf(value));
  for (auto it = from; it != to; ++it) out.push_back(*it->second);
  for (const auto& [id, stamp] : dirty_) out.push_back(id);
}

}  // namespace ondrel::storage
