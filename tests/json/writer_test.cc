/*
 * Pins the exact bytes the JSON writer produces, both compact and indented. Quoted isolates the
 * string escaping, and the Writer tests chain calls that open containers, add keys and values and
 * close them again, then compare the full text. str() reads the text in place, while Finish and
 * Take are called on a moved writer, which is not used afterwards.
 */
#include "json/writer.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace ondrel::json {
namespace {

// Starts from a buffer with content, so an AppendQuoted that overwrote instead of appending would
// be noticed; 7 is the length of the prefix cut off again.
std::string Quoted(std::string_view s) {
  std::string out = "prefix:";
  AppendQuoted(out, s);
  return out.substr(7);
}

TEST(AppendQuoted, Escaping) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain / text", R"("plain / text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x1b\x1f\x7f", 4), "\"\\u0000\\u001b\\u001f\x7f\""},
      {"<a href>&", R"("\u003ca href\u003e\u0026")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"\xFF"
       "x\xE2\x82\x41",
       R"("\ufffdx\ufffd\ufffdA")"},
      {"\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBD", "\"\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBD\""},
      {"", R"("")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quoted(in), want) << ::testing::PrintToString(in);
}

// A byte that needs escaping is found wherever it stands in texts of every length (the scan
// runs in blocks of 16 and 8 bytes with a tail), in a lone string and in an object member.
TEST(AppendQuoted, SpecialByteAtEveryPosition) {
  const std::pair<std::string, std::string> specials[] = {
      {"\"", "\\\""},      {"\\", "\\\\"},           {"<", "\\u003c"},
      {">", "\\u003e"},    {"&", "\\u0026"},         {"\n", "\\n"},
      {"\x1f", "\\u001f"}, {"\xC3\xA9", "\xC3\xA9"}, {"\xFF", "\\ufffd"},
  };
  // Lengths up to 40 reach each mix of blocks and tail: 27, for one, is 16 + 8 + 3.
  for (size_t len = 1; len <= 40; ++len) {
    for (size_t at = 0; at < len; ++at) {
      for (const auto& [raw, escaped] : specials) {
        std::string in(len, 'a'), want(len, 'a');
        // One letter gives way to the special text, so the two-byte character makes the input one
        // byte longer than len.
        in.replace(at, 1, raw);
        want.replace(at, 1, escaped);
        ASSERT_EQ(Quoted(in), "\"" + want + "\"") << len << " " << at;
        Writer w;
        w.BeginObject().Field(in, in).EndObject();
        ASSERT_EQ(w.str(), "{\"" + want + "\":\"" + want + "\"}") << len << " " << at;
      }
    }
    // The counterpart without special bytes: "~" is the highest printable ASCII character and must
    // not be taken for one that needs escaping.
    Writer w;
    w.BeginObject().Field(std::string(len, 'k'), std::string(len, '~')).EndObject();
    EXPECT_EQ(w.str(), "{\"" + std::string(len, 'k') + "\":\"" + std::string(len, '~') + "\"}");
  }
}

// Both layout tests write this same document, so their expected texts differ just in whitespace
// and the final line feed.
void WriteWatchers(Writer& w) {
  w.BeginObject().Field("version", 1).Key("watchers").BeginArray();
  w.BeginObject()
      .Field("id", "3f2a9c1d")
      .Field("path", "/files/a&b")
      .Field("intervalMs", int64_t{30000})
      .Field("enabled", true)
      .Field("createdAt", int64_t{1714564800000})
      .EndObject();
  w.EndArray().EndObject();
}

TEST(Writer, IndentedFileLayout) {
  Writer w = Writer::Indented();
  WriteWatchers(w);
  EXPECT_EQ(w.str(),
            "{\n"
            "  \"version\": 1,\n"
            "  \"watchers\": [\n"
            "    {\n"
            "      \"id\": \"3f2a9c1d\",\n"
            "      \"path\": \"/files/a\\u0026b\",\n"
            "      \"intervalMs\": 30000,\n"
            "      \"enabled\": true,\n"
            "      \"createdAt\": 1714564800000\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(Writer, CompactBodyEndsWithOneLineFeed) {
  Writer w;
  WriteWatchers(w);
  // Finish adds the closing line feed; the indented text read through str() above has none.
  EXPECT_EQ(std::move(w).Finish(),
            "{\"version\":1,\"watchers\":[{\"id\":\"3f2a9c1d\",\"path\":\"/files/a\\u0026b\","
            "\"intervalMs\":30000,\"enabled\":true,\"createdAt\":1714564800000}]}\n");
}

// Empty containers stay on one line even when indenting, and Raw text goes in as given, without
// being laid out again. INT64_MIN checks the number whose absolute value does not fit in int64_t.
TEST(Writer, EmptyContainersNullsAndScalars) {
  Writer w = Writer::Indented();
  w.BeginObject()
      .Key("list")
      .BeginArray()
      .EndArray()
      .Key("map")
      .BeginObject()
      .EndObject()
      .Key("absent")
      .Null()
      .Key("raw")
      .Raw("{\"x\":1}")
      .Key("neg")
      .Int(INT64_MIN)
      .Key("arr")
      .BeginArray()
      .Int(0)
      .Bool(false)
      .String("s")
      .EndArray()
      .EndObject();
  EXPECT_EQ(w.str(),
            "{\n"
            "  \"list\": [],\n"
            "  \"map\": {},\n"
            "  \"absent\": null,\n"
            "  \"raw\": {\"x\":1},\n"
            "  \"neg\": -9223372036854775808,\n"
            "  \"arr\": [\n"
            "    0,\n"
            "    false,\n"
            "    \"s\"\n"
            "  ]\n"
            "}");

  Writer c;
  // An empty container must still count as an element, or the comma after it would be lost.
  c.BeginArray().BeginArray().EndArray().BeginObject().EndObject().Null().EndArray();
  EXPECT_EQ(std::move(c).Take(), "[[],{},null]");
  Writer s;
  s.String("top");
  EXPECT_EQ(std::move(s).Finish(), "\"top\"\n");
}

// Deeper than the levels the writer keeps in place: commas and closes stay right at every level.
TEST(Writer, DeepNesting) {
  Writer w;
  std::string want;
  // With two levels instead of 100 the text would be [0,[1,null],"x"]: the string written after
  // each close shows that the outer level still knows it needs a comma.
  for (int d = 0; d < 100; d++) {
    w.BeginArray().Int(d);
    want += "[" + std::to_string(d) + ",";
  }
  w.Null();
  want += "null";
  for (int d = 99; d > 0; d--) {
    w.EndArray().String("x");
    want += "],\"x\"";
  }
  w.EndArray();
  EXPECT_EQ(w.str(), want + "]");
}

TEST(Writer, MapKeysFollowTheCallersOrder) {
  std::map<std::string, std::string> m = {{"b", "2"}, {"B", "1"}, {"a", "3"}};
  Writer w;
  w.BeginObject();
  // std::map iterates in byte order, so B comes before a; the writer keeps that order and sorts
  // nothing itself.
  for (const auto& [k, v] : m) w.Field(k, v);
  w.EndObject();
  EXPECT_EQ(w.str(), R"({"B":"1","a":"3","b":"2"})");
}

}  // namespace
}  // namespace ondrel::json
