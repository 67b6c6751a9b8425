#include "watcher/midhash.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "base/fileutil.h"
#include "base/ident.h"

namespace ondrel::watcher {
namespace {

using fileutil::FD;

Error notRegular(const std::string& path, mode_t mode) {
  if (S_ISDIR(mode)) return fileutil::OSError("read", path, EISDIR);
  return Error(path + ": not a regular file");
}

std::atomic<uint64_t> g_hashed{0}, g_hashNs{0};

// Counts one hash and its time, on every way out.
struct HashTimer {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  ~HashTimer() {
    g_hashed.fetch_add(1, std::memory_order_relaxed);
    g_hashNs.fetch_add(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                 std::chrono::steady_clock::now() - start)
                                                 .count()),
                       std::memory_order_relaxed);
  }
};

}  // namespace

MidHashStats GetMidHashStats() {
  return {g_hashed.load(std::memory_order_relaxed),
          static_cast<double>(g_hashNs.load(std::memory_order_relaxed)) / 1e9};
}

Result<std::string> ComputeMidHash256(const std::string& path) {
  const HashTimer timer;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fileutil::OSError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return notRegular(path, st.st_mode);
  const int64_t size = st.st_size;

  // O_NONBLOCK: should the entry have been swapped for a named pipe since the status query,
  // opening it must not wait for a writer; the descriptor is checked again below.
  FD f{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
  if (f.fd < 0) return fileutil::OSError("open", path, errno);
  struct stat fst;
  if (::fstat(f.fd, &fst) != 0) return fileutil::OSError("stat", path, errno);
  if (!S_ISREG(fst.st_mode)) return notRegular(path, fst.st_mode);

  return hashOpenFile(f.fd, size, path);
}

Result<std::string> hashOpenFile(int fd, int64_t size, const std::string& path) {
  int64_t offset = 0, length = size;
  if (size > kMidHashWindow) {
    length = kMidHashWindow;
    offset = (size - kMidHashWindow) / 2;
  }
  // One buffer per thread, reused: scans hash many files one after another.
  thread_local std::vector<unsigned char> buf;
  buf.resize(static_cast<size_t>(length));
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, offset + got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fileutil::OSError("read", path, errno);
    }
    if (n == 0) break;  // the file shrank: the rest of the window stays zero
    got += static_cast<size_t>(n);
  }
  if (got < buf.size()) std::memset(buf.data() + got, 0, buf.size() - got);

  unsigned char prefix[8];
  for (int i = 0; i < 8; i++)
    prefix[i] = static_cast<unsigned char>(uint64_t(size) >> (56 - 8 * i));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int dlen = 0;
  // The algorithm is fetched once and each thread keeps its context: an implicit fetch per
  // digest takes the library's global locks, which serialises the hashing threads.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  thread_local std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(),
                                                                      EVP_MD_CTX_free);
  bool ok = sha256 != nullptr && ctx != nullptr &&
            EVP_DigestInit_ex(ctx.get(), sha256, nullptr) == 1 &&
            EVP_DigestUpdate(ctx.get(), prefix, sizeof prefix) == 1 &&
            EVP_DigestUpdate(ctx.get(), buf.data(), buf.size()) == 1 &&
            EVP_DigestFinal_ex(ctx.get(), digest, &dlen) == 1 && dlen == 32;
  if (!ok) return Error("sha256 failed");

  std::string cid("\x01\x80\x20\x80\x20\x20", 6);
  cid.append(reinterpret_cast<const char*>(digest), 32);
  return "b" + ident::Base32(cid);
}

}  // namespace ondrel::watcher
