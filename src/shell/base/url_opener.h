// Handing a web address or a path to the user's desktop (browser, mail
// client, file manager). The shell's opener plugin, its navigation policy and
// its new-window policy all end here; tests put a recorder in its place.
#pragma once

#include <expected>
#include <functional>
#include <string>

namespace velk::shell {

using UrlOpener = std::function<std::expected<void, std::string>(const std::string& target)>;

// Starts the desktop's default handler for `target` (xdg-open, on the host
// under Flatpak), detached; a watcher reaps it. Returns once it has started.
std::expected<void, std::string> open_with_desktop(const std::string& target);

}  // namespace velk::shell
