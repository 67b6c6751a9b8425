#include "http/header.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ondrel::http {
namespace {

std::vector<std::string> Listed(const Headers& h) {
  std::vector<std::string> out;
  for (const Headers::Field& f : h.All()) out.push_back(f.name + ": " + f.value);
  return out;
}

TEST(HeadersTest, NamesIgnoreCaseAndOrderIsKept) {
  Headers h;
  h.Add("Content-Type", "text/plain");
  h.Add("X-A", "1");
  h.Add("x-a", "2");
  h.Add("Etag", "\"e\"");
  EXPECT_EQ(h.Get("X-a"), "1");
  EXPECT_EQ(h.Values("X-A"), (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(h.Has("ETAG"));
  EXPECT_FALSE(h.Has("X-B"));
  EXPECT_EQ(h.Get("X-B"), "");

  // Set keeps the place of the first field of the name and drops the others.
  h.Set("X-A", "3");
  EXPECT_EQ(Listed(h),
            (std::vector<std::string>{"Content-Type: text/plain", "X-A: 3", "Etag: \"e\""}));
  h.Set("Content-Length", "5");
  h.Del("content-type");
  EXPECT_EQ(Listed(h), (std::vector<std::string>{"X-A: 3", "Etag: \"e\"", "Content-Length: 5"}));

  // A cleared set reuses its fields' strings; the next fields show nothing of the old ones.
  h.Clear();
  EXPECT_TRUE(h.All().empty());
  EXPECT_FALSE(h.Has("X-A"));
  h.Add("X-A", "9");
  h.Set("Other", "o");
  EXPECT_EQ(Listed(h), (std::vector<std::string>{"X-A: 9", "Other: o"}));
  Headers copy = h;
  EXPECT_EQ(Listed(copy), Listed(h));
}

TEST(HeadersTest, CanonicalKeys) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"x-kv-index-warning", "X-Kv-Index-Warning"},
      {"CONTENT-TYPE", "Content-Type"},
      {"etag", "Etag"},
      {"-a--b-", "-A--B-"},
      {"x_y.z", "X_y.z"},
      {"bad name", "bad name"},  // not a token: unchanged
      {"bad:name", "bad:name"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CanonicalHeaderKey(c.in), c.out) << c.in;
    std::string out = "pre";
    AppendCanonicalHeaderKey(out, c.in);
    EXPECT_EQ(out, std::string("pre") + c.out) << c.in;
  }
}

}  // namespace
}  // namespace ondrel::http
