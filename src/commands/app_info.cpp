#include "commands/app_info.h"

// The identity module beside this folder, not this folder's header.
#include "app/app_info.h"

namespace velk::commands {

CallResult app_version_detail(const AppHandle&, const Args&) {
  return Json(app_identity().version);
}

}  // namespace velk::commands
