/*
 * Checks that XML text parses into a tree of namespace-resolved nodes, that the tree can be
 * written back out, and that malformed or too deeply nested input is refused. Parse returns a
 * result that must be tested before the root node is read. Output is compared as exact text, so a
 * change in prefix naming or escaping shows up here.
 */
#include "webdav/xml.h"

#include <gtest/gtest.h>

#include <string>

namespace ondrel::webdav::xml {
namespace {

TEST(XmlTest, ParsesNamespacesAndMixedContent) {
  auto doc = Parse(
      "<?xml version=\"1.0\"?>\n"
      "<D:lockinfo xmlns:D='DAV:' xmlns:x=\"urn:x\">"
      "<D:lockscope><D:exclusive/></D:lockscope>"
      "<D:owner>me <x:href a=\"1\" x:b=\"2\">http://a/?q=1&amp;r</x:href> <plain/></D:owner>"
      "</D:lockinfo>");
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  EXPECT_TRUE(doc->Is("DAV:", "lockinfo"));
  const Node* scope = doc->Child("DAV:", "lockscope");
  ASSERT_NE(scope, nullptr);
  EXPECT_NE(scope->Child("DAV:", "exclusive"), nullptr);
  EXPECT_EQ(scope->Child("DAV:", "shared"), nullptr);
  const Node* owner = doc->Child("DAV:", "owner");
  ASSERT_NE(owner, nullptr);
  ASSERT_EQ(owner->Elements().size(), 2u);
  EXPECT_EQ(owner->Elements()[0]->Text(), "http://a/?q=1&r");
  // Serialized children carry their namespaces and escapes, so they read back the same.
  std::string again = SerializeChildren(*owner);
  // A default namespace does not apply to attributes, so b needs the generated prefix a0 while
  // href can use plain xmlns.
  EXPECT_EQ(again,
            "me <href xmlns=\"urn:x\" a=\"1\" xmlns:a0=\"urn:x\" a0:b=\"2\">http://a/?q=1&amp;r"
            "</href> <plain/>");
  // The children are a fragment with text and two elements, so they need a single root to parse.
  auto back = Parse("<w>" + again + "</w>");
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->Elements()[0]->ns, "urn:x");
  // Index 1 is b, because namespace declarations are not kept in attrs.
  EXPECT_EQ(back->Elements()[0]->attrs[1].ns, "urn:x");
  EXPECT_EQ(back->Elements()[1]->ns, "");
}

TEST(XmlTest, DefaultNamespaceResetInsideSerialization) {
  auto doc = Parse("<p xmlns=\"urn:a\"><q xmlns=\"\">t&lt;</q></p>");
  ASSERT_TRUE(doc.ok());
  // Without xmlns="" on q, reading the output back would put q in urn:a.
  EXPECT_EQ(Serialize(*doc), "<p xmlns=\"urn:a\"><q xmlns=\"\">t&lt;</q></p>");
}

TEST(XmlTest, RefusesBadDocuments) {
  const char* bad[] = {
      "",
      "<a>",
      "<a></b>",
      "<a xmlns:D='DAV:'><E:x/></a>",  // undeclared prefix
      "<?xml version=\"1.0\"?><!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>",
      "<!DOCTYPE a SYSTEM \"file:///etc/passwd\"><a/>",
      "<a>&undefined;</a>",
      "<a/><b/>",
  };
  for (const char* doc : bad) EXPECT_TRUE(Parse(doc).failed()) << doc;
  std::string deep;
  // The tags balance, so depth alone causes the failure; exactly kMaxDepth levels still parse.
  for (int i = 0; i < kMaxDepth + 1; ++i) deep += "<a>";
  for (int i = 0; i < kMaxDepth + 1; ++i) deep += "</a>";
  EXPECT_TRUE(Parse(deep).failed());
  std::string ok;
  for (int i = 0; i < kMaxDepth; ++i) ok += "<a>";
  for (int i = 0; i < kMaxDepth; ++i) ok += "</a>";
  EXPECT_TRUE(Parse(ok).ok());
}

TEST(XmlTest, EscapesText) {
  EXPECT_EQ(Escape("a&b<c>d\"e"), "a&amp;b&lt;c&gt;d\"e");
  // Passing true also escapes quotes, as attribute values need. A literal carriage return would be
  // normalized away on parsing, so it is written as a character reference.
  EXPECT_EQ(Escape("\"\r", true), "&quot;&#13;");
}

}  // namespace
}  // namespace ondrel::webdav::xml
