#pragma once

#include <string>

namespace ondrel::testing {

// Creates a fresh directory under $TMPDIR (or /tmp) and returns its path.
std::string MakeTempDir(const std::string& prefix = "ondrel-test");

// A temporary directory removed with its contents when the object goes.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "ondrel-test") : path_(MakeTempDir(prefix)) {}
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() + "/" + rel
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Writes a file (creating parent directories).
void WriteFile(const std::string& path, const std::string& data);
std::string ReadFile(const std::string& path);

}  // namespace ondrel::testing
