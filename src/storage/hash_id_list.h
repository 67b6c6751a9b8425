#pragma once

// The hash ids of the index as one walk of it gave them, held compactly (one buffer of texts and
// their ends), so that a kept copy costs the bytes of the ids and eight bytes each.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel::storage {

class HashIdList {
 public:
  HashIdList() = default;
  explicit HashIdList(const std::vector<std::string>& ids) {
    size_t bytes = 0;
    for (const auto& id : ids) bytes += id.size();
    text_.reserve(bytes);
    ends_.reserve(ids.size());
    for (const auto& id : ids) {
      text_.append(id);
      ends_.push_back(text_.size());
    }
  }

  size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::string_view operator[](size_t i) const {
    const size_t from = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(from, ends_[i] - from);
  }
  // What the list holds in memory.
  size_t bytes() const { return text_.capacity() + ends_.capacity() * sizeof(size_t); }

  std::vector<std::string> ToVector() const {
    std::vector<std::string> out;
    out.reserve(size());
    for (size_t i = 0; i < size(); i++) out.emplace_back((*this)[i]);
    return out;
  }

 private:
  std::string text_;
  std::vector<size_t> ends_;
};

}  // namespace ondrel::storage
