/*
 * Runs a Router behind a TestServer and checks over HTTP which route answers, or how the router
 * refuses or redirects. Routes are registered first, then the server gets a handler that calls
 * Serve, then HttpClient sends the rows of a table. Most handlers come from Echo, whose body names
 * the route and its variables, so comparing bodies shows both the choice of route and the captured
 * values. HEAD answers have no body, so there the length or a header set by middleware stands in
 * for it.
 */
#include "http/router.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/test_server.h"
#include "support/http_client.h"

namespace ondrel::http {
namespace {

using ondrel::testing::HttpClient;
using ondrel::testing::HttpResponse;
using testing::TestServer;

// Answers "<name>" followed by " var=value" for each route variable.
HandlerFunc Echo(std::string name) {
  // The name is captured by value because the handler runs long after Echo has returned. A match
  // of "/meta/{hash}/{key:.*}" on "/meta/abc/a/b.c" gives "prop hash=abc key=a/b.c".
  return [name](ResponseWriter& w, Request& r) {
    std::string out = name;
    for (const auto& [k, v] : r.vars) out += " " + k + "=" + v;
    w.header().Set("Content-Type", "text/plain");
    (void)w.Write(out);
  };
}

std::shared_ptr<Router> ServiceLikeRouter() {
  auto rt = std::make_shared<Router>();
  rt->Handle("/meta/{hash}", {"GET"}, Echo("get-meta"));
  rt->Handle("/meta/{hash}", {"PUT", "PATCH"}, Echo("put-meta"));
  rt->Handle("/meta/{hash}/_add/{key:.*}", {"POST"}, Echo("add"));
  rt->Handle("/meta/{hash}/{key:.*}", {"GET"}, Echo("prop"));
  rt->Handle("/services/cleanup/stats", {"GET"}, Echo("stats"));
  rt->Handle("/services/{name}", {"GET"}, Echo("service"));
  rt->Handle("/kv/{key:.*}", {"GET"}, Echo("kv"));
  // The longer prefix has to be registered first. "/webdav" is compared as plain text and even
  // takes "/webdavx", so placed earlier it would also answer "/webdav/x/y".
  rt->HandlePrefix("/webdav/", Echo("dav-slash"));
  rt->HandlePrefix("/webdav", Echo("dav"));
  return rt;
}

TEST(RouterTest, DispatchTable) {
  auto rt = ServiceLikeRouter();
  // The lambda holds its own shared_ptr, so the router lives as long as the server's handler does.
  TestServer srv([rt](ResponseWriter& w, Request& r) { rt->Serve(w, r); });
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  // Routes match the decoded path: in "/kv/a%2Fb%3Fc" the %2F becomes a slash inside key, and the
  // %3F becomes a "?" that does not start a query. Methods are compared with case, so "get" is
  // refused with 405 although GET is routed. An empty key is a match, as "/kv/" shows.
  const std::vector<Case> cases = {
      {"GET", "/meta/abc", 200, "get-meta hash=abc"},
      {"PATCH", "/meta/abc", 200, "put-meta hash=abc"},
      {"GET", "/meta/abc/a/b.c", 200, "prop hash=abc key=a/b.c"},
      {"GET", "/meta/abc/", 200, "prop hash=abc key="},
      {"POST", "/meta/abc/_add/tags", 200, "add hash=abc key=tags"},
      // Path matched by the POST route first, but only a later route takes GET.
      {"GET", "/meta/abc/_add/tags", 200, "prop hash=abc key=_add/tags"},
      {"GET", "/services/cleanup/stats", 200, "stats"},
      {"GET", "/services/foo%20bar", 200, "service name=foo bar"},
      {"GET", "/kv/a%2Fb%3Fc", 200, "kv key=a/b?c"},
      {"GET", "/kv/", 200, "kv key="},
      // {key:.*} stops at LF; {name} does not.
      {"GET", "/kv/a%0Ab", 404, "404 page not found\n"},
      {"GET", "/services/a%0Ab", 200, "service name=a\nb"},
      {"PROPFIND", "/webdav/x/y", 200, "dav-slash"},
      {"MKCOL", "/webdav", 200, "dav"},
      {"GET", "/webdavx", 200, "dav"},
      {"DELETE", "/meta/abc", 405, ""},
      {"get", "/meta/abc", 405, ""},
      {"HEAD", "/meta/abc", 200, ""},
      {"HEAD", "/meta/abc/_add/tags", 200, ""},
      {"OPTIONS", "/services/x", 405, ""},
      {"GET", "/nope", 404, "404 page not found\n"},
      {"GET", "/meta", 404, "404 page not found\n"},
  };
  HttpClient c(srv.port());
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.target);
    HttpResponse resp = c.Do(tc.method, tc.target);
    EXPECT_EQ(resp.status, tc.status);
    EXPECT_EQ(resp.body, tc.body);
    // The fallback "?" keeps a missing Content-Length from passing as "0". The 405 rows of this
    // table are not HEAD requests, so an explicit zero length is expected for them.
    if (tc.status == 405) {
      EXPECT_EQ(resp.Header("Content-Length").value_or("?"), "0");
      EXPECT_TRUE(resp.Header("Allow").has_value());
    }
    if (tc.status == 404) {
      EXPECT_EQ(resp.Header("Content-Type").value_or(""), "text/plain; charset=utf-8");
      EXPECT_EQ(resp.Header("X-Content-Type-Options").value_or(""), "nosniff");
    }
  }
}

// HEAD goes where GET is routed unless a route takes HEAD itself; a 405 lists in "Allow" the
// methods of every route matching the path, in registration order, HEAD after GET.
TEST(RouterTest, HeadFollowsGetAndRefusalsListAllowedMethods) {
  auto rt = std::make_shared<Router>();
  rt->Handle("/meta/{hash}", {"GET"}, Echo("get-meta"));
  rt->Handle("/meta/{hash}", {"PUT"}, Echo("put-meta"));
  rt->Handle("/meta/{hash}", {"PATCH", "DELETE"}, Echo("patch-meta"));
  rt->Handle("/meta/{hash}/_add/{key:.*}", {"POST"}, Echo("add"));
  rt->Handle("/meta/{hash}/{key:.*}", {"GET"}, Echo("prop"));
  rt->Handle("/data/{hash}/path", {"GET"}, Echo("data-path"));
  // Taking HEAD does not imply GET: "/data/abc" answers GET with 405 and Allow "HEAD".
  rt->Handle("/data/{hash}", {"HEAD"}, Echo("head-data"));
  // "/file/cid" matches this route and the next one, so a refused DELETE lists "GET, HEAD, POST".
  // "/file/abc" matches only this one and lists "GET, HEAD".
  rt->Handle("/file/{cid}", {"GET"}, Echo("file"));
  rt->Handle("/file/cid", {"POST"}, Echo("file-cid"));
  // A later route taking HEAD itself wins over an earlier GET route.
  rt->Handle("/both", {"GET"}, Echo("both-get"));
  // HEAD is now both implied by the GET route and named here, yet a refused PUT on "/both" must
  // list it once.
  rt->Handle("/both", {"HEAD"}, Echo("both-head"));
  rt->Handle("/post", {"POST"}, Echo("post"));
  rt->HandlePrefix("/webdav", Echo("dav"));
  // Which route answered shows in a header, as HEAD answers carry no body.
  rt->Use([](HandlerFunc next) -> HandlerFunc {
    return [next](ResponseWriter& w, Request& r) {
      // Set before next runs, so the header is in place before the handler writes anything. It
      // records the method as the handler's side sees it.
      w.header().Set("X-Method-Seen", r.method);
      next(w, r);
    };
  });
  TestServer srv([rt](ResponseWriter& w, Request& r) { rt->Serve(w, r); });
  struct Case {
    std::string method, target;
    int status;
    std::string allow;  // "" for no Allow header
  };
  // For PUT on "/meta/abc/_add/tags" the "_add" route matches first and gives POST, then the
  // "{key:.*}" route gives GET and with it HEAD, hence "POST, GET, HEAD". A path that no route
  // matches is a 404 and has no Allow.
  const std::vector<Case> cases = {
      {"HEAD", "/meta/abc", 200, ""},
      {"HEAD", "/meta/abc/a/b", 200, ""},
      {"HEAD", "/file/cid", 200, ""},
      {"HEAD", "/data/abc", 200, ""},
      {"HEAD", "/both", 200, ""},
      {"HEAD", "/webdav/x", 200, ""},
      {"OPTIONS", "/meta/abc", 405, "GET, HEAD, PUT, PATCH, DELETE"},
      {"POST", "/meta/abc", 405, "GET, HEAD, PUT, PATCH, DELETE"},
      {"head", "/meta/abc", 405, "GET, HEAD, PUT, PATCH, DELETE"},
      {"PUT", "/meta/abc/_add/tags", 405, "POST, GET, HEAD"},
      {"GET", "/data/abc", 405, "HEAD"},
      {"HEAD", "/data/abc/path", 200, ""},
      {"DELETE", "/file/cid", 405, "GET, HEAD, POST"},
      {"DELETE", "/file/abc", 405, "GET, HEAD"},
      {"PUT", "/both", 405, "GET, HEAD"},
      {"HEAD", "/post", 405, "POST"},
      {"GET", "/nope", 404, ""},
  };
  HttpClient c(srv.port());
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.target);
    HttpResponse head = c.Do(tc.method, tc.target);
    EXPECT_EQ(head.status, tc.status);
    EXPECT_EQ(head.Header("Allow").value_or(""), tc.allow);
    if (tc.status == 405) {
      EXPECT_EQ(head.body, "");
      // A bodiless HEAD answer carries no length.
      EXPECT_EQ(head.Header("Content-Length").value_or("?"), tc.method == "HEAD" ? "?" : "0");
      EXPECT_FALSE(head.Header("X-Method-Seen").has_value());  // no middleware
    }
  }

  // A HEAD answer has the headers and length of the GET answer, and no body.
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"/meta/abc", "get-meta hash=abc"},
      {"/meta/abc/a/b", "prop hash=abc key=a/b"},
      {"/file/cid", "file cid=cid"},
      {"/data/abc/path", "data-path hash=abc"},
  };
  for (const auto& [target, body] : pairs) {
    SCOPED_TRACE(target);
    HttpResponse get = c.Do("GET", target);
    HttpResponse head = c.Do("HEAD", target);
    EXPECT_EQ(get.body, body);
    EXPECT_EQ(head.body, "");
    // The GET handler still runs for HEAD and its bytes are counted but not sent: "get-meta
    // hash=abc" gives a length of 17.
    EXPECT_EQ(head.Header("Content-Length").value_or("?"), std::to_string(body.size()));
    EXPECT_EQ(head.Header("Content-Type").value_or("?"), "text/plain");
    // A GET route reached by HEAD still sees r.method as "HEAD"; the method is not rewritten for
    // the handler.
    EXPECT_EQ(head.Header("X-Method-Seen").value_or(""), "HEAD");
  }
  // Routes taking HEAD themselves keep their handlers: the length shows which one answered.
  EXPECT_EQ(c.Do("HEAD", "/both").Header("Content-Length").value_or("?"),
            std::to_string(std::string("both-head").size()));
  EXPECT_EQ(c.Do("HEAD", "/data/abc").Header("Content-Length").value_or("?"),
            std::to_string(std::string("head-data hash=abc").size()));
  // Three is the length of "dav": a prefix route takes no method list and answers HEAD with its
  // own handler.
  EXPECT_EQ(c.Do("HEAD", "/webdav/x").Header("Content-Length").value_or("?"), "3");
}

// Registration order decides across routes of different first segments too: a route that may
// begin with any segment stands between literal ones.
TEST(RouterTest, OrderHoldsAcrossFirstSegments) {
  auto rt = std::make_shared<Router>();
  rt->Handle("/a/x", {"GET"}, Echo("lit1"));
  // This route stands before "/b/x", so GET "/b/x" must give "var v=b" and never reach lit2.
  // Grouping routes by first segment must therefore keep this one's place among the literal ones.
  rt->Handle("/{v}/x", {"GET"}, Echo("var"));
  rt->Handle("/b/x", {"GET"}, Echo("lit2"));
  rt->Handle("/a/{y}", {"GET"}, Echo("lit3"));
  rt->Handle("/b/y", {"PUT"}, Echo("put"));
  // The plain "/" matches the root path alone and is no catch-all: "/c/y" still ends in 404.
  rt->Handle("/", {"GET"}, Echo("root"));
  rt->HandlePrefix("/b", Echo("prefix"));
  TestServer srv([rt](ResponseWriter& w, Request& r) { rt->Serve(w, r); });
  // Columns are method, target, status and body. GET "/b/y" passes over the PUT route, whose path
  // matches but whose method does not, and goes on to the later prefix route.
  const std::vector<std::vector<std::string>> cases = {
      {"GET", "/a/x", "200", "lit1"},     {"GET", "/b/x", "200", "var v=b"},
      {"GET", "/a/z", "200", "lit3 y=z"}, {"GET", "/c/x", "200", "var v=c"},
      {"PUT", "/b/y", "200", "put"},      {"GET", "/b/y", "200", "prefix"},
      {"POST", "/a/x", "405", ""},        {"GET", "/", "200", "root"},
      {"GET", "/bz", "200", "prefix"},    {"GET", "/c/y", "404", "404 page not found\n"},
  };
  HttpClient c(srv.port());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc[0] + " " + tc[1]);
    HttpResponse resp = c.Do(tc[0], tc[1]);
    EXPECT_EQ(resp.status, std::stoi(tc[2]));
    EXPECT_EQ(resp.body, tc[3]);
  }
}

TEST(RouterTest, CleanPathRedirects) {
  auto rt = ServiceLikeRouter();
  TestServer srv([rt](ResponseWriter& w, Request& r) { rt->Serve(w, r); });
  struct Case {
    std::string method, target, location;
  };
  // The path is decoded, cleaned and escaped again: "a%2F%2Fb" becomes "a//b" and then "a/b",
  // while a space returns as %20. A ".." above the root is dropped. A closing slash stays after
  // "/a/./", but "/meta/x/." loses its dot and slash. The query is copied untouched, even the bad
  // escape "%zz".
  const std::vector<Case> cases = {
      {"GET", "/meta//x?y=1", "/meta/x?y=1"},
      {"GET", "/a/./", "/a/"},
      {"GET", "/meta/x/.", "/meta/x"},
      {"GET", "/a/../../b/", "/b/"},
      {"GET", "/meta/a%2F%2Fb", "/meta/a/b"},
      {"DELETE", "//webdav/x", "/webdav/x"},
      {"GET", "/x//a%20b;c,d(1)%C3%A9", "/x/a%20b;c,d%281%29%C3%A9"},
      {"GET", "/q//?a=%zz&b", "/q/?a=%zz&b"},
  };
  HttpClient c(srv.port());
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.target);
    HttpResponse resp = c.Do(tc.method, tc.target);
    // Cleaning comes before routing: "/q//" gets its 301 although no route matches "/q/", and
    // DELETE is redirected just as GET is.
    EXPECT_EQ(resp.status, 301);
    EXPECT_EQ(resp.Header("Location").value_or(""), tc.location);
    EXPECT_EQ(resp.body, "");
    EXPECT_EQ(resp.Header("Content-Length").value_or("?"), "0");
  }
}

TEST(RouterTest, MiddlewareWrapsMatchedRoutesOnlyFirstOutermost) {
  // The log and its mutex are shared pointers copied into note, so the handlers and middleware
  // holding note keep both alive.
  auto log = std::make_shared<std::vector<std::string>>();
  auto mu = std::make_shared<std::mutex>();
  auto note = [log, mu](std::string s) {
    // Handlers run on the server's side while the test waits as client, so pushes to the vector
    // are serialized here.
    std::lock_guard lk(*mu);
    log->push_back(std::move(s));
  };
  auto rt = std::make_shared<Router>();
  rt->Handle("/a/{id}", {"GET"}, [note](ResponseWriter& w, Request& r) {
    note("handler " + r.Var("id"));
    (void)w.Write("ok");
  });
  // The first Use becomes the outermost layer. It also wraps "/a/{id}", which was registered
  // before it. Capturing next by value lets the returned handler own the rest of the chain.
  rt->Use([note](HandlerFunc next) -> HandlerFunc {
    return [note, next](ResponseWriter& w, Request& r) {
      note("outer in");
      next(w, r);
      note("outer out");
    };
  });
  rt->Use([note](HandlerFunc next) -> HandlerFunc {
    return [note, next](ResponseWriter& w, Request& r) {
      note("inner in");
      // Besides the log, this header is the trace a client can see of the middleware having run;
      // its absence is checked on the refusals below.
      w.header().Set("Access-Control-Allow-Origin", "*");
      next(w, r);
      note("inner out");
    };
  });
  // Registered after Use: wrapped all the same.
  rt->Handle("/b", {"GET"}, [note](ResponseWriter& w, Request&) {
    note("handler b");
    (void)w.Write("b");
  });
  TestServer srv([rt](ResponseWriter& w, Request& r) { rt->Serve(w, r); });
  HttpClient c(srv.port());

  HttpResponse ok = c.Do("GET", "/a/7");
  EXPECT_EQ(ok.body, "ok");
  EXPECT_EQ(ok.Header("Access-Control-Allow-Origin").value_or(""), "*");
  // The nesting shows in the order: both layers enter before the handler and leave in reverse
  // after it.
  EXPECT_EQ(*log, (std::vector<std::string>{"outer in", "inner in", "handler 7", "inner out",
                                            "outer out"}));
  log->clear();
  EXPECT_EQ(c.Do("GET", "/b").body, "b");
  // Five entries are an "in" and an "out" from both layers plus "handler b".
  EXPECT_EQ(log->size(), 5u);
  log->clear();

  // The router makes these three answers itself: no such path, a path without the method, and a
  // path to be cleaned. None may pass through middleware.
  for (auto [method, target, status] : std::vector<std::tuple<std::string, std::string, int>>{
           {"GET", "/zzz", 404}, {"POST", "/a/7", 405}, {"GET", "/a//7", 301}}) {
    HttpResponse resp = c.Do(method, target);
    EXPECT_EQ(resp.status, status) << target;
    EXPECT_FALSE(resp.Header("Access-Control-Allow-Origin").has_value()) << target;
  }
  // The log was cleared before the loop, so a single entry here would mean that middleware or a
  // handler ran for one of the three.
  EXPECT_TRUE(log->empty());
}

}  // namespace
}  // namespace ondrel::http
