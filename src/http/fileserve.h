#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "http/handler.h"

namespace ondrel::http {

// Serves an open regular file with conditional requests, byte ranges (one or several, as
// multipart/byteranges), Last-Modified, HEAD and a content type taken from a Content-Type set
// beforehand, else from `name`'s extension, else sniffed. `fd` stays owned by the caller.
void ServeContent(ResponseWriter& w, Request& r, std::string_view name, int fd,
                  const struct stat& st);

// Media type for a file name's extension (case-insensitive), "" when unknown.
std::string TypeByExtension(std::string_view ext);
// WHATWG content sniffing over the first bytes.
std::string DetectContentType(std::string_view head);

}  // namespace ondrel::http
