/*
 * Checks the answers that tests receive against api/openapi.json and records each deviation as a
 * test failure without stopping the test. CheckAnswer sorts out the answers that have a JSON body,
 * AnswerSchema finds the operation and from it the schema for the status and media type, and
 * Validate compares the parsed body with that schema. The description is loaded once, on first
 * use, and only read afterwards. Validate knows a limited set of keywords, so
 * UnsupportedSchemaParts reports what the walked schemas use beyond them. The switch and the set
 * of service ports are shared by the whole process.
 */
#include "support/openapi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cctype>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>

namespace ondrel::testing {
namespace json = boost::json;

namespace {

// Lower case, as the keys of a path item are written; Routes converts them for its callers.
constexpr const char* kMethods[] = {"get", "put", "post", "delete", "patch", "head", "options"};

// The keywords Validate implements, and those that only annotate.
const std::set<std::string, std::less<>> kKeywords = {
    "type",     "properties", "required",    "additionalProperties",
    "items",    "enum",       "const",       "$ref",
    "anyOf",    "oneOf",      "description", "example",
    "examples", "title",      "default",     "contentMediaType"};

std::string Upper(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// For a literal, text holds the bytes to match. For the two variable kinds it holds what stood
// between the braces, which Match does not look at.
struct Token {
  enum Kind { kLiteral, kSegment, kRest } kind;
  std::string text;
};

// "{name}" one segment of one or more bytes, "{name:.*}" any bytes (possibly none), as the
// router reads its patterns.
std::vector<Token> Tokens(std::string_view p) {
  std::vector<Token> out;
  std::string lit;
  for (size_t i = 0; i < p.size();) {
    // A "{" with no "}" after it is an ordinary literal byte.
    size_t close = p[i] == '{' ? p.find('}', i) : std::string_view::npos;
    if (close == std::string_view::npos) {
      lit.push_back(p[i++]);
      continue;
    }
    if (!lit.empty()) out.push_back({Token::kLiteral, std::move(lit)});
    // A moved-from string has an unspecified value, so it is emptied before the next literal is
    // gathered.
    lit.clear();
    std::string_view inner = p.substr(i + 1, close - i - 1);
    // "/f/{id}/{rest:.*}" becomes literal "/f/", segment, literal "/", rest.
    out.push_back({inner.ends_with(":.*") ? Token::kRest : Token::kSegment, std::string(inner)});
    i = close + 1;
  }
  if (!lit.empty()) out.push_back({Token::kLiteral, std::move(lit)});
  return out;
}

// Matches tokens from ti on against p from pos on, and succeeds only if both end together. It
// backtracks: a variable tries its possible ends and asks the recursion whether the remainder
// fits. pos never passes the end of p, which compare requires, since a literal moves it only after
// matching in full.
bool Match(const std::vector<Token>& t, size_t ti, std::string_view p, size_t pos) {
  if (ti == t.size()) return pos == p.size();
  if (t[ti].kind == Token::kLiteral) {
    return p.compare(pos, t[ti].text.size(), t[ti].text) == 0 &&
           Match(t, ti + 1, p, pos + t[ti].text.size());
  }
  // A segment ends at "/" at the latest. A rest variable runs over slashes but not over a line
  // break, as "." does in common regular expressions.
  size_t end = p.find(t[ti].kind == Token::kSegment ? '/' : '\n', pos);
  if (end == std::string_view::npos) end = p.size();
  size_t minLen = t[ti].kind == Token::kSegment ? 1 : 0;
  // The longest run is tried first. The condition means e >= pos + minLen: a segment from 3 to 6
  // tries the ends 6, 5 and 4, never the empty run at 3.
  for (size_t e = end; e + 1 > pos + minLen; --e) {
    if (Match(t, ti + 1, p, e)) return true;
    // Stops before the unsigned e would wrap below zero.
    if (e == 0) break;
  }
  return false;
}

// The number of variables and of literal bytes: routes with fewer variables, then longer
// literals, are preferred, as the route table registers fixed paths before templates.
std::pair<int, int> Specificity(const std::vector<Token>& t) {
  int vars = 0, lit = 0;
  for (const Token& k : t) {
    if (k.kind == Token::kLiteral) {
      lit += static_cast<int>(k.text.size());
    } else {
      // A rest variable weighs as much as two segments, so "/a/{x}" gives {1, 3} and is preferred
      // to "/a/{x:.*}" with {2, 3}.
      vars += k.kind == Token::kRest ? 2 : 1;
    }
  }
  return {vars, lit};
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Decodes only a "%" followed by two hex digits; an incomplete sequence such as "%4" at the
    // end stays as it is.
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The kind depends on how the parser read the number: 1 is an integer, while 1.0 is a double and
// therefore "number".
std::string TypeOf(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return "boolean";
    case json::kind::int64:
    case json::kind::uint64:
      return "integer";
    case json::kind::double_:
      return "number";
    case json::kind::string:
      return "string";
    case json::kind::array:
      return "array";
    case json::kind::object:
      return "object";
  }
  return "?";
}

bool HasType(const json::value& v, std::string_view type) {
  std::string t = TypeOf(v);
  // Each integer is also a number, but a double does not pass as "integer", not even with a zero
  // fraction.
  return t == type || (type == "number" && t == "integer");
}

// Both flags are read without holding portsMu, hence atomic.
std::atomic<bool> checksOn{false};
std::atomic<bool> checksAnyPort{false};

std::mutex portsMu;
// A static inside the function is built on first call, so the set is ready even for a caller that
// runs during static initialisation. Callers hold portsMu.
std::set<int>& servicePorts() {
  static std::set<int> ports;
  return ports;
}

}  // namespace

const ApiDescription& ApiDescription::Get() {
  // The language runs this initialiser once even if several threads arrive together, so a
  // description that cannot be read is reported once and not at each use.
  static const ApiDescription d = [] {
    std::ifstream in(std::string(ONDREL_SOURCE_DIR) + "/api/openapi.json", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    boost::system::error_code ec;
    json::value v = json::parse(ss.str(), ec);
    // A missing file reads as empty text, which fails to parse and ends here as well. With the
    // empty object in its place, Routes returns an empty list.
    if (ec || !v.is_object()) {
      ADD_FAILURE() << "api/openapi.json does not parse: " << ec.message();
      v = json::object();
    }
    return ApiDescription(std::move(v));
  }();
  return d;
}

ApiDescription::ApiDescription(json::value doc) : doc_(std::move(doc)) {}

// Lists one route per method of a path item. Entries of an unexpected shape are passed over, so
// the result may be empty.
std::vector<ApiDescription::Route> ApiDescription::Routes() const {
  std::vector<Route> out;
  const json::value* pv = doc_.is_object() ? doc_.as_object().if_contains("paths") : nullptr;
  const json::object* paths = pv ? pv->if_object() : nullptr;
  if (!paths) return out;
  for (const auto& [path, item] : *paths) {
    const json::object* it = item.if_object();
    if (!it) continue;
    Route base;
    base.path = std::string(path);
    base.pattern = base.path;
    // The pattern is the path itself unless the item names another one for the router; path keeps
    // the documented key either way.
    if (auto* r = it->if_contains("x-ondrel-route"); r && r->is_string()) {
      base.pattern = std::string(r->as_string());
    }
    if (auto* o = it->if_contains("x-ondrel-optional"); o && o->is_bool()) {
      base.optional = o->as_bool();
    }
    // A prefix item gives a single route whose method is not set, whatever methods the item
    // describes.
    if (auto* p = it->if_contains("x-ondrel-prefix"); p && p->is_string()) {
      base.prefix = true;
      base.pattern = std::string(p->as_string());
      out.push_back(base);
      continue;
    }
    for (const char* m : kMethods) {
      if (!it->contains(m)) continue;
      Route r = base;
      r.method = Upper(m);
      out.push_back(std::move(r));
    }
  }
  return out;
}

std::optional<json::value> ApiDescription::AnswerSchema(std::string_view method,
                                                        std::string_view path, int status,
                                                        std::string_view contentType,
                                                        std::string* why) const {
  // Unlike Routes, this does not test for "paths": the description must have it as an object.
  const json::object& paths = doc_.as_object().at("paths").as_object();
  // The path item and operation the route table would reach.
  const json::object* chosen = nullptr;
  std::pair<int, int> best{1 << 30, 0};
  bool bestPrefix = true;
  std::string lower(method);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [key, item] : paths) {
    const json::object& it = item.as_object();
    // Items without the method are dropped before ranking, so a fixed path that lacks it does not
    // hide a template that has it.
    const json::value* op = it.if_contains(lower);
    if (!op) continue;
    bool prefix = false;
    bool matched;
    std::pair<int, int> rank{0, 0};
    if (auto* p = it.if_contains("x-ondrel-prefix")) {
      prefix = true;
      matched = path.starts_with(std::string_view(p->as_string()));
      // The first number ties all prefixes with one another, which leaves the longer prefix to
      // win.
      rank = {1 << 20, static_cast<int>(p->as_string().size())};
    } else {
      std::string pattern(key);
      if (auto* r = it.if_contains("x-ondrel-route")) pattern = std::string(r->as_string());
      auto toks = Tokens(pattern);
      matched = Match(toks, 0, path, 0);
      rank = Specificity(toks);
    }
    if (!matched) continue;
    // A template or fixed path beats a prefix whatever the order in the document. Among equals in
    // that respect, fewer variables win, then more literal bytes: for "/a/b", the path "/a/b" with
    // {0, 4} beats "/a/{x}" with {1, 3}. A full tie keeps the one found first.
    bool better =
        chosen == nullptr || (bestPrefix && !prefix) ||
        (prefix == bestPrefix &&
         (rank.first < best.first || (rank.first == best.first && rank.second > best.second)));
    if (better) {
      chosen = &op->as_object();
      best = rank;
      bestPrefix = prefix;
    }
  }
  if (!chosen) {
    *why = "no operation for " + std::string(method) + " " + std::string(path);
    return std::nullopt;
  }
  const json::object* responses = chosen->at("responses").if_object();
  // The status is looked up by its exact number, such as "404"; a "default" or "4XX" entry is not
  // consulted.
  const json::value* resp = responses ? responses->if_contains(std::to_string(status)) : nullptr;
  if (!resp) {
    *why = "status " + std::to_string(status) + " not described for " +
           std::string(chosen->at("operationId").as_string());
    return std::nullopt;
  }
  // A response may stand under components and be referred to. An unresolved reference leaves resp
  // null, which the lookups below turn into the "no schema" result.
  if (auto* r = resp->as_object().if_contains("$ref")) resp = resolve(r->as_string());
  // Parameters are cut off, since content is keyed by the bare type: "application/json;
  // charset=utf-8" looks up "application/json". Without a ";" the whole text is taken.
  std::string_view media = contentType.substr(0, contentType.find(';'));
  while (media.ends_with(' ')) media.remove_suffix(1);
  const json::value* content = resp ? resp->as_object().if_contains("content") : nullptr;
  const json::value* mt = content ? content->as_object().if_contains(media) : nullptr;
  const json::value* schema = mt ? mt->as_object().if_contains("schema") : nullptr;
  if (!schema) {
    *why = "no " + std::string(media) + " schema for status " + std::to_string(status) + " of " +
           std::string(chosen->at("operationId").as_string());
    return std::nullopt;
  }
  return *schema;
}

// Follows a reference such as "#/components/schemas/Entry" one object member at a time. Null means
// that it points outside the document, that a member is missing or that the way leads through
// something other than an object. The result points into doc_ and lives as long as the
// description.
const json::value* ApiDescription::resolve(std::string_view ref) const {
  if (!ref.starts_with("#/")) return nullptr;
  const json::value* at = &doc_;
  ref.remove_prefix(2);
  while (at) {
    size_t slash = ref.find('/');
    std::string_view part = ref.substr(0, slash);
    const json::object* o = at->if_object();
    at = o ? o->if_contains(part) : nullptr;
    if (slash == std::string_view::npos) break;
    ref.remove_prefix(slash + 1);
  }
  return at;
}

std::vector<std::string> ApiDescription::Validate(const json::value& schema,
                                                  const json::value& v) const {
  std::vector<std::string> out;
  // "$" stands for the whole value, so a fault further in reads like "$.entries[2]: ...".
  validate(schema, v, "$", out, 0);
  return out;
}

void ApiDescription::validate(const json::value& schema, const json::value& v,
                              const std::string& at, std::vector<std::string>& out,
                              int depth) const {
  // A description may refer to itself, and a $ref that leads back without descending into the
  // value would never end.
  if (depth > 64) return out.push_back(at + ": schema nests too deep");
  // true accepts any value and false none. This is how "additionalProperties": false works, as it
  // is applied to each extra member like any other schema.
  if (schema.is_bool()) {
    if (!schema.as_bool()) out.push_back(at + ": nothing is allowed here");
    return;
  }
  const json::object* s = schema.if_object();
  if (!s) return out.push_back(at + ": the schema is not an object");
  if (auto* r = s->if_contains("$ref")) {
    const json::value* target = r->is_string() ? resolve(r->as_string()) : nullptr;
    if (!target) return out.push_back(at + ": unresolved $ref " + json::serialize(*r));
    // Does not return afterwards: keywords beside the $ref apply in addition to its target.
    validate(*target, v, at, out, depth + 1);
  }
  if (auto* t = s->if_contains("type")) {
    bool ok = false;
    if (t->is_string()) {
      ok = HasType(v, t->as_string());
    } else if (t->is_array()) {
      // One fitting type of the list is enough, so ["string", "null"] accepts both.
      for (const auto& e : t->as_array()) ok = ok || (e.is_string() && HasType(v, e.as_string()));
    }
    if (!ok) {
      // Stops here, since the remaining keywords would mostly repeat the same mismatch in other
      // words.
      return out.push_back(at + ": " + TypeOf(v) + " where the type is " + json::serialize(*t));
    }
  }
  if (auto* c = s->if_contains("const"); c && *c != v) {
    out.push_back(at + ": " + json::serialize(v) + " is not " + json::serialize(*c));
  }
  if (auto* e = s->if_contains("enum")) {
    const auto& list = e->as_array();
    if (std::find(list.begin(), list.end(), v) == list.end()) {
      out.push_back(at + ": " + json::serialize(v) + " is not one of " + json::serialize(*e));
    }
  }
  for (const char* key : {"anyOf", "oneOf"}) {
    auto* alts = s->if_contains(key);
    if (!alts) continue;
    int passed = 0;
    for (const auto& alt : alts->as_array()) {
      // Each alternative gets its own list, because its faults only show that it does not fit. The
      // caller's list receives at most the count of those that passed.
      std::vector<std::string> faults;
      validate(alt, v, at, faults, depth + 1);
      if (faults.empty()) passed++;
    }
    // anyOf needs at least one match, oneOf exactly one: with two passing, only oneOf reports a
    // fault.
    if (std::string_view(key) == "anyOf" ? passed == 0 : passed != 1) {
      out.push_back(at + ": " + std::to_string(passed) + " alternatives of " + key + " pass");
    }
  }
  if (const json::object* obj = v.if_object()) {
    const json::object* props =
        s->contains("properties") ? s->at("properties").if_object() : nullptr;
    if (auto* req = s->if_contains("required")) {
      for (const auto& name : req->as_array()) {
        if (!obj->contains(name.as_string())) {
          out.push_back(at + ": required member \"" + std::string(name.as_string()) + "\" missing");
        }
      }
    }
    // If the keyword is absent, members that "properties" does not name are accepted unchecked.
    const json::value* extra = s->if_contains("additionalProperties");
    for (const auto& [k, member] : *obj) {
      std::string where = at + "." + std::string(k);
      if (props && props->contains(k)) {
        validate(props->at(k), member, where, out, depth + 1);
      } else if (extra) {
        validate(*extra, member, where, out, depth + 1);
      }
    }
  }
  if (const json::array* arr = v.if_array()) {
    if (auto* items = s->if_contains("items")) {
      for (size_t i = 0; i < arr->size(); ++i) {
        validate(*items, (*arr)[i], at + "[" + std::to_string(i) + "]", out, depth + 1);
      }
    }
  }
}

// Validate ignores keywords that it does not know, so a constraint written with one would have no
// effect; this finds such places. An empty result means that none were met in the parts walked.
std::vector<std::string> ApiDescription::UnsupportedSchemaParts() const {
  std::vector<std::string> out;
  // Walks a schema: its keywords, and the schemas inside them.
  std::function<void(const json::value&, const std::string&)> walk = [&](const json::value& s,
                                                                         const std::string& at) {
    if (s.is_bool()) return;
    const json::object* o = s.if_object();
    if (!o) return out.push_back(at + ": not a schema");
    for (const auto& [k, v] : *o) {
      if (!kKeywords.contains(std::string_view(k))) {
        out.push_back(at + ": keyword " + std::string(k));
      }
      // The target is looked up but not walked, so schemas that refer to each other cannot cause
      // an endless recursion. Those under components are walked on their own below.
      if (k == "$ref" && (!v.is_string() || !resolve(v.as_string()))) {
        out.push_back(at + ": unresolved $ref " + json::serialize(v));
      }
      if (k == "properties") {
        // The keys here are member names of the described data and not keywords, so only their
        // values are walked.
        for (const auto& [name, sub] : v.as_object()) {
          walk(sub, at + ".properties." + std::string(name));
        }
      }
      if (k == "items" || k == "additionalProperties") walk(v, at + "." + std::string(k));
      if (k == "anyOf" || k == "oneOf") {
        for (size_t i = 0; i < v.as_array().size(); ++i) {
          walk(v.as_array()[i], at + "." + std::string(k) + "[" + std::to_string(i) + "]");
        }
      }
    }
  };
  const json::object& root = doc_.as_object();
  if (auto* comps = root.if_contains("components")) {
    if (auto* schemas = comps->as_object().if_contains("schemas")) {
      for (const auto& [name, s] : schemas->as_object())
        walk(s, "#/components/schemas/" + std::string(name));
    }
  }
  // The schemas inline in operations: of parameters, bodies and answers.
  std::function<void(const json::value&, const std::string&)> find = [&](const json::value& v,
                                                                         const std::string& at) {
    // Searches anything that is not itself a schema, and hands over to walk at each "schema" key.
    if (const json::object* o = v.if_object()) {
      for (const auto& [k, sub] : *o) {
        if (k == "schema") {
          walk(sub, at + ".schema");
        } else if (k == "$ref" && sub.is_string() && !resolve(sub.as_string())) {
          // Examples are free data that may hold a key named "schema" or "$ref" with no meaning
          // here, so they are not entered.
          out.push_back(at + ": unresolved $ref " + json::serialize(sub));
        } else if (k != "example" && k != "examples") {
          find(sub, at + "." + std::string(k));
        }
      }
    } else if (const json::array* a = v.if_array()) {
      for (size_t i = 0; i < a->size(); ++i) find((*a)[i], at + "[" + std::to_string(i) + "]");
    }
  };
  if (auto* paths = root.if_contains("paths")) find(*paths, "#/paths");
  if (auto* comps = root.if_contains("components")) {
    if (auto* responses = comps->as_object().if_contains("responses")) {
      find(*responses, "#/components/responses");
    }
  }
  return out;
}

void EnableAnswerChecks(bool anyPort) {
  // Stored before the main switch, so a thread that sees the checks on also sees which ports they
  // cover.
  checksAnyPort.store(anyPort);
  checksOn.store(true);
}
bool AnswerChecksEnabled() { return checksOn.load(); }

void AddServicePort(int port) {
  std::lock_guard<std::mutex> l(portsMu);
  servicePorts().insert(port);
}

bool IsServicePort(int port) {
  // With any port allowed the set does not matter and the lock is not taken.
  if (checksAnyPort.load()) return true;
  std::lock_guard<std::mutex> l(portsMu);
  return servicePorts().contains(port);
}

// Called for answers of all kinds, so it first lets pass those with nothing to check: no answer
// read (status 0), HEAD, or an empty body. For these the status is not compared with the
// description either.
void CheckAnswer(const std::string& method, const std::string& target, const HttpResponse& r) {
  if (!AnswerChecksEnabled() || method == "HEAD" || r.status == 0 || r.body.empty()) return;
  std::string type = r.Header("Content-Type").value_or("");
  // A missing Content-Type arrives as empty text and ends here like any other type than JSON.
  if (type.substr(0, type.find(';')) != "application/json") return;
  // The query is cut off before decoding, since a "%3F" in the path would otherwise turn into a
  // "?" and be taken for its start.
  std::string path = PercentDecode(target.substr(0, target.find('?')));
  const ApiDescription& d = ApiDescription::Get();
  std::string why;
  auto schema = d.AnswerSchema(method, path, r.status, type, &why);
  if (!schema) {
    // Marks the running test as failed but lets it go on, so the caller still gets its response.
    ADD_FAILURE() << "answer to " << method << " " << target << " (" << r.status
                  << ") not in api/openapi.json: " << why << "\n"
                  << r.body;
    return;
  }
  boost::system::error_code ec;
  json::value v = json::parse(r.body, ec);
  if (ec) {
    ADD_FAILURE() << "answer to " << method << " " << target << " is not JSON: " << r.body;
    return;
  }
  // Each fault becomes a failure of its own, with the body repeated so that it can be read alone.
  for (const std::string& fault : d.Validate(*schema, v)) {
    ADD_FAILURE() << "answer to " << method << " " << target << " (" << r.status
                  << ") does not fit api/openapi.json: " << fault << "\n"
                  << r.body;
  }
}

}  // namespace ondrel::testing
