// Every JSON answer that the end-to-end tests receive through the test support's HTTP client or
// curl-output reader is checked against the API description (support/openapi.h).

#include "support/openapi.h"

namespace {

[[maybe_unused]] const bool kChecksOn = [] {
  ondrel::testing::EnableAnswerChecks();
  return true;
}();

}  // namespace
