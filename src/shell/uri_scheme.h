// Serves the embedded assets under the application's own scheme: the path
// is looked up as a key, decompressed off the main thread and answered with
// its MIME type; an unknown path answers 404.
#pragma once

#include <webkit2/webkit2.h>

#include "shell/base/assets.h"

namespace velk::shell {

void register_app_scheme(WebKitWebContext* context, const AssetTable& assets);

}  // namespace velk::shell
