// Event ids and the event texts of stream entries.

#include "stream/position.h"

#include <gtest/gtest.h>

#include <string>

#include "stream/encode.h"

namespace ondrel::stream {
namespace {

// Every accepted text must come back from AppendPosition byte for byte, so the parser may not
// accept a second spelling of the same position. Every refused text must give one and the same
// code and message.
TEST(PositionTest, ParsesAndWritesBack) {
  struct Case {
    const char* text;
    bool ok;
  };
  // 18446744073709551615 is 2^64-1, the largest unsigned 64-bit number, and is accepted in both
  // places; the last row is one higher and must be refused, not wrapped to 0. Two parts are joined
  // by a single ".", and the same name may not occur twice.
  const Case cases[] = {
      {"meta-1714564800000-0", true},
      {"file-1714564800001-0.meta-1714564800000-0", true},
      {"meta-0-0", true},
      {"file-18446744073709551615-18446744073709551615", true},
      {"", false},
      {"meta", false},
      {"meta-1", false},
      {"meta-1-", false},
      {"meta--1-0", false},
      {"-1-0", false},
      {"Meta-1-0", false},
      {"meta-1-0.meta-2-0", false},
      {"meta-1-0.", false},
      {"meta-1-0..file-1-0", false},
      {"meta-1-0 ", false},
      {"meta-+1-0", false},
      {"file-18446744073709551616-0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParsePosition(c.text);
    // An assertion that ends the test, because the lines below read either the error or the value
    // and need the outcome to be the expected one.
    ASSERT_EQ(got.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(got.error().code(), ErrorCode::kInvalidArgument);
      EXPECT_EQ(got.error().message(), "invalid event id");
      continue;
    }
    std::string back;
    AppendPosition(back, *got);
    EXPECT_EQ(back, c.text);
  }
  // The parts keep the order in which they were written. The size is asserted before the elements
  // are indexed.
  auto two = ParsePosition("file-5-1.meta-7-2");
  ASSERT_TRUE(two.ok());
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].name, "file");
  EXPECT_EQ((*two)[0].id, (EntryId{5, 1}));
  EXPECT_EQ((*two)[1].id, (EntryId{7, 2}));
}

TEST(PositionTest, EntryIdsCompareAsNumbers) {
  // "10-0" is after "9-5" although it sorts before it as text.
  EXPECT_LT(*ParseEntryId("9-5"), *ParseEntryId("10-0"));
  // Equal milliseconds leave the sequence to decide: 2 is before 10, although "10-10" sorts before
  // "10-2" as text.
  EXPECT_LT(*ParseEntryId("10-2"), *ParseEntryId("10-10"));
  EXPECT_TRUE(ParseEntryId("0-0")->Zero());
  EXPECT_FALSE(ParseEntryId("10"));
}

TEST(EncodeTest, MetadataEvents) {
  struct Case {
    Fields fields;
    const char* id;
    const char* text;
  };
  // The texts end after one line break. The blank line that completes an event in the event stream
  // format is not part of them.
  const Case cases[] = {
      {{{"type", "set"}, {"key", "file:abc/title"}, {"ts", "1714564800000"}},
       "1714564800000-0",
       "event: set\ndata: {\"type\":\"set\",\"key\":\"file:abc/title\",\"ts\":1714564800000,"
       "\"hashId\":\"abc\",\"property\":\"title\"}\n"},
      // A property name may hold "/": the hash id ends at the first one.
      {{{"type", "del"}, {"key", "file:h/a/b"}, {"ts", "5"}},
       "5-0",
       "event: del\ndata: {\"type\":\"del\",\"key\":\"file:h/a/b\",\"ts\":5,\"hashId\":\"h\","
       "\"property\":\"a/b\"}\n"},
      {{{"type", "set"}, {"key", "file:h/"}, {"ts", "5"}},
       "5-0",
       "event: set\ndata: {\"type\":\"set\",\"key\":\"file:h/\",\"ts\":5,\"hashId\":\"h\","
       "\"property\":\"\"}\n"},
      // Keys that name no property carry neither hashId nor property.
      {{{"type", "xadd"}, {"key", "file:events"}, {"ts", "5"}},
       "5-0",
       "event: xadd\ndata: {\"type\":\"xadd\",\"key\":\"file:events\",\"ts\":5}\n"},
      {{{"type", "set"}, {"key", "file:/x"}, {"ts", "5"}},
       "5-0",
       "event: set\ndata: {\"type\":\"set\",\"key\":\"file:/x\",\"ts\":5}\n"},
      {{{"type", "set"}, {"key", "other/x"}, {"ts", "5"}},
       "5-0",
       "event: set\ndata: {\"type\":\"set\",\"key\":\"other/x\",\"ts\":5}\n"},
      // A missing or malformed ts is the entry id's milliseconds.
      {{{"type", "set"}, {"key", "k"}, {"ts", "x"}},
       "77-3",
       "event: set\ndata: {\"type\":\"set\",\"key\":\"k\",\"ts\":77}\n"},
      // A line break in the type cannot end the event early; no type, no event line.
      {{{"type", "a\nb"}, {"key", "k\n<"}, {"ts", "1"}},
       "1-0",
       "event: a b\ndata: {\"type\":\"a\\nb\",\"key\":\"k\\n\\u003c\",\"ts\":1}\n"},
      {{{"key", "k"}, {"ts", "1"}}, "1-0", "data: {\"type\":\"\",\"key\":\"k\",\"ts\":1}\n"},
  };
  // Only the "77-3" row tells the two sources of ts apart; in the others the field and the id's
  // milliseconds are equal.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(MetaEventText(c.id, c.fields), c.text);
  }
}

TEST(EncodeTest, FileEventsInThePollForm) {
  // Field values are all strings, yet size and timestamp must come out as JSON numbers, without
  // quotes.
  Fields add{{"type", "add"},
             {"path", "a/b.jpg"},
             {"size", "12"},
             {"timestamp", "1714564800001"},
             {"midhash256", "bagx"}};
  EXPECT_EQ(FileEventText("1714564800001-0", add),
            "event: add\ndata: {\"type\":\"add\",\"path\":\"a/b.jpg\",\"size\":12,"
            "\"timestamp\":1714564800001,\"midhash256\":\"bagx\"}\n");
  // There is no timestamp field here, so 1714564800002 comes from the entry id. An empty path is
  // still written, while the absent size and midhash256 are left out.
  Fields reset{{"type", "reset"}, {"path", ""}, {"watcherId", "startup"}};
  EXPECT_EQ(FileEventText("1714564800002-0", reset),
            "event: reset\ndata: {\"type\":\"reset\",\"path\":\"\",\"timestamp\":1714564800002,"
            "\"watcherId\":\"startup\"}\n");
  EXPECT_EQ(ResetEventText("meta"), "event: reset\ndata: {\"stream\":\"meta\"}\n");
}

}  // namespace
}  // namespace ondrel::stream
