#pragma once

// The extension table behind TypeByExtension, exposed so that tests can build one over files of
// their own instead of the host's MIME database.

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ondrel::http::mime {

class ExtensionTable {
 public:
  // The built-in entries alone.
  ExtensionTable();

  // Extends the table from the host: the first of `globsFiles` that can be opened adds its
  // `*.ext` globs that the table lacks (earlier lines win); only when none can be opened, every
  // readable file of `typesFiles` (mime.types form) is read, later entries overriding earlier
  // ones and the built-in table. Text types without a charset gain "; charset=utf-8".
  void LoadHost(const std::vector<std::string>& globsFiles,
                const std::vector<std::string>& typesFiles);

  // Exact match of `ext` (".jpg", with its dot) first, else its lower-case form; "" when unknown.
  std::string Lookup(std::string_view ext) const;

 private:
  // False when `type` is not a well-formed media type (the entry is then skipped).
  bool set(std::string_view ext, std::string_view type);
  bool loadGlobs(const std::string& path);
  void loadTypes(const std::string& path);

  std::unordered_map<std::string, std::string> exact_;
  std::unordered_map<std::string, std::string> lower_;
};

// The host's database locations, in the order they are tried.
const std::vector<std::string>& HostGlobsFiles();
const std::vector<std::string>& HostTypesFiles();

// Lower case for extension keys: ASCII directly, anything else through the Unicode mapping.
std::string LowerExt(std::string_view ext);

}  // namespace ondrel::http::mime
