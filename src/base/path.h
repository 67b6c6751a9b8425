#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ondrel::path {

// Lexical path operations on "/"-separated paths.
std::string Clean(std::string_view p);
std::string Join(std::string_view a, std::string_view b);
std::string Join(std::string_view a, std::string_view b, std::string_view c);
// Rooted: cleaned; otherwise joined to the working directory ($PWD when it names it).
std::string Abs(std::string_view p);
// nullopt when no relative path exists.
std::optional<std::string> Rel(std::string_view base, std::string_view target);
std::string Base(std::string_view p);
std::string Dir(std::string_view p);
std::string Ext(std::string_view p);
// Abs(p) equals Abs(root) or starts with Abs(root) + "/".
bool Within(std::string_view root, std::string_view p);

}  // namespace ondrel::path
