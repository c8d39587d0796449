#include "shell/base/url_opener.h"

#include "core/host_command.h"
#include "core/process.h"

namespace velk::shell {

std::expected<void, std::string> open_with_desktop(const std::string& target) {
  // The host-command builder puts flatpak-spawn --host in front inside a
  // sandbox. The target is one argument; no shell ever sees it. Started
  // detached, as every program opened for the user: never waited for by
  // the caller, never stopped by us, reaped once it ends.
  auto started = proc::spawn_detached(host::build("xdg-open", {target}));
  if (!started)
    return std::unexpected("Failed to open with the desktop: " + started.error().text());
  return {};
}

}  // namespace velk::shell
