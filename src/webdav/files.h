#pragma once

// The file-system work of the WebDAV handler, in small blocking functions. Requests run them
// through Blocking(), on the server's pool of blocking threads. Names holding a NUL byte never
// reach the system: they do not exist, and creating them fails with "invalid argument".

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "http/handler.h"
#include "http/reply.h"

namespace ondrel::webdav::files {

// http::RunBlockingOrReply for a value: runs `fn` on the server's pool of blocking threads and
// waits for it (a request coroutine is suspended meanwhile); returns what `fn` returned, or
// nullopt, with `fn` not run and 503 "server busy" answered on `w`, when the pool is full.
template <class F>
auto Blocking(http::ResponseWriter& w, F&& fn) -> std::optional<std::invoke_result_t<F&>> {
  std::optional<std::invoke_result_t<F&>> out;
  if (!http::RunBlockingOrReply(w, [&] { out.emplace(fn()); })) return std::nullopt;
  return out;
}

// stat (follow) or lstat; 0 or the errno value.
int Lookup(const std::string& p, struct stat& st, bool follow);
// A missing name, or a missing directory on the way to it.
inline bool NotExist(int err) { return err == ENOENT || err == ENOTDIR; }

struct Entry {
  std::string name;
  struct stat st;  // without following links
};
// The members of a directory sorted by name in byte order; members whose information cannot be
// read are left out, and so are upload temporaries (IsUploadTemp): a client never sees a file
// that is still arriving. "open <dir>: <reason>" when the directory cannot be listed.
Result<std::vector<Entry>> List(const std::string& dir);

// mkdir -p with mode 0755; "mkdir <p>: not a directory" names an existing non-directory.
Error MkdirAll(const std::string& p);
// Removes p with everything below it (links are removed, never followed); success when nothing
// is there.
Error RemoveAll(const std::string& p);
// rename(2): "rename <old> <new>: <reason>". With `noReplace`, a name at `to` (a dangling link
// included) is never replaced: kConflict "rename <old> <new>: file exists", `from` left as it
// is. That holds atomically where the file system supports RENAME_NOREPLACE; elsewhere a name
// is looked for right before the rename.
Error Rename(const std::string& from, const std::string& to, bool noReplace = false);
// Creates an empty file (mode 0666 less the umask) unless something exists there.
Error CreateEmpty(const std::string& p);

// Whether `name` (one path segment) has the exact form of an Upload's temporary file:
// "." + target name + ".upload-" + 16 lowercase hex digits.
bool IsUploadTemp(std::string_view name);
// Removes the upload temporary `p` unless a live Upload in this process owns it (one that a
// crash left behind); success when nothing is there.
Error RemoveStaleUpload(const std::string& p);
// Removes every stale upload temporary below `root` (RemoveStaleUpload), without following
// symbolic links and without entering other file systems (mount points may be slow network
// shares); visits at most `maxEntries` entries and stops early once `stop` is requested.
// Returns the number of files removed.
size_t SweepStaleUploads(const std::string& root, size_t maxEntries, std::stop_token stop = {});

// A new file that replaces `target` only when Commit succeeds: the bytes go to a temporary file
// in the target's directory, which is removed again when the upload is dropped uncommitted.
// A replaced regular file's permission bits are kept.
class Upload {
 public:
  Upload() = default;
  ~Upload();
  Upload(const Upload&) = delete;
  Upload& operator=(const Upload&) = delete;

  // "open <target>: <reason>" when no temporary file can be made beside it, or when the target
  // is a directory ("is a directory").
  Error Open(const std::string& target);
  Error Write(std::string_view data);
  // Copies the rest of `fd` (a regular file open for reading); gives up with "copy <source>:
  // cancelled" once `stop` is requested.
  Error CopyFrom(int fd, const std::string& source, std::stop_token stop = {});
  // Closes the temporary file and renames it over the target; sets `*stored` (when given) to
  // the status of the file it became, unless that could not be read. With `noReplace` it only
  // creates the target: kConflict (see Rename) when a name is there, and the temporary goes.
  Error Commit(std::optional<struct stat>* stored = nullptr, bool noReplace = false);

 private:
  void abort();
  std::string target_, temp_;
  int fd_ = -1;
};

// Copies the regular file `from` over `to` through an Upload; "copy <from>: not a regular file"
// for anything else (a named pipe is never opened for blocking reads). Once the bytes are
// copied, `mayReplace` (when given) is asked, against `to` as it is then, whether the copy may
// take its place: false when it refuses, with `to` untouched and the temporary removed.
Result<bool> CopyFile(const std::string& from, const std::string& to, std::stop_token stop = {},
                      const std::function<bool()>& mayReplace = {}, bool noReplace = false);

}  // namespace ondrel::webdav::files
