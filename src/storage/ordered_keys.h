#pragma once

// Ordering and de-duplicating the key lists that SCAN-family replies give (in hash order, with
// repeats): the tree listing's sorted merge and the hash-id list's repeat dropping.

#include <cstddef>
#include <string>
#include <vector>

namespace ondrel::storage {

// Sorts v[from, end) byte-wise and drops its repeats. A page of a tree listing holds thousands
// of short keys that share a long beginning, where comparison sorting spends most of its time
// in string comparisons: this sorts by the eight bytes after the common beginning with a radix
// sort and compares whole strings only among equal eight-byte keys.
void SortUniqueTail(std::vector<std::string>& v, size_t from);

// Sorts the entries from `from` on and merges them into the sorted, duplicate-free head.
void MergeUnique(std::vector<std::string>& v, size_t from);

// Drops every repeat of an earlier text, keeping the first of each where it stands. Open
// addressing over indexes: a few bytes per entry beside the texts themselves.
void DropRepeats(std::vector<std::string>& v);

}  // namespace ondrel::storage
