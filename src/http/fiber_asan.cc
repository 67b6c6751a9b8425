// The sanitizer build switches coroutine stacks with ucontext so that AddressSanitizer is told
// about every switch (BOOST_USE_UCONTEXT, BOOST_USE_ASAN). The system's Boost.Context library
// is built for fcontext and lacks the per-thread record that the ucontext fiber needs; it is
// defined here, as the library defines it in its ucontext build.
#if defined(BOOST_USE_UCONTEXT)

#include <fcntl.h>
#include <ucontext.h>
#include <unistd.h>

#include <boost/context/fiber.hpp>
#include <cstddef>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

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

namespace {

// AddressSanitizer warns once per process, on standard error, at the first stack switch
// through swapcontext ("doesn't fully support makecontext/swapcontext"); the switches are
// annotated (BOOST_USE_ASAN), and the line would break the log's format. So the first switch
// happens here, before main and its threads, with standard error pointed at /dev/null.
ucontext_t quietMain, quietSide;
char quietStack[64 * 1024];
#if defined(__SANITIZE_ADDRESS__)
// The switches are announced like the fibers' own: AddressSanitizer then knows the stack it
// runs on at every moment.
void* quietFake = nullptr;
const void* mainBottom = nullptr;
size_t mainSize = 0;
#endif

void QuietEntry() {
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_finish_switch_fiber(nullptr, &mainBottom, &mainSize);
  __sanitizer_start_switch_fiber(nullptr, mainBottom, mainSize);  // this context ends here
#endif
}

struct QuietFirstSwitch {
  QuietFirstSwitch() {
    int saved = ::dup(2);
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved < 0 || null < 0) return;
    ::dup2(null, 2);
    if (::getcontext(&quietSide) == 0) {
      quietSide.uc_stack.ss_sp = quietStack;
      quietSide.uc_stack.ss_size = sizeof quietStack;
      quietSide.uc_link = &quietMain;
      ::makecontext(&quietSide, QuietEntry, 0);
#if defined(__SANITIZE_ADDRESS__)
      __sanitizer_start_switch_fiber(&quietFake, quietStack, sizeof quietStack);
#endif
      ::swapcontext(&quietMain, &quietSide);
#if defined(__SANITIZE_ADDRESS__)
      __sanitizer_finish_switch_fiber(quietFake, nullptr, nullptr);
#endif
    }
    ::dup2(saved, 2);
    ::close(saved);
    ::close(null);
  }
} quietFirstSwitch;

}  // namespace

#endif
