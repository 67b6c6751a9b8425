#pragma once

// Reason phrases of HTTP statuses.

#include <string_view>

namespace ondrel::http {

// Reason phrase of a status ("Not Found"); "" for unknown codes.
std::string_view StatusText(int status);

}  // namespace ondrel::http
