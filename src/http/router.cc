#include "http/router.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/path.h"

namespace ondrel::http {

namespace {

struct Token {
  enum Kind { kLiteral, kSegment, kRest } kind;
  std::string text;  // literal text or variable name
};

// "{name}" matches one or more bytes other than "/"; "{name:.*}" matches any bytes except LF,
// possibly none. Any other expression after ":" is taken as a one-segment variable.
std::vector<Token> ParsePattern(std::string_view p) {
  std::vector<Token> out;
  std::string lit;
  size_t i = 0;
  while (i < p.size()) {
    if (p[i] == '{') {
      size_t close = p.find('}', i);
      if (close != std::string_view::npos) {
        if (!lit.empty()) out.push_back({Token::kLiteral, std::move(lit)});
        lit.clear();
        std::string_view inner = p.substr(i + 1, close - i - 1);
        size_t colon = inner.find(':');
        std::string_view name = inner.substr(0, colon);
        std::string_view expr =
            colon == std::string_view::npos ? std::string_view() : inner.substr(colon + 1);
        out.push_back({expr == ".*" ? Token::kRest : Token::kSegment, std::string(name)});
        i = close + 1;
        continue;
      }
    }
    lit.push_back(p[i++]);
  }
  if (!lit.empty()) out.push_back({Token::kLiteral, std::move(lit)});
  return out;
}

using Captures = std::vector<std::pair<size_t, size_t>>;  // [begin, end) per variable

// Backtracking match of the whole path; variables take the longest extent that still lets the
// rest of the pattern match, as a greedy regular expression would.
bool MatchFrom(const std::vector<Token>& toks, size_t ti, std::string_view path, size_t pos,
               Captures& caps) {
  if (ti == toks.size()) return pos == path.size();
  const Token& t = toks[ti];
  if (t.kind == Token::kLiteral) {
    if (path.compare(pos, t.text.size(), t.text) != 0) return false;
    return MatchFrom(toks, ti + 1, path, pos + t.text.size(), caps);
  }
  char stop = t.kind == Token::kSegment ? '/' : '\n';
  size_t end = path.find(stop, pos);
  if (end == std::string_view::npos) end = path.size();
  size_t minLen = t.kind == Token::kSegment ? 1 : 0;
  if (end - pos < minLen) return false;
  if (ti + 1 == toks.size()) {  // the last token: only the extent that reaches the end can match
    if (end != path.size()) return false;
    caps.emplace_back(pos, end);
    return true;
  }
  for (size_t e = end;; --e) {
    caps.emplace_back(pos, e);
    if (MatchFrom(toks, ti + 1, path, e, caps)) return true;
    caps.pop_back();
    if (e == pos + minLen) return false;
  }
}

}  // namespace

namespace {

// Whether cleaning leaves `p` as it is (the trailing "/" kept): rooted, and no empty, "." or
// ".." segment but an empty last one.
bool IsClean(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  size_t i = 1;
  while (i < p.size()) {
    size_t end = std::min(p.find('/', i), p.size());
    std::string_view seg = p.substr(i, end - i);
    if (seg.empty() || seg == "." || seg == "..") return false;
    i = end + 1;
  }
  return true;
}

// The first path segment of `p` ("/a/b" -> "a", "/" -> "").
std::string_view FirstSegment(std::string_view p) {
  if (p.empty() || p[0] != '/') return {};
  size_t end = p.find('/', 1);
  return p.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
}

}  // namespace

struct Router::Route {
  bool prefix = false;
  std::string pattern;
  std::vector<Token> tokens;
  std::vector<std::string> methods;
  HandlerFunc handler;
  HandlerFunc wrapped;  // handler inside the middleware

  bool MatchPath(std::string_view p, Captures& caps) const {
    caps.clear();
    if (prefix) return p.substr(0, pattern.size()) == pattern;
    return MatchFrom(tokens, 0, p, 0, caps);
  }
  // The literal first segment every path it matches has, or nullopt.
  std::optional<std::string> FirstLiteralSegment() const {
    if (prefix || tokens.empty() || tokens[0].kind != Token::kLiteral) return std::nullopt;
    const std::string& lit = tokens[0].text;
    if (lit.empty() || lit[0] != '/') return std::nullopt;
    size_t end = lit.find('/', 1);
    if (end == std::string::npos && tokens.size() > 1) return std::nullopt;  // "/ab{x}"
    return lit.substr(1, end == std::string::npos ? std::string::npos : end - 1);
  }
  bool AllowsMethod(std::string_view m) const {
    return prefix || std::find(methods.begin(), methods.end(), m) != methods.end();
  }
};

Router::Router() = default;
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

namespace {

HandlerFunc Wrap(const std::vector<Middleware>& mws, const HandlerFunc& h) {
  HandlerFunc out = h;
  for (auto it = mws.rbegin(); it != mws.rend(); ++it) out = (*it)(std::move(out));
  return out;
}

}  // namespace

void Router::Handle(std::string pattern, std::vector<std::string> methods, HandlerFunc h) {
  Route r;
  r.tokens = ParsePattern(pattern);
  r.pattern = std::move(pattern);
  r.methods = std::move(methods);
  r.handler = std::move(h);
  r.wrapped = Wrap(middleware_, r.handler);
  routes_.push_back(std::move(r));
  reindex();
}

std::vector<Router::RouteInfo> Router::Routes() const {
  std::vector<RouteInfo> out;
  out.reserve(routes_.size());
  for (const Route& r : routes_) out.push_back({r.pattern, r.methods, r.prefix});
  return out;
}

void Router::HandlePrefix(std::string prefix, HandlerFunc h) {
  Route r;
  r.prefix = true;
  r.pattern = std::move(prefix);
  r.handler = std::move(h);
  r.wrapped = Wrap(middleware_, r.handler);
  routes_.push_back(std::move(r));
  reindex();
}

void Router::reindex() {
  bySegment_.clear();
  anySegment_.clear();
  std::vector<std::optional<std::string>> first;
  for (const Route& r : routes_) {
    first.push_back(r.FirstLiteralSegment());
    if (first.back()) bySegment_.try_emplace(*first.back());
  }
  for (size_t i = 0; i < routes_.size(); i++) {
    if (!first[i]) anySegment_.push_back(i);
    for (auto& [seg, list] : bySegment_) {
      if (!first[i] || *first[i] == seg) list.push_back(i);
    }
  }
}

const std::vector<size_t>& Router::candidates(std::string_view path) const {
  auto it = bySegment_.find(FirstSegment(path));
  return it == bySegment_.end() ? anySegment_ : it->second;
}

std::string Router::allowed(std::string_view path) const {
  std::vector<std::string_view> methods;
  auto add = [&](std::string_view m) {
    if (std::find(methods.begin(), methods.end(), m) == methods.end()) methods.push_back(m);
  };
  Captures caps;
  for (size_t i : candidates(path)) {
    const Route& route = routes_[i];
    if (!route.MatchPath(path, caps)) continue;
    for (const std::string& m : route.methods) {
      add(m);
      if (m == "GET") add("HEAD");
    }
  }
  std::string out;
  for (std::string_view m : methods) {
    if (!out.empty()) out += ", ";
    out += m;
  }
  return out;
}

void Router::Use(Middleware m) {
  // Wrapping once here rather than per request keeps dispatch free of allocations.
  middleware_.push_back(std::move(m));
  for (Route& r : routes_) r.wrapped = Wrap(middleware_, r.handler);
}

std::vector<std::string> Router::Patterns() const {
  std::vector<std::string> out;
  for (const Route& route : routes_)
    out.push_back(route.prefix ? route.pattern + "*" : route.pattern);
  return out;
}

void Router::Serve(ResponseWriter& w, Request& r) const {
  const std::string& p = r.path;
  r.route = -1;
  if (!IsClean(p)) {
    std::string clean;
    if (p.empty()) {
      clean = "/";
    } else {
      clean = path::Clean(p[0] == '/' ? std::string_view(p) : "/" + p);
      if (p.back() == '/' && clean != "/") clean.push_back('/');
    }
    if (clean != p) {
      std::string loc = PathEscape(clean, "/;,");
      if (!r.rawQuery.empty()) {
        loc.push_back('?');
        loc += r.rawQuery;
      }
      w.header().Set("Location", loc);
      w.WriteHeader(301);
      return;
    }
  }

  // A HEAD request that no route takes itself goes to the first route taking GET on the path;
  // the response writer drops the body and keeps its length.
  const bool head = r.method == "HEAD";
  const Route* getForHead = nullptr;
  bool pathMatched = false;
  // Nothing between the match and the handler's call waits, so no other request of this thread
  // uses the captures meanwhile.
  thread_local Captures caps;
  auto dispatch = [&](const Route& route) {
    r.vars.clear();
    size_t ci = 0;  // captures come in pattern order, one per variable
    for (const Token& t : route.tokens) {
      if (t.kind == Token::kLiteral || ci >= caps.size()) continue;
      auto value = std::string_view(p).substr(caps[ci].first, caps[ci].second - caps[ci].first);
      auto same = std::find_if(r.vars.begin(), r.vars.end(),
                               [&](const auto& v) { return v.first == t.text; });
      if (same != r.vars.end()) {
        same->second.assign(value);  // a name used twice: the last extent, as for a map
      } else {
        r.vars.emplace_back(t.text, value);
      }
      ++ci;
    }
    r.route = static_cast<int>(&route - routes_.data());
    route.wrapped(w, r);
  };
  for (size_t i : candidates(p)) {
    const Route& route = routes_[i];
    if (!route.MatchPath(p, caps)) continue;
    if (!route.AllowsMethod(r.method)) {
      pathMatched = true;
      if (head && getForHead == nullptr && route.AllowsMethod("GET")) getForHead = &route;
      continue;
    }
    dispatch(route);
    return;
  }
  if (getForHead != nullptr) {
    getForHead->MatchPath(p, caps);  // later routes tried since overwrote the captures
    dispatch(*getForHead);
    return;
  }
  if (pathMatched) {
    w.header().Set("Allow", allowed(p));
    w.WriteHeader(405);
    return;
  }
  PlainError(w, "404 page not found", 404);
}

}  // namespace ondrel::http
