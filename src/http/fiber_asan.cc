// The sanitizer build switches coroutine stacks with ucontext so that AddressSanitizer is told
// about every switch (BOOST_USE_UCONTEXT, BOOST_USE_ASAN). The system's Boost.Context library
// is built for fcontext and lacks the per-thread record that the ucontext fiber needs; it is
// defined here, as the library defines it in its ucontext build.
#if defined(BOOST_USE_UCONTEXT)

#include <boost/context/fiber.hpp>
#include <cstddef>

namespace boost::context::detail {

namespace {
thread_local fiber_activation_record* t_fiberCurrent = nullptr;
thread_local std::size_t t_fiberUsers = 0;
}  // namespace

fiber_activation_record_initializer::fiber_activation_record_initializer() noexcept {
  if (t_fiberUsers++ == 0) t_fiberCurrent = new fiber_activation_record();
}

fiber_activation_record_initializer::~fiber_activation_record_initializer() {
  if (--t_fiberUsers == 0) {
    delete t_fiberCurrent;
    t_fiberCurrent = nullptr;
  }
}

fiber_activation_record*& fiber_activation_record::current() noexcept {
  thread_local fiber_activation_record_initializer initializer;
  return t_fiberCurrent;
}

}  // namespace boost::context::detail

#endif
