// The floor of a pattern listing: SCAN MATCH over the whole key space with a chosen COUNT,
// one round trip per page on one connection, every key written to stdout (as redis-cli --scan
// does). Built and run by bench/kv.sh.
//
//   kv_floor <port> <pattern> <count>

#include <hiredis/hiredis.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s port pattern count\n", argv[0]);
    return 2;
  }
  redisContext* c = redisConnect("127.0.0.1", std::atoi(argv[1]));
  if (c == nullptr || c->err) {
    std::fprintf(stderr, "connect failed\n");
    return 1;
  }
  std::string cursor = "0";
  long keys = 0;
  do {
    const char* args[] = {"SCAN", cursor.c_str(), "MATCH", argv[2], "COUNT", argv[3]};
    auto* r = static_cast<redisReply*>(redisCommandArgv(c, 6, args, nullptr));
    if (r == nullptr || r->type != REDIS_REPLY_ARRAY || r->elements != 2) {
      std::fprintf(stderr, "scan failed\n");
      return 1;
    }
    cursor.assign(r->element[0]->str, r->element[0]->len);
    for (size_t i = 0; i < r->element[1]->elements; ++i) {
      const redisReply* k = r->element[1]->element[i];
      std::fwrite(k->str, 1, k->len, stdout);
      std::fputc('\n', stdout);
      ++keys;
    }
    freeReplyObject(r);
  } while (cursor != "0");
  std::fflush(stdout);
  redisFree(c);
  return keys >= 0 ? 0 : 1;
}
