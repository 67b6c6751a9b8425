// The values a KeySet keeps for the records read lately, within its byte budget.

#include <memory>
#include <string_view>

#include "storage/key_set.h"

namespace ondrel::storage {

namespace {

// What a kept record costs: its heap, and the record in its shared control block.
size_t valuesBytes(const Record& v) { return v.HeapBytes() + sizeof(Record) + 16; }

}  // namespace

void KeySet::dropValues(Group& g) {
  if (!g.values) return;
  valueBytes_ -= valuesBytes(*g.values);
  g.values.reset();
}

std::shared_ptr<const Record> KeySet::Values(std::string_view prefix) const {
  auto it = wholeGroup(prefix);
  return it != groups_.end() ? it->second.values : nullptr;
}

void KeySet::KeepValues(std::string_view prefix, Version version,
                        std::shared_ptr<const Record> values) {
  auto found = wholeGroup(prefix);
  if (found == groups_.end() || found->second.stamp != version.group || version.drops != drops_ ||
      found->second.values) {
    return;
  }
  const std::string& group = found->first;
  const size_t entry = sizeof(valueOrder_[0]) + group.size();
  const size_t need = valuesBytes(*values) + entry;
  if (need > valueCap_) return;
  while (valueBytes_ + need > valueCap_ && !valueOrder_.empty()) {
    auto& [oldGroup, oldValues] = valueOrder_.front();
    auto it = groups_.find(oldGroup);
    if (it != groups_.end() && it->second.values.get() == oldValues) dropValues(it->second);
    valueBytes_ -= sizeof(valueOrder_[0]) + oldGroup.size();
    valueOrder_.pop_front();
  }
  // Dropping the values of others erases no group: `found` stands.
  found->second.values = std::move(values);
  valueOrder_.emplace_back(group, found->second.values.get());
  valueBytes_ += need;
}

void KeySet::DropValues() {
  for (auto& [name, g] : groups_) g.values.reset();
  valueOrder_.clear();
  valueBytes_ = 0;
  drops_++;
  changes_.fetch_add(1, std::memory_order_release);
}

}  // namespace ondrel::storage
