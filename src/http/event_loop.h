#pragma once

// The EventLoop of an I/O thread, on its io_context. Internal to src/http.

#include <boost/asio/io_context.hpp>
#include <memory>

#include "base/event_loop.h"

namespace ondrel::http {

// Created for an I/O thread; its thread calls End() once the io_context's run() returned for
// good, after which Post refuses and the descriptors and timers are gone (the io_context may
// then be destroyed while holders of the loop still call Post or Forget).
std::shared_ptr<EventLoop> MakeIoEventLoop(boost::asio::io_context& ctx);
// Called by the loop's thread: before it runs the io_context, and once run() returned for good.
void SetLoopThread(EventLoop& loop);
void EndIoEventLoop(EventLoop& loop);

}  // namespace ondrel::http
