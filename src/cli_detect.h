// Probes of the host: its home directory, and later the agent CLIs found on
// it. Probes never fail: anything that goes wrong is a negative answer.
#pragma once

#include <filesystem>
#include <optional>

namespace velk::providers {

// Inside Flatpak, the host's HOME as the host reports it (a non-empty answer
// of `sh -c 'echo $HOME'` run on the host); otherwise, or when that gives
// nothing, the HOME variable when set (even empty), else nothing.
std::optional<std::filesystem::path> get_home_dir();

}  // namespace velk::providers
