// The one web context of the windows, with the memory limits of its web processes.
#pragma once

#include <webkit2/webkit2.h>

namespace shell {

// A new web context whose web processes give memory back as they near a limit sized for pages
// as small as ours; the caller owns the reference.
WebKitWebContext* new_web_context();

}  // namespace shell
