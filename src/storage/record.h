#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ondrel::storage {

// The record of one file: its properties as (name, value) pairs, packed into one text (the file
// key index keeps many of them). Filled in name order by the reader.
class Record {
 public:
  using Entry = std::pair<std::string_view, std::string_view>;

  Record() = default;
  Record(std::initializer_list<Entry> entries) {
    for (const auto& [n, v] : entries) Add(n, v);
  }

  // Makes room for `entries` more entries of `textBytes` in all.
  void Reserve(size_t entries, size_t textBytes) {
    ends_.reserve(ends_.size() + 2 * entries);
    text_.reserve(text_.size() + textBytes);
  }
  void Add(std::string_view name, std::string_view value) {
    text_.append(name);
    ends_.push_back(text_.size());
    text_.append(value);
    ends_.push_back(text_.size());
  }
  void Clear() {
    text_.clear();
    ends_.clear();
  }

  size_t size() const { return ends_.size() / 2; }
  bool empty() const { return ends_.empty(); }
  Entry operator[](size_t i) const {
    const size_t from = i == 0 ? 0 : ends_[2 * i - 1];
    const size_t mid = ends_[2 * i];
    return {std::string_view(text_).substr(from, mid - from),
            std::string_view(text_).substr(mid, ends_[2 * i + 1] - mid)};
  }
  // The bytes of all names and values.
  size_t TextBytes() const { return text_.size(); }
  // The bytes it holds on the heap.
  size_t HeapBytes() const { return text_.capacity() + ends_.capacity() * sizeof(size_t); }

  class Iterator {
   public:
    Iterator(const Record* r, size_t i) : r_(r), i_(i) {}
    Entry operator*() const { return (*r_)[i_]; }
    Iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator!=(const Iterator& o) const { return i_ != o.i_; }

   private:
    const Record* r_;
    size_t i_;
  };
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, size()); }

  bool operator==(const Record& o) const { return ends_ == o.ends_ && text_ == o.text_; }

 private:
  std::string text_;
  std::vector<size_t> ends_;  // of each name (even places) and value (odd places) in text_
};

}  // namespace ondrel::storage
