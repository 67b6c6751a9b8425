#include "ui/handler.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "ui/assets.h"

namespace ondrel::ui {
namespace {

// Scripts and styles from the service itself only: no inline script or style element, no
// eval, no other host, no framing. The console talks only to its own origin.
constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; font-src 'self'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

const Asset* findAsset(std::string_view path) {
  auto assets = Assets();
  auto it = std::lower_bound(assets.begin(), assets.end(), path,
                             [](const Asset& a, std::string_view p) { return a.path < p; });
  if (it == assets.end() || it->path != path) return nullptr;
  return &*it;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

// Whether an Accept-Encoding value accepts gzip: a "gzip" (or "x-gzip", or "*") item whose
// q-value is not zero.
bool acceptsGzip(std::string_view value) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    size_t semi = item.find(';');
    std::string_view coding = trimBlanks(item.substr(0, semi));
    if (!equalsNoCase(coding, "gzip") && !equalsNoCase(coding, "x-gzip") && coding != "*") {
      continue;
    }
    bool zero = false;
    if (semi != std::string_view::npos) {
      std::string_view param = trimBlanks(item.substr(semi + 1));
      if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
        std::string_view q = trimBlanks(param.substr(2));
        zero = !q.empty() && q.find_first_not_of("0.") == std::string_view::npos;
      }
    }
    if (!zero) return true;
  }
  return false;
}

// Whether If-None-Match lists "*" or `etag` (weak comparison: a W/ prefix is ignored).
bool noneMatchHolds(std::string_view value, std::string_view etag) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view item = trimBlanks(value.substr(0, comma));
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    if (item == "*") return true;
    if (item.starts_with("W/")) item.remove_prefix(2);
    if (item == etag) return true;
  }
  return false;
}

void setCommonHeaders(http::Headers& h) {
  h.Set("Content-Security-Policy", kContentSecurityPolicy);
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Referrer-Policy", "no-referrer");
}

void handleRedirect(http::ResponseWriter& w, http::Request& r) {
  std::string location = "/ui/";
  if (!r.rawQuery.empty()) location += "?" + r.rawQuery;
  w.header().Set("Location", location);
  setCommonHeaders(w.header());
  w.WriteHeader(301);
}

void handleAsset(http::ResponseWriter& w, http::Request& r) {
  std::string path = r.Var("path");
  if (path.empty()) path = "index.html";
  const Asset* a = findAsset(path);
  auto& h = w.header();
  setCommonHeaders(h);
  if (!a) return http::PlainError(w, "404 page not found", 404);

  bool gzip = false;
  for (const auto& v : r.header.Values("Accept-Encoding")) gzip = gzip || acceptsGzip(v);
  std::string_view etag = gzip ? a->gzipEtag : a->etag;
  h.Set("Content-Type", a->contentType);
  h.Set("Etag", etag);
  h.Set("Vary", "Accept-Encoding");
  // The page itself is checked on every visit (a new build names new asset paths); the assets
  // under their versioned paths never change.
  h.Set("Cache-Control", a->immutable ? "public, max-age=31536000, immutable" : "no-cache");
  if (gzip) h.Set("Content-Encoding", "gzip");

  std::string inm = r.header.Get("If-None-Match");
  if (!inm.empty() && noneMatchHolds(inm, etag)) {
    h.Del("Content-Type");
    h.Del("Content-Encoding");
    w.WriteHeader(304);
    return;
  }
  std::string_view body = gzip ? a->gzip : a->body;
  h.Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(200);
  (void)w.Write(body);
}

}  // namespace

void RegisterRoutes(http::Router& rt) {
  rt.Handle("/ui", {"GET"}, handleRedirect);
  rt.Handle("/ui/{path:.*}", {"GET"}, handleAsset);
}

}  // namespace ondrel::ui
