# Writes OUTPUT, a C++ source defining `NAME` (a std::string_view in ondrel::api) over the bytes of
# INPUT, as a raw string literal. Run at build time, so that an edit of INPUT rebuilds the binary.
file(READ "${INPUT}" content)
set(delim "ondrel_embedded")
string(FIND "${content}" ")${delim}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} holds the delimiter )${delim}\"")
endif()
file(WRITE "${OUTPUT}.tmp"
     "// Generated from ${INPUT}; do not edit.\n#include <string_view>\n\nnamespace ondrel::api {\n"
     "extern const std::string_view ${NAME};\n"
     "const std::string_view ${NAME} = R\"${delim}(${content})${delim}\";\n}  // namespace ondrel::api\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
