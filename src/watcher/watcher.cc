#include "watcher/watcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <utility>

#include "base/fileutil.h"
#include "base/log.h"
#include "base/path.h"
#include "watcher/midhash.h"

namespace ondrel::watcher {

// One reported file of a walk. The texts are valid during the visit only.
struct Watcher::Found {
  const std::string& key;   // relative to the files directory
  const std::string& path;  // the walked path, hashed
  const struct stat& st;
};

// A fixed set of threads that compute hashes.
class Watcher::HashPool {
 public:
  explicit HashPool(unsigned threads) {
    for (unsigned i = 0; i < threads; i++) threads_.emplace_back([this] { run(); });
  }
  ~HashPool() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  size_t size() const { return threads_.size(); }

  std::future<void> Submit(std::function<void()> fn) {
    std::packaged_task<void()> task(std::move(fn));
    auto f = task.get_future();
    {
      std::lock_guard lk(mu_);
      jobs_.push_back(std::move(task));
    }
    cv_.notify_one();
    return f;
  }

 private:
  void run() {
    for (;;) {
      std::packaged_task<void()> job;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

namespace {

int64_t mtimeNanos(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Entries whose content can be hashed: regular files and links (followed when hashed; a link
// to anything but a regular file gets no hash). Pipes, sockets and devices are never opened.
bool hashable(const struct stat& st) { return S_ISREG(st.st_mode) || S_ISLNK(st.st_mode); }

// Regular files up to this size go to the hash threads in batches: handing one alone to a
// thread and back costs more than its hash.
constexpr off_t kInlineHashMax = 32 * 1024;
bool smallFile(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_size <= kInlineHashMax; }

// Events of one scan in walk order, with their hashes computed ahead on the pool: at most
// `window` files are in flight, and an event goes out only when every earlier one has. Small
// files travel to the pool in batches (one hand-over per batch), larger ones one by one.
class OrderedEmitter {
 public:
  // Hashes of some files, computed by one pool job.
  struct Job {
    std::vector<std::string> paths;
    std::vector<std::string> hashes;  // empty where the hash failed
    std::future<void> done;
    bool submitted = false;
  };
  struct Item {
    FileEvent event;
    std::string key;
    FileState state;
    std::shared_ptr<Job> job;  // null: no hash, or already computed
    size_t index = 0;
  };
  using Submit = std::function<std::future<void>(std::function<void()>)>;
  using Emit = std::function<void(Item&)>;

  static constexpr size_t kBatch = 64;

  // `submit` empty: every hash is computed in the calling thread.
  OrderedEmitter(Submit submit, size_t window, Emit emit)
      : submit_(std::move(submit)), window_(window), emit_(std::move(emit)) {}

  // Queues one file; `hashPath` empty: no hash. `small`: batched with other small files.
  void Add(FileEvent event, std::string key, FileState state, std::string hashPath,
           bool small) {
    Item it{std::move(event), std::move(key), std::move(state), nullptr, 0};
    if (!hashPath.empty()) {
      if (!submit_) {
        auto h = ComputeMidHash256(hashPath);
        if (h.ok()) it.event.MidHash256 = std::move(h.value());
      } else if (small) {
        if (!open_) open_ = std::make_shared<Job>();
        it.job = open_;
        it.index = open_->paths.size();
        open_->paths.push_back(std::move(hashPath));
        if (open_->paths.size() == kBatch) submitOpen();
      } else {
        auto job = std::make_shared<Job>();
        job->paths.push_back(std::move(hashPath));
        it.job = job;
        submit(*job);
      }
    }
    pending_.push_back(std::move(it));
    drain();
  }
  void Finish() {
    submitOpen();
    while (!pending_.empty()) emitFront();
  }

 private:
  void submit(Job& job) {
    job.hashes.resize(job.paths.size());
    job.done = submit_([&job] {
      for (size_t i = 0; i < job.paths.size(); i++) {
        auto h = ComputeMidHash256(job.paths[i]);
        if (h.ok()) job.hashes[i] = std::move(h.value());
      }
    });
    job.submitted = true;
  }
  void submitOpen() {
    if (open_) submit(*open_);
    open_.reset();
  }
  bool ready(const Item& it) const {
    return !it.job || (it.job->submitted &&
                       it.job->done.wait_for(std::chrono::seconds(0)) == std::future_status::ready);
  }
  void drain() {
    while (!pending_.empty()) {
      if (!ready(pending_.front()) && pending_.size() < window_) return;
      emitFront();
    }
  }
  void emitFront() {
    Item& f = pending_.front();
    if (f.job) {
      if (!f.job->submitted) submitOpen();
      f.job->done.wait();
      f.event.MidHash256 = std::move(f.job->hashes[f.index]);
    }
    f.state.MidHash = f.event.MidHash256;
    emit_(f);
    pending_.pop_front();
  }

  Submit submit_;
  size_t window_;
  Emit emit_;
  std::deque<Item> pending_;
  std::shared_ptr<Job> open_;  // the batch of small files being filled
};

// Reads the names of a directory (without "." and ".."), sorted byte-wise. False when the
// directory cannot be read.
bool readNames(DIR* d, std::vector<std::pair<std::string, unsigned char>>& out) {
  out.clear();
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) return false;
      break;
    }
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    out.emplace_back(n, e->d_type);
  }
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return true;
}

}  // namespace

Watcher::Watcher(Dispatcher& dispatcher, std::string filesPath, unsigned hashThreads)
    : dispatcher_(dispatcher), filesPath_(std::move(filesPath)) {
  if (hashThreads == 0) {
    hashThreads = std::clamp(std::thread::hardware_concurrency(), 1u, 16u);
  }
  if (hashThreads > 1) hashPool_ = std::make_unique<HashPool>(hashThreads);
}

Watcher::~Watcher() = default;

std::function<std::future<void>(std::function<void()>)> Watcher::submitter() {
  if (!hashPool_) return {};
  return [this](std::function<void()> fn) { return hashPool_->Submit(std::move(fn)); };
}

size_t Watcher::window() const { return hashPool_ ? 64 * hashPool_->size() : 1; }

void Watcher::walk(const std::string& root, std::stop_token stop,
                   const std::function<void(Found&)>& visit) const {
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0) return;
  auto rel = path::Rel(filesPath_, root);
  if (!S_ISDIR(st.st_mode)) {
    if (path::Base(root)[0] == '.') return;
    std::string key = rel ? *rel : root;
    Found f{key, root, st};
    visit(f);
    return;
  }
  // Children: key = keyRoot "/" name (just the name when keyRoot is "."), and the walked path
  // alike from the cleaned root, as a lexical join gives them.
  std::string keyBuf = rel ? *rel : path::Clean(root);
  std::string pathBuf = path::Clean(root);
  auto prefixOf = [](std::string& s) {
    if (s == ".") {
      s.clear();
    } else if (s != "/") {
      s.push_back('/');
    }
  };
  prefixOf(keyBuf);
  prefixOf(pathBuf);

  int rootFd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0) return;

  std::function<void(int)> walkDir = [&](int fd) {
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      ::close(fd);
      return;
    }
    std::vector<std::pair<std::string, unsigned char>> names;
    bool ok = readNames(d, names);
    if (!ok) {
      ::closedir(d);
      return;
    }
    const int dfd = ::dirfd(d);
    const size_t keyLen = keyBuf.size(), pathLen = pathBuf.size();
    for (const auto& [name, type] : names) {
      if (stop.stop_requested()) break;
      // A hidden entry that is known not to be a directory needs no status query.
      if (name[0] == '.' && type != DT_DIR && type != DT_UNKNOWN) continue;
      struct stat est;
      if (::fstatat(dfd, name.c_str(), &est, AT_SYMLINK_NOFOLLOW) != 0) continue;
      keyBuf.resize(keyLen);
      keyBuf += name;
      pathBuf.resize(pathLen);
      pathBuf += name;
      if (S_ISDIR(est.st_mode)) {
        int cfd = ::openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (cfd < 0) continue;  // unreadable: skipped with everything below it
        keyBuf.push_back('/');
        pathBuf.push_back('/');
        walkDir(cfd);
        continue;
      }
      if (name[0] == '.') continue;
      Found f{keyBuf, pathBuf, est};
      visit(f);
    }
    keyBuf.resize(keyLen);
    pathBuf.resize(pathLen);
    ::closedir(d);
  };
  walkDir(rootFd);
}

int64_t Watcher::ScanDirectory(const std::string& root, std::stop_token stop) {
  int64_t count = 0;
  OrderedEmitter out(submitter(), window(), [this](auto& it) {
    dispatcher_.Dispatch(std::move(it.event));
  });
  walk(root, stop, [&](Found& f) {
    FileEvent e;
    e.Type = std::string(kEventAdd);
    e.Path = f.key;
    e.Size = f.st.st_size;
    e.Timestamp = NowMS();
    out.Add(std::move(e), {}, {}, hashable(f.st) ? f.path : std::string(), smallFile(f.st));
    count++;
  });
  out.Finish();
  return count;
}

DiffResult Watcher::diffScan(const std::string& root, WatcherState& state,
                             std::stop_token stop) {
  DiffResult res;
  // The snapshot doubles as the set of keys not seen yet: every key found is taken out of it.
  FileStates unseen = state.GetAll();
  OrderedEmitter out(submitter(), window(), [&](auto& it) {
    state.Set(it.key, std::move(it.state));
    dispatcher_.Dispatch(std::move(it.event));
  });
  walk(root, stop, [&](Found& f) {
    const int64_t size = f.st.st_size, mtime = mtimeNanos(f.st);
    const char* type;
    auto it = unseen.find(f.key);
    if (it == unseen.end()) {
      type = kEventAdd.data();
      res.added++;
    } else {
      bool same = it->second.Size == size && it->second.MtimeNano == mtime;
      unseen.erase(it);
      if (same) return;
      type = kEventChange.data();
      res.changed++;
    }
    FileEvent e;
    e.Type = type;
    e.Path = f.key;
    e.Size = size;
    e.Timestamp = NowMS();
    out.Add(std::move(e), f.key, FileState{size, mtime, {}},
            hashable(f.st) ? f.path : std::string(), smallFile(f.st));
  });
  out.Finish();
  if (!stop.stop_requested()) {
    for (auto& [key, _] : unseen) {
      FileEvent e;
      e.Type = std::string(kEventDelete);
      e.Path = key;
      e.Timestamp = NowMS();
      dispatcher_.Dispatch(std::move(e));
      state.Delete(key);
      res.deleted++;
    }
  }
  res.total = static_cast<int64_t>(state.Count());
  return res;
}

DiffResult Watcher::ScanDirectoryDiff(const std::string& root, const std::string& watcherId,
                                      std::stop_token stop) {
  WatcherState& state = states_.GetOrCreate(watcherId);
  std::lock_guard scan(state.scanMutex());
  return diffScan(root, state, stop);
}

DiffResult Watcher::RescanDirectory(const std::string& root, const std::string& watcherId,
                                    std::stop_token stop) {
  WatcherState& state = states_.GetOrCreate(watcherId);
  std::lock_guard scan(state.scanMutex());
  states_.Clear(watcherId);
  return diffScan(root, state, stop);
}

Result<int64_t> Watcher::ScanMountPath(const std::string& given) {
  std::string p = given;
  if (given.rfind(filesPath_, 0) != 0) {
    std::string absPath = path::Abs(given), absFiles = path::Abs(filesPath_);
    if (absPath.rfind(absFiles, 0) == 0) p = absPath;
  }
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      LOGF("[Watcher] Mount path {} does not exist, skipping", p);
      return int64_t{0};
    }
    return fileutil::OSError("stat", p, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    LOGF("[Watcher] Mount path {} is not a directory, skipping", p);
    return int64_t{0};
  }
  LOGF("[Watcher] Scanning mount path: {}", p);
  int64_t n = ScanDirectory(p);
  LOGF("[Watcher] Mount scan complete: {} ({} files)", p, n);
  return n;
}

}  // namespace ondrel::watcher
