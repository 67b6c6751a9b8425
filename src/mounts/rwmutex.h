#pragma once

#include <condition_variable>
#include <mutex>

namespace ondrel::mounts {

// A reader/writer lock that prefers writers: once a writer waits, new readers wait behind it,
// so a steady stream of readers cannot hold a change off for ever. Usable with std::unique_lock
// and std::shared_lock.
class RWMutex {
 public:
  void lock() {
    std::unique_lock lk(m_);
    ++writersWaiting_;
    cv_.wait(lk, [this] { return !writer_ && readers_ == 0; });
    --writersWaiting_;
    writer_ = true;
  }
  void unlock() {
    {
      std::lock_guard lk(m_);
      writer_ = false;
    }
    cv_.notify_all();
  }
  void lock_shared() {
    std::unique_lock lk(m_);
    cv_.wait(lk, [this] { return !writer_ && writersWaiting_ == 0; });
    ++readers_;
  }
  void unlock_shared() {
    bool last;
    {
      std::lock_guard lk(m_);
      last = --readers_ == 0;
    }
    if (last) cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int readers_ = 0;
  int writersWaiting_ = 0;
  bool writer_ = false;
};

}  // namespace ondrel::mounts
