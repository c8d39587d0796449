#include "shell/url_opener.h"

#include <glib.h>

#include <vector>

#include "core/host_command.h"

namespace velk::shell {

namespace {

std::string fmt_message(const GError* error) {
  return std::string("Failed to open with the desktop: ") + (error ? error->message : "unknown error");
}

}  // namespace

std::expected<void, std::string> open_with_desktop(const std::string& target) {
  // The host-command builder puts flatpak-spawn --host in front inside a
  // sandbox. The target is one argument; no shell ever sees it.
  const proc::Command command = host::build("xdg-open", {target});
  std::vector<std::string> argv{command.program};
  argv.insert(argv.end(), command.args.begin(), command.args.end());

  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);

  GPid pid = 0;
  GError* error = nullptr;
  const auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                              G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL);
  const std::string cwd = command.cwd ? command.cwd->string() : std::string();
  if (!g_spawn_async(cwd.empty() ? nullptr : cwd.c_str(), raw.data(), nullptr, flags, nullptr, nullptr, &pid, &error)) {
    std::string message = fmt_message(error);
    g_error_free(error);
    return std::unexpected(message);
  }
  // The child is never waited for by the caller and never stopped by us.
  g_child_watch_add(pid, [](GPid child, gint, gpointer) { g_spawn_close_pid(child); }, nullptr);
  return {};
}

}  // namespace velk::shell
