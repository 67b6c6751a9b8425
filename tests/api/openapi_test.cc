// The API description against the route table and the answers of the real server.

#include "api/openapi.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "api/fixture.h"
#include "support/openapi.h"

namespace ondrel::testing {
namespace {

namespace json = boost::json;

class OpenAPITest : public ApiTest {
 protected:
  void Customize(config::Config& cfg) override { cfg.EnableFileWatcher = true; }
};

std::string routeKey(bool prefix, const std::string& method, const std::string& pattern) {
  return prefix ? "prefix " + pattern : method + " " + pattern;
}

// What differs between the route table and a description: routes of the table the description
// lacks, and routes it describes (not marked optional) that the table lacks.
std::vector<std::string> routeDifferences(const std::vector<http::Router::RouteInfo>& table,
                                          const ApiDescription& d) {
  std::set<std::string> have, described, optional;
  for (const auto& r : table) {
    if (r.prefix) have.insert(routeKey(true, "", r.pattern));
    for (const auto& m : r.methods) have.insert(routeKey(false, m, r.pattern));
  }
  for (const auto& r : d.Routes()) {
    std::string k = routeKey(r.prefix, r.method, r.pattern);
    described.insert(k);
    if (r.optional) optional.insert(k);
  }
  std::vector<std::string> out;
  for (const auto& k : have) {
    if (!described.contains(k)) out.push_back("not described: " + k);
  }
  for (const auto& k : described) {
    if (!have.contains(k) && !optional.contains(k)) out.push_back("no such route: " + k);
  }
  return out;
}

std::string sourceDescription() {
  std::ifstream in(std::string(ONDREL_SOURCE_DIR) + "/api/openapi.json", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST_F(OpenAPITest, DescribesExactlyTheRouteTable) {
  const auto table = server_->router().Routes();
  ASSERT_GT(table.size(), 60u);
  EXPECT_EQ(routeDifferences(table, ApiDescription::Get()), std::vector<std::string>{});

  // The check sees a route left out of the description, and one described that is not there.
  json::value doc = ApiDescription::Get().doc();
  auto& paths = doc.as_object()["paths"].as_object();
  paths.erase("/api/kv/tree");
  paths["/api/kv/forest"] = paths["/api/kv/info"];
  paths["/api/mounts/{id}"].as_object().erase("patch");
  std::vector<std::string> diff = routeDifferences(table, ApiDescription(std::move(doc)));
  EXPECT_EQ(diff, (std::vector<std::string>{"not described: GET /api/kv/tree",
                                            "not described: PATCH /api/mounts/{id}",
                                            "no such route: GET /api/kv/forest"}));
}

TEST_F(OpenAPITest, ServedAsItIsInTheRepository) {
  std::string source = sourceDescription();
  ASSERT_FALSE(source.empty());
  EXPECT_EQ(api::OpenAPIDescription(), source);
  auto r = Do("GET", "/api/openapi.json");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(r.body, source);
  boost::system::error_code ec;
  json::value v = json::parse(r.body, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(v.at("openapi"), "3.1.0");
}

// A keyword the validator ignored would let answers through unchecked.
TEST(OpenAPIDescription, EverySchemaIsUnderstoodByTheValidator) {
  EXPECT_EQ(ApiDescription::Get().UnsupportedSchemaParts(), std::vector<std::string>{});
}

// The examples (taken from the README) are answers and bodies the schemas must accept.
TEST(OpenAPIDescription, ExamplesFitTheirSchemas) {
  const ApiDescription& d = ApiDescription::Get();
  int checked = 0;
  auto checkContent = [&](const json::value& content, const std::string& at) {
    const json::value* mt = content.as_object().if_contains("application/json");
    if (!mt || !mt->as_object().contains("example")) return;
    checked++;
    EXPECT_EQ(d.Validate(mt->at("schema"), mt->at("example")), std::vector<std::string>{}) << at;
  };
  for (const auto& [path, item] : d.doc().at("paths").as_object()) {
    for (const auto& [method, op] : item.as_object()) {
      if (!op.is_object() || !op.as_object().contains("responses")) continue;
      std::string at = std::string(method) + " " + std::string(path);
      if (auto* body = op.as_object().if_contains("requestBody")) {
        checkContent(body->at("content"), at + " body");
      }
      for (const auto& [status, resp] : op.at("responses").as_object()) {
        if (auto* c = resp.as_object().if_contains("content")) {
          checkContent(*c, at + " " + std::string(status));
        }
      }
    }
  }
  EXPECT_GT(checked, 10);
}

TEST(OpenAPIDescription, AnswerSchemaFollowsTheRouteTable) {
  const ApiDescription& d = ApiDescription::Get();
  struct Case {
    std::string method, path;
    int status;
    std::string type;
    std::string schemaRef;  // "" when no schema is expected
  };
  const std::vector<Case> cases = {
      {"GET", "/api/metadata/hash-ids", 200, "application/json",
       "#/components/schemas/HashIdsResponse"},
      {"GET", "/api/metadata/abc", 200, "application/json", "#/components/schemas/Record"},
      {"GET", "/services/cleanup/stats", 200, "application/json",
       "#/components/schemas/CleanupStats"},
      {"GET", "/services/cleanup", 200, "application/json", "#/components/schemas/ServiceInfo"},
      {"POST", "/meta/abc/_add/tags/x", 200, "application/json",
       "#/components/schemas/AddToSetResult"},
      {"PUT", "/meta/abc/images/poster", 200, "application/json",
       "#/components/schemas/PropertySuccess"},
      {"GET", "/api/kv/key/file:a/b", 404, "application/json; charset=utf-8",
       "#/components/schemas/Error"},
      {"GET", "/webdav/films/", 200, "application/json", "#/components/schemas/DirListing"},
      {"GET", "/webdav", 200, "application/json", "#/components/schemas/DirListing"},
      {"GET", "/meta/abc", 418, "application/json", ""},        // status not described
      {"GET", "/nowhere", 200, "application/json", ""},         // no route
      {"DELETE", "/health", 200, "application/json", ""},       // method not taken
      {"GET", "/meta/abc/title", 200, "application/json", ""},  // that answer is text/plain
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    std::string why;
    auto s = d.AnswerSchema(c.method, c.path, c.status, c.type, &why);
    if (c.schemaRef.empty()) {
      EXPECT_FALSE(s.has_value());
      EXPECT_NE(why, "");
    } else {
      ASSERT_TRUE(s.has_value()) << why;
      EXPECT_EQ(s->at("$ref"), json::value(c.schemaRef));
    }
  }
}

TEST(OpenAPIDescription, ValidatorFindsFaults) {
  const ApiDescription& d = ApiDescription::Get();
  auto faults = [&](const std::string& ref, const std::string& body) {
    return d.Validate(json::object{{"$ref", ref}}, json::parse(body)).size();
  };
  struct Case {
    std::string ref, body;
    size_t faults;
  };
  const std::string kErr = "#/components/schemas/Error";
  const std::string kList = "#/components/schemas/MetadataList";
  const std::vector<Case> cases = {
      {kErr, R"({"error":"Not Found","message":"x"})", 0},
      {kErr, R"({"error":"Not Found"})", 0},
      {kErr, R"({"message":"x"})", 1},                     // required member missing
      {kErr, R"({"error":"Not Found","detail":"x"})", 1},  // member not described
      {kErr, R"({"error":404})", 1},                       // wrong type
      {kErr, R"([])", 1},
      {kList, R"({"items":null,"count":0,"total":0})", 0},  // null allowed by the type list
      {kList, R"({"items":[{"hashId":"a","title":"T"}],"count":1,"total":1})", 0},
      {kList, R"({"items":[{"title":"T"}],"count":1,"total":1})", 1},  // through items and $ref
      {kList, R"({"items":[],"count":1.5,"total":1})", 1},             // a fraction is no integer
      {"#/components/schemas/MetaSuccess", R"({"hashId":"a","success":false})", 1},  // const
      {"#/components/schemas/HealthResponse",
       R"({"status":"fine","redis":true,"timestamp":"2024-05-01T12:00:00Z"})", 1},  // enum
      {"#/components/schemas/StringMap", R"({"a":"b","c":1})", 1},  // additionalProperties schema
      {"#/components/schemas/Nope", R"({})", 1},                    // unresolved reference
  };
  for (const Case& c : cases) {
    EXPECT_EQ(faults(c.ref, c.body), c.faults) << c.ref << " " << c.body;
  }
}

}  // namespace
}  // namespace ondrel::testing

namespace {
// The handler tests of this binary run real requests through the server too: their JSON answers
// are checked against the description as the end-to-end tests' are. The API server in the
// process is the only HTTP server they talk to.
[[maybe_unused]] const bool kChecksOn = [] {
  ondrel::testing::EnableAnswerChecks(/*anyPort=*/true);
  return true;
}();
}  // namespace
