#pragma once

// The scanner's ordered output: events in walk order, their hashes computed ahead.

#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "watcher/event.h"
#include "watcher/state.h"

namespace ondrel::watcher {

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
  void Add(FileEvent event, std::string key, FileState state, std::string hashPath, bool small);
  // Emits every queued file, waiting for their hashes.
  void Finish();

 private:
  void submit(Job& job);
  void submitOpen();
  bool ready(const Item& it) const;
  void drain();
  void emitFront();

  Submit submit_;
  size_t window_;
  Emit emit_;
  std::deque<Item> pending_;
  std::shared_ptr<Job> open_;  // the batch of small files being filled
};

}  // namespace ondrel::watcher
