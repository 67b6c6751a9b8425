#pragma once

// Namespace-aware XML for WebDAV request bodies (parsed with libexpat) and the serialization
// of stored fragments (lock owners, dead property values).

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace ondrel::webdav::xml {

struct Attr {
  std::string ns, local, value;
};

// An element, or a run of character data when `isText` is set (then only `text` counts).
struct Node {
  bool isText = false;
  std::string text;
  std::string ns, local;  // namespace name ("" for none) and local name
  std::vector<Attr> attrs;
  std::vector<Node> children;  // in document order, text runs included

  bool Is(std::string_view wantNs, std::string_view wantLocal) const {
    return !isText && ns == wantNs && local == wantLocal;
  }
  // The first child element with that name, nullptr when none.
  const Node* Child(std::string_view wantNs, std::string_view wantLocal) const;
  // Child elements only (text runs skipped).
  std::vector<const Node*> Elements() const;
  // Concatenated character data of the direct children.
  std::string Text() const;
};

// Nesting deeper than this is refused (recursion over the tree stays shallow).
inline constexpr int kMaxDepth = 64;

// Parses a whole document and returns its root element. Fails on malformed XML, on any
// document type declaration (no DTD, so no entity expansion) and on nesting deeper than
// kMaxDepth.
Result<Node> Parse(std::string_view doc);

// Text with &, < and > replaced by entities (and " when `attr`).
std::string Escape(std::string_view s, bool attr = false);
// A self-contained serialization of `n` (namespaces declared where used), for embedding at a
// place where no default namespace is in force.
std::string Serialize(const Node& n);
// The serialization of `n`'s children, one after another.
std::string SerializeChildren(const Node& n);

}  // namespace ondrel::webdav::xml
