#pragma once

// The operator console: the browser interface under /ui/, served from the assets compiled into
// the binary (ui/assets.h). It only reads and calls the service's own API from the browser; it
// adds no route that changes anything.

#include "http/handler.h"
#include "http/router.h"

namespace ondrel::ui {

// Registers "/ui" (a 301 to "/ui/") and every path below "/ui/", GET (and so HEAD) only. The
// routes hold no state.
void RegisterRoutes(http::Router& router);

}  // namespace ondrel::ui
