#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "http/handler.h"

namespace ondrel::http {

// Routes tried in registration order; see Serve for the whole dispatch.
class Router {
 public:
  // Pattern with {name} (one segment, one or more characters other than "/") and {key:.*}
  // (rest of the path, LF excluded, possibly empty) variables. Methods compare exactly.
  void Handle(std::string pattern, std::vector<std::string> methods, HandlerFunc h);
  // Every method on every path that begins with `prefix`.
  void HandlePrefix(std::string prefix, HandlerFunc h);
  // Middleware wraps matched handlers only; the first added is the outermost.
  void Use(Middleware m);

  // A route of the table as it was registered: its pattern (or prefix) and methods (empty for a
  // prefix route, which takes every method).
  struct RouteInfo {
    std::string pattern;
    std::vector<std::string> methods;
    bool prefix = false;
  };
  // Every route in registration order.
  std::vector<RouteInfo> Routes() const;

  // Clean-path 301, then the first route matching path and method (with middleware); a HEAD
  // request no route takes goes to the first route taking GET on that path. Else 405 (a path
  // matched under other methods; empty body, "Allow" listing them) or the plain 404
  // "404 page not found".
  void Serve(ResponseWriter& w, Request& r) const;

  // The pattern of each route in registration order (a prefix route's prefix followed by "*"),
  // as Request::route indexes them: a bounded label for what a request hit, never its path.
  std::vector<std::string> Patterns() const;

 private:
  struct Route;
  // The routes that can match a path, by its first segment, in registration order: those whose
  // pattern begins with that literal segment, and those that may begin with any.
  const std::vector<size_t>& candidates(std::string_view path) const;
  void reindex();
  // The methods the routes matching `path` take, in registration order, HEAD after GET, joined
  // by ", ": the "Allow" value of a 405.
  std::string allowed(std::string_view path) const;

  std::vector<Route> routes_;
  std::vector<Middleware> middleware_;
  std::map<std::string, std::vector<size_t>, std::less<>> bySegment_;
  std::vector<size_t> anySegment_;

 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;
};

}  // namespace ondrel::http
