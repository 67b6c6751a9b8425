// Stack that a JSON value costs per level of nesting in this build: parses arrays and objects
// nested `depth` deep (json::ParseFirst, as request bodies are read) and frees them, on a thread
// whose stack is painted beforehand, and reports the deepest byte touched. The reader's depth
// limit (json/depth.h) is derived from these figures.
// Usage: bench_json_depth [depth...]   (default 1000 4000 8000)

#include <pthread.h>
#include <sys/mman.h>

#include <boost/json/value.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "json/depth.h"
#include "json/read.h"

namespace {

constexpr size_t kStack = 64u << 20;
constexpr unsigned char kPaint = 0xA5;

struct Job {
  std::string text;
  size_t used = 0;
  bool ok = false;
};

void* Run(void* arg) {
  auto* job = static_cast<Job*>(arg);
  size_t at = 0;
  auto v = ondrel::json::ParseFirst([&](char* buf, size_t n) -> ondrel::Result<size_t> {
    size_t k = std::min(n, job->text.size() - at);
    std::memcpy(buf, job->text.data() + at, k);
    at += k;
    return k;
  });
  job->ok = v.ok();
  if (v.ok()) {
    boost::json::value copy = *v;  // a copy and two frees: the recursive walks of a value
    (void)copy;
  }
  return nullptr;
}

size_t Measure(const std::string& text, bool* ok) {
  void* mem = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) std::abort();
  std::memset(mem, kPaint, kStack);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstack(&attr, mem, kStack);
  Job job;
  job.text = text;
  pthread_t t;
  if (pthread_create(&t, &attr, Run, &job) != 0) std::abort();
  pthread_join(t, nullptr);
  const auto* p = static_cast<const unsigned char*>(mem);
  size_t low = 0;
  while (low < kStack && p[low] == kPaint) ++low;
  ::munmap(mem, kStack);
  *ok = job.ok;
  return kStack - low;
}

std::string Nested(int depth, bool objects) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += objects ? "{\"a\":" : "[";
  s += objects ? "1" : "";
  for (int i = 0; i < depth; ++i) s += objects ? "}" : "]";
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> depths;
  for (int i = 1; i < argc; ++i) depths.push_back(std::atoi(argv[i]));
  if (depths.empty()) depths = {1000, 4000, 8000};
  bool ok = false;
  size_t base = std::max(Measure("[]", &ok), Measure("{\"a\":1}", &ok));
  std::printf("build: %s; depth limit %d; stack per level assumed %zu bytes\n",
#if defined(__SANITIZE_ADDRESS__)
              "sanitizer",
#else
              "release",
#endif
              ondrel::json::kMaxDepth, ondrel::json::kStackPerLevel);
  std::printf("stack at depth 1: %zu bytes\n", base);
  for (int d : depths) {
    for (bool objects : {false, true}) {
      size_t used = Measure(Nested(d, objects), &ok);
      std::printf("%-7s depth %6d: %9zu bytes, %6.1f per level%s\n", objects ? "objects" : "arrays",
                  d, used, static_cast<double>(used - base) / d, ok ? "" : " (refused)");
    }
  }
  return 0;
}
