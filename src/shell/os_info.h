// The operating-system facts the page reads without a call (the os plugin's
// values), injected before the page's first script runs.
#pragma once

#include "core/json.h"

namespace velk::shell {

// {platform, family, type, arch, version, eol, exeExtension}
Json os_values();

}  // namespace velk::shell
