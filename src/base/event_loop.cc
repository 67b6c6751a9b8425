/*
 * Keeps each thread's current event loop; a scope installs one, then flushes the log and restores
 * the previous.
 */
#include "base/event_loop.h"

#include "base/log.h"

namespace ondrel {

namespace {
thread_local EventLoop* t_loop = nullptr;
}  // namespace

EventLoop* CurrentEventLoop() { return t_loop; }

ScopedEventLoop::ScopedEventLoop(EventLoop* loop) : prev_(t_loop) { t_loop = loop; }
ScopedEventLoop::~ScopedEventLoop() {
  log::Flush();
  t_loop = prev_;
}

}  // namespace ondrel
