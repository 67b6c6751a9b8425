#pragma once

// The repository's OpenAPI description (api/openapi.json) as tests use it: the routes it names,
// the schema of each answer, and a validator of the subset of JSON Schema the description uses.
// With answer checks on (the end-to-end tests turn them on), every JSON answer that the HTTP
// client and the curl-output reader see is validated against the description; an answer the
// description has no schema for fails the test.

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/http_client.h"

namespace ondrel::testing {

class ApiDescription {
 public:
  // A path of the description with one of its operations.
  struct Route {
    std::string path;     // the description's path ("/meta/{hash}/{key}")
    std::string pattern;  // the route table's pattern (x-ondrel-route, else the path)
    std::string method;   // upper case; empty for a prefix
    bool prefix = false;  // x-ondrel-prefix: stands for every path beginning with `pattern`
    bool optional = false;
  };

  // The description of the source tree, parsed once; a parse failure fails the calling test and
  // leaves an empty description.
  static const ApiDescription& Get();
  explicit ApiDescription(boost::json::value doc);

  const boost::json::value& doc() const { return doc_; }
  // Every operation (each prefix once), in the description's order.
  std::vector<Route> Routes() const;

  // The schema of the answer to `method` on the decoded `path` with `status` and media type
  // `contentType` (parameters after ";" ignored); nullopt with the reason in `*why` when the
  // description has none.
  std::optional<boost::json::value> AnswerSchema(std::string_view method, std::string_view path,
                                                 int status, std::string_view contentType,
                                                 std::string* why) const;

  // What makes `v` fail `schema` ($ref resolved against the description), one text per fault;
  // empty when it passes.
  std::vector<std::string> Validate(const boost::json::value& schema,
                                    const boost::json::value& v) const;

  // Keywords of the schemas in the description that the validator does not implement, and $ref
  // targets that do not exist; empty when every schema is understood in full.
  std::vector<std::string> UnsupportedSchemaParts() const;

 private:
  void validate(const boost::json::value& schema, const boost::json::value& v,
                const std::string& at, std::vector<std::string>& out, int depth) const;
  const boost::json::value* resolve(std::string_view ref) const;

  boost::json::value doc_;
};

// Turns the answer checks on for the rest of the process: for the answers from service ports
// (below), or, with `anyPort`, from every port (a test binary whose only HTTP server is the
// service in the process).
void EnableAnswerChecks(bool anyPort = false);
bool AnswerChecksEnabled();

// Notes that the service listens on `port` (support/process.h does it for every process of the
// service binary it starts): the HTTP client checks the answers from such ports only, not those
// of other servers a test talks to (Prometheus, rclone).
void AddServicePort(int port);
bool IsServicePort(int port);

// With the checks on: a JSON answer (Content-Type application/json, a body, not to HEAD) to
// `method` on `target` is validated against the description; every fault is a test failure.
void CheckAnswer(const std::string& method, const std::string& target, const HttpResponse& r);

}  // namespace ondrel::testing
