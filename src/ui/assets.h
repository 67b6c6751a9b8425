#pragma once

// The operator console's files, compiled into the binary at build time (src/ui/embed.py turns
// the files under ui/ into a generated source): each with its bytes, a gzip copy and a strong
// entity tag per encoding.

#include <span>
#include <string_view>

namespace ondrel::ui {

struct Asset {
  std::string_view path;  // below /ui/: "index.html" or "assets/<version>/<file>"
  std::string_view contentType;
  std::string_view body;
  std::string_view gzip;      // the same bytes, gzip-compressed
  std::string_view etag;      // quoted, of `body`
  std::string_view gzipEtag;  // quoted, of `gzip`
  bool immutable;             // the path names this content only (it holds the version)
};

// Every asset, index.html included, sorted by path.
std::span<const Asset> Assets();

// The hash of all assets that names their directory (assets/<version>/).
std::string_view AssetVersion();

}  // namespace ondrel::ui
