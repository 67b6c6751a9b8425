// File-watching figures: an unchanged difference scan of 100 000 files beside a sorted
// readdir + lstat walk in C and find(1); the first scan of 10 000 files of 2 MiB beside the
// serial hashing time divided by the hash threads; the producer (walk and hashes, events
// dropped) and the dispatcher alone; the events per second of a first scan of 100 000 small
// files. Usage: bench_watcher <redis-port> <work-dir> [diff|hash|produce|events]...
// BENCH_HASH_THREADS sets the hash threads.

#include "watcher/watcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "redis/pool.h"
#include "storage/client.h"
#include "watcher/dispatcher.h"
#include "watcher/midhash.h"

namespace {

using Clock = std::chrono::steady_clock;
using ondrel::watcher::Dispatcher;
using ondrel::watcher::Watcher;

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

template <class F>
double median(int runs, F f) {
  // Times each run on its own and returns the middle sample, so one slow run does not shift the
  // figure: with 7 runs it is index 3, the fourth fastest. An even count yields the upper of the
  // two middle samples. `runs` must be at least 1, since an empty vector has no element to return.
  std::vector<double> t;
  for (int i = 0; i < runs; i++) {
    auto s = Clock::now();
    f();
    t.push_back(secondsSince(s));
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// Creates one level only, so the parent must exist. The result is ignored, which lets a directory
// left by an earlier run pass.
void mkdirs(const std::string& p) { ::mkdir(p.c_str(), 0755); }

// 1000 directories of 100 files of a few bytes.
void makeSmallTree(const std::string& root) {
  struct stat st;
  // This is the last file the loops create, so its presence marks a finished tree. An interrupted
  // build lacks it and is written again from the start.
  if (::stat((root + "/d999/f099").c_str(), &st) == 0) return;
  mkdirs(root);
  char buf[64];
  for (int d = 0; d < 1000; d++) {
    std::snprintf(buf, sizeof buf, "/d%03d", d);
    std::string dir = root + buf;
    mkdirs(dir);
    for (int f = 0; f < 100; f++) {
      std::snprintf(buf, sizeof buf, "/f%03d", f);
      // The content is the name still in `buf`, such as "/f007", so each file is 5 bytes long.
      int fd = ::open((dir + buf).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      (void)!::write(fd, buf, std::strlen(buf));
      ::close(fd);
    }
  }
}

// 100 directories of 100 sparse files of 2 MiB, each with 4 KiB of its own in the middle.
void makeLargeTree(const std::string& root) {
  struct stat st;
  if (::stat((root + "/d99/f99").c_str(), &st) == 0) return;
  mkdirs(root);
  std::vector<char> data(4096);
  char buf[64];
  for (int d = 0; d < 100; d++) {
    std::snprintf(buf, sizeof buf, "/d%02d", d);
    std::string dir = root + buf;
    mkdirs(dir);
    for (int f = 0; f < 100; f++) {
      std::snprintf(buf, sizeof buf, "/f%02d", f);
      int fd = ::open((dir + buf).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      // The block starts at 1048576 - 2048 = 1046528 and so straddles the midpoint of the 2 MiB
      // file. The ftruncate then extends the file to full size, leaving the rest as holes that
      // read as zeros.
      std::fill(data.begin(), data.end(), static_cast<char>(d * 100 + f));
      (void)!::pwrite(fd, data.data(), data.size(), (1 << 20) - 2048);
      (void)!::ftruncate(fd, 2 << 20);
      ::close(fd);
    }
  }
}

// The reference walk: readdir, names sorted with strcmp, lstat of every entry by path.
long cwalk(const char* path) {
  DIR* d = opendir(path);
  if (!d) return 0;
  char** names = nullptr;
  size_t n = 0, cap = 0;
  struct dirent* e;
  while ((e = readdir(d)) != nullptr) {
    // Following "." would make the recursion enter the same directory again, and ".." would lead
    // it out of the tree.
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
    if (n == cap) {
      cap = cap ? cap * 2 : 64;
      names = static_cast<char**>(realloc(names, cap * sizeof *names));
    }
    // The name is copied because a later readdir may overwrite the entry.
    names[n++] = strdup(e->d_name);
  }
  // Closed before descending, so the recursion holds no more than one directory stream open,
  // however deep the tree is.
  closedir(d);
  qsort(names, n, sizeof *names,
        [](const void* a, const void* b) { return strcmp(*(char**)a, *(char**)b); });
  long files = 0;
  char full[4096];
  for (size_t i = 0; i < n; i++) {
    snprintf(full, sizeof full, "%s/%s", path, names[i]);
    struct stat st;
    // lstat does not follow links: a symbolic link to a directory counts as one file and is not
    // entered, which rules out cycles. An entry whose lstat fails is not counted.
    if (lstat(full, &st) == 0) {
      if (S_ISDIR(st.st_mode)) {
        files += cwalk(full);
      } else {
        files++;
      }
    }
    free(names[i]);
  }
  free(names);
  return files;
}

// A high-water mark for the whole process life; it never falls, even after memory is freed.
long peakRSSKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <redis-port> <work-dir> [diff|hash|produce|events]...\n",
                 argv[0]);
    return 2;
  }
  std::string port = argv[1], work = argv[2];
  std::vector<std::string> which(argv + 3, argv + argc);
  // "produce" runs only when it is named on the command line.
  if (which.empty()) which = {"diff", "hash", "events"};
  ondrel::storage::Client client;
  if (client.Connect("redis://127.0.0.1:" + port).failed()) {
    std::fprintf(stderr, "no redis on port %s\n", port.c_str());
    return 1;
  }
  auto raw = client.GetRedisClient();
  // Removes the event stream, so that a section does not start with entries left by an earlier
  // one.
  auto del = [&] {
    (void)raw->Do({"DEL", "file:events"}, ondrel::redis::After(std::chrono::seconds(30)));
  };
  // BENCH_HASH_THREADS: hash threads of the scans (default: one per core, at most 16).
  const char* ht = std::getenv("BENCH_HASH_THREADS");
  // Text that atoi reads as zero or less, such as "abc", falls back to the core count. The cap of
  // 16 is applied at each use, so 32 gives 16.
  const unsigned cores = ht != nullptr && std::atoi(ht) > 0 ? static_cast<unsigned>(std::atoi(ht))
                                                            : std::thread::hardware_concurrency();
  std::printf("hash threads: %u\n", std::min(cores, 16u));

  // Sections run in the order given, and a name that matches none is passed over silently.
  for (const auto& w : which) {
    if (w == "diff") {
      std::string tree = work + "/small";
      makeSmallTree(tree);
      Dispatcher d;
      d.SetStorageClient(&client);
      Watcher scanner(d, work, std::min(cores, 16u));
      auto first = scanner.ScanDirectoryDiff(tree, "bench");  // fills the memory
      d.Flush();
      del();
      double ours = median(7, [&] {
        auto r = scanner.ScanDirectoryDiff(tree, "bench");
        // The timing only counts as an unchanged scan if nothing is reported and the total matches
        // the first scan, so any difference ends the run.
        if (r.added + r.changed + r.deleted != 0 || r.total != first.total) std::abort();
      });
      double c = median(7, [&] {
        if (cwalk(tree.c_str()) != first.total) std::abort();
      });
      // Printing size and modification time makes find stat each file, which keeps its work
      // comparable to the other two walks.
      std::string cmd = "find '" + tree + "' -printf '%s %T@\\n' > /dev/null";
      double f = median(7, [&] { (void)!std::system(cmd.c_str()); });
      std::printf(
          "diff scan of an unchanged tree of %lld files: ours %.1f ms, C walk %.1f ms, "
          "find %.1f ms; ours/C %.2f (target <= 1.2), ours/find %.2f\n",
          static_cast<long long>(first.total), ours * 1e3, c * 1e3, f * 1e3, ours / c, ours / f);
    } else if (w == "hash") {
      std::string tree = work + "/large";
      makeLargeTree(tree);
      std::vector<std::string> files;
      char buf[64];
      for (int dd = 0; dd < 100; dd++) {
        for (int ff = 0; ff < 100; ff++) {
          std::snprintf(buf, sizeof buf, "/d%02d/f%02d", dd, ff);
          files.push_back(tree + buf);
        }
      }
      // The serial pass comes first, so the scan after it can find pages already in the page
      // cache.
      auto s = Clock::now();
      for (const auto& f : files) {
        if (ondrel::watcher::ComputeMidHash256(f).failed()) std::abort();
      }
      double serial = secondsSince(s);
      unsigned n = std::min(cores, 16u);
      del();
      Dispatcher d;
      d.SetStorageClient(&client);
      Watcher scanner(d, work, n);
      s = Clock::now();
      auto r = scanner.ScanDirectoryDiff(tree, "hash");
      // Flushed before the clock is read, so the scan's time includes handing over its events.
      d.Flush();
      // The ideal is `serial / n`: 8 s of serial hashing on 8 threads gives 1 s, and a scan of 1.2
      // s then has a ratio of 1.2, within the target.
      double par = secondsSince(s);
      // A new Watcher should report each of the 100 * 100 files as added; another count would make
      // the rates below meaningless.
      if (r.added != 10000) std::abort();
      std::printf(
          "first scan of 10000 files of 2 MiB on %u threads: %.0f files/s (%.2f s); "
          "serial hashing %.0f files/s (%.2f s, %.2f ms a file); "
          "scan / (serial / %u) = %.2f (target <= 1.3)\n",
          n, 10000 / par, par, 10000 / serial, serial, serial * 1e3 / 10000, n, par / (serial / n));
    } else if (w == "produce") {
      // The producer side alone: walk and hashes, events dropped (no client).
      std::string tree = work + "/small";
      makeSmallTree(tree);
      Dispatcher d;
      Watcher scanner(d, work, std::min(cores, 16u));
      auto s = Clock::now();
      int64_t n = scanner.ScanDirectory(tree);
      std::printf("walk + hash of %lld small files, events dropped: %.0f files/s\n",
                  static_cast<long long>(n), n / secondsSince(s));
      Dispatcher d2;
      d2.SetStorageClient(&client);
      del();
      s = Clock::now();
      for (int i = 0; i < 100000; i++) {
        // The events are made up and bypass the Watcher, so no walk or hashing enters the figure,
        // though building each event does.
        ondrel::watcher::FileEvent e;
        e.Type = "add";
        e.Path = "d000/f" + std::to_string(i);
        e.Size = 10;
        e.Timestamp = 1;
        d2.Dispatch(std::move(e));
      }
      d2.Flush();
      std::printf("dispatcher alone: %.0f events/s\n", 100000 / secondsSince(s));
      del();
    } else if (w == "events") {
      std::string tree = work + "/small";
      makeSmallTree(tree);
      del();
      // Taken before the scan because the peak includes earlier sections: if one reached 300 MiB
      // and this scan needs 200, both printed figures are 300.
      long before = peakRSSKiB();
      Dispatcher d;
      d.SetStorageClient(&client);
      Watcher scanner(d, work, std::min(cores, 16u));
      auto s = Clock::now();
      int64_t n = scanner.ScanDirectory(tree);
      d.Flush();
      double t = secondsSince(s);
      // Queried after `t` is taken, so the round trip is not timed; a failed query prints as -1.
      auto len = raw->Do({"XLEN", "file:events"}, ondrel::redis::After(std::chrono::seconds(30)));
      std::printf(
          "first scan of %lld small files: %.0f events/s written (%.2f s, XLEN %lld); "
          "peak RSS of this process %ld MiB (%ld MiB before the scan)\n",
          static_cast<long long>(n), n / t, t, static_cast<long long>(len.ok() ? len->integer : -1),
          peakRSSKiB() / 1024, before / 1024);
      del();
    }
  }
  return 0;
}
