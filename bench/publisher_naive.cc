// The reference form of copying keyspace notifications into a stream: a receiving thread hands
// each notification to the copying loop through a queue of 100 (a notification that cannot be
// queued within 60 s is dropped), and the loop appends each with one blocking XADD. A broken
// subscription is dialled again and re-subscribed.
//
//   publisher_naive <port> <stream>     runs until killed; prints nothing.
#include <hiredis/hiredis.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace {

std::mutex mu;
std::condition_variable cv;
std::deque<std::pair<std::string, std::string>> queue;  // key, event
constexpr size_t kQueue = 100;

void receive(int port) {
  const std::string prefix = "__keyspace@0__:";
  while (true) {
    redisContext* c = redisConnect("127.0.0.1", port);
    if (!c || c->err) {
      if (c) redisFree(c);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    redisReply* r = static_cast<redisReply*>(redisCommand(c, "PSUBSCRIBE __keyspace@0__:file:*"));
    if (r) freeReplyObject(r);
    void* raw = nullptr;
    while (redisGetReply(c, &raw) == REDIS_OK) {
      auto* m = static_cast<redisReply*>(raw);
      if (m->type == REDIS_REPLY_ARRAY && m->elements == 4) {
        std::string channel(m->element[2]->str, m->element[2]->len);
        std::string event(m->element[3]->str, m->element[3]->len);
        if (channel.rfind(prefix, 0) == 0) channel.erase(0, prefix.size());
        std::unique_lock lk(mu);
        if (cv.wait_for(lk, std::chrono::seconds(60), [] { return queue.size() < kQueue; })) {
          queue.emplace_back(std::move(channel), std::move(event));
          cv.notify_all();
        }
      }
      freeReplyObject(m);
    }
    redisFree(c);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: publisher_naive <port> <stream>\n");
    return 2;
  }
  int port = std::atoi(argv[1]);
  std::string stream = argv[2];
  std::thread(receive, port).detach();
  redisContext* c = redisConnect("127.0.0.1", port);
  if (!c || c->err) return 1;
  while (true) {
    std::pair<std::string, std::string> n;
    {
      std::unique_lock lk(mu);
      cv.wait(lk, [] { return !queue.empty(); });
      n = std::move(queue.front());
      queue.pop_front();
      cv.notify_all();
    }
    if (n.first.find("__index__") != std::string::npos || n.first.rfind("file:", 0) != 0) continue;
    std::string ts = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
    const char* av[] = {"XADD", stream.c_str(),  "*",  "type",    n.second.c_str(),
                        "key",  n.first.c_str(), "ts", ts.c_str()};
    auto* r = static_cast<redisReply*>(redisCommandArgv(c, 9, av, nullptr));
    if (r) freeReplyObject(r);
  }
}
