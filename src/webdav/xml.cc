/*
 * Turns a request body into a tree of nodes and turns such trees back into text. Parse drives
 * expat, whose callbacks grow the tree through a Builder passed as user data. The callbacks report
 * their own refusals through a stored message, which Parse examines once expat returns.
 * Serializing walks the tree recursively and declares namespaces afresh, so the prefixes of the
 * input are not preserved.
 */
#include "webdav/xml.h"

#include <expat.h>

#include <memory>

namespace ondrel::webdav::xml {
namespace {

// Expat reports a namespaced name as "namespace<sep>local"; a blank never occurs in either.
constexpr char kSep = ' ';

// A name without a separator has no namespace and leaves `ns` empty.
void splitName(const XML_Char* name, std::string& ns, std::string& local) {
  std::string_view s(name);
  auto sep = s.rfind(kSep);
  if (sep == std::string_view::npos) {
    ns.clear();
    local.assign(s);
  } else {
    ns.assign(s.substr(0, sep));
    local.assign(s.substr(sep + 1));
  }
}

struct Builder {
  XML_Parser parser = nullptr;
  Node root;
  bool haveRoot = false;
  // The open elements, outermost first, pointing into the tree. The pointers stay valid because a
  // `children` vector grows only while its owner is on top, when none of the elements in that
  // vector is open.
  std::vector<Node*> stack;
  std::string error;

  // Keeps the first reason, since expat may still deliver a callback after being stopped.
  // XML_FALSE makes the stop final.
  void fail(std::string why) {
    if (error.empty()) error = std::move(why);
    XML_StopParser(parser, XML_FALSE);
  }

  static void OnStart(void* ud, const XML_Char* name, const XML_Char** atts) {
    auto* b = static_cast<Builder*>(ud);
    // Tested before the push: with kMaxDepth at 64, the 64th level is accepted and the 65th
    // refused.
    if (static_cast<int>(b->stack.size()) >= kMaxDepth) {
      b->fail("xml: nesting too deep");
      return;
    }
    Node n;
    splitName(name, n.ns, n.local);
    // Expat passes names and values alternately, ended by a null name.
    for (int i = 0; atts[i] != nullptr; i += 2) {
      Attr a;
      splitName(atts[i], a.ns, a.local);
      a.value = atts[i + 1];
      n.attrs.push_back(std::move(a));
    }
    Node* placed;
    if (b->stack.empty()) {
      b->root = std::move(n);
      b->haveRoot = true;
      placed = &b->root;
    } else {
      auto& kids = b->stack.back()->children;
      kids.push_back(std::move(n));
      placed = &kids.back();
    }
    b->stack.push_back(placed);
  }

  static void OnEnd(void* ud, const XML_Char*) {
    auto* b = static_cast<Builder*>(ud);
    if (!b->stack.empty()) b->stack.pop_back();
  }

  static void OnText(void* ud, const XML_Char* s, int len) {
    auto* b = static_cast<Builder*>(ud);
    if (b->stack.empty()) return;
    auto& kids = b->stack.back()->children;
    // Expat may deliver one run of text in several calls; they are joined so that the tree holds a
    // single text node.
    if (kids.empty() || !kids.back().isText) {
      Node t;
      t.isText = true;
      kids.push_back(std::move(t));
    }
    kids.back().text.append(s, static_cast<size_t>(len));
  }

  static void OnDoctype(void* ud, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<Builder*>(ud)->fail("xml: document type declarations are not accepted");
  }
};

struct ParserFree {
  void operator()(XML_ParserStruct* p) const { XML_ParserFree(p); }
};

// Namespace declarations in force while serializing: the default namespace only, plus prefixes
// made up for namespaced attributes on the element that carries them.
void serialize(const Node& n, const std::string& parentDefault, std::string& out) {
  if (n.isText) {
    out += Escape(n.text);
    return;
  }
  out.push_back('<');
  out += n.local;
  // Declared only on a change. A child without a namespace inside a namespaced parent gets an
  // empty declaration, which cancels the inherited default.
  if (n.ns != parentDefault) {
    out += " xmlns=\"";
    out += Escape(n.ns, true);
    out += '"';
  }
  int prefixes = 0;
  for (const auto& a : n.attrs) {
    out.push_back(' ');
    // The default namespace does not apply to attributes, so a namespaced one needs a prefix.
    // "xml" is predefined; others get a0, a1 and so on, restarting on each element, where an inner
    // declaration hides the outer one.
    if (!a.ns.empty()) {
      if (a.ns == "http://www.w3.org/XML/1998/namespace") {
        out += "xml:";
      } else {
        std::string p = "a" + std::to_string(prefixes++);
        out += "xmlns:" + p + "=\"" + Escape(a.ns, true) + "\" " + p + ":";
      }
    }
    out += a.local;
    out += "=\"";
    out += Escape(a.value, true);
    out += '"';
  }
  if (n.children.empty()) {
    out += "/>";
    return;
  }
  out.push_back('>');
  // The children inherit this element's namespace as their default, whether it was declared here
  // or further up.
  for (const auto& c : n.children) serialize(c, n.ns, out);
  out += "</";
  out += n.local;
  out.push_back('>');
}

}  // namespace

const Node* Node::Child(std::string_view wantNs, std::string_view wantLocal) const {
  for (const auto& c : children) {
    if (c.Is(wantNs, wantLocal)) return &c;
  }
  return nullptr;
}

// The pointers refer to this node's own children and are valid while it lives unchanged.
std::vector<const Node*> Node::Elements() const {
  std::vector<const Node*> out;
  for (const auto& c : children) {
    if (!c.isText) out.push_back(&c);
  }
  return out;
}

std::string Node::Text() const {
  std::string out;
  for (const auto& c : children) {
    if (c.isText) out += c.text;
  }
  return out;
}

Result<Node> Parse(std::string_view doc) {
  std::unique_ptr<XML_ParserStruct, ParserFree> p(XML_ParserCreateNS("UTF-8", kSep));
  if (!p) return Error("xml: out of memory");
  Builder b;
  b.parser = p.get();
  XML_SetUserData(p.get(), &b);
  XML_SetElementHandler(p.get(), &Builder::OnStart, &Builder::OnEnd);
  XML_SetCharacterDataHandler(p.get(), &Builder::OnText);
  XML_SetStartDoctypeDeclHandler(p.get(), &Builder::OnDoctype);
  // Documents over 2 GiB never get here (bodies are limited far below that).
  auto status = XML_Parse(p.get(), doc.data(), static_cast<int>(doc.size()), XML_TRUE);
  // Looked at before the status, because a stopped parse also fails there, with just expat's
  // general message about being aborted.
  if (!b.error.empty()) return Error(b.error);
  if (status != XML_STATUS_OK) {
    return Error(std::string("xml: ") + XML_ErrorString(XML_GetErrorCode(p.get())) + " at line " +
                 std::to_string(XML_GetCurrentLineNumber(p.get())));
  }
  if (!b.haveRoot) return Error::InvalidArgument("xml: no root element");
  // The explicit move avoids copying the whole tree, as a member is not moved implicitly on
  // return.
  return std::move(b.root);
}

std::string Escape(std::string_view s, bool attr) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += attr ? "&quot;" : "\"";
        break;
      case '\r':
        // Kept as a reference, or a reader would fold it into a line feed.
        out += "&#13;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string Serialize(const Node& n) {
  std::string out;
  serialize(n, "", out);
  return out;
}

// Each child starts with no default namespace, so it declares its own even where it matches that
// of `n`, and the fragment can be embedded without its parent.
std::string SerializeChildren(const Node& n) {
  std::string out;
  for (const auto& c : n.children) serialize(c, "", out);
  return out;
}

}  // namespace ondrel::webdav::xml
