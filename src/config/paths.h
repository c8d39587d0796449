// The application's home directory and the paths under it.
#pragma once

#include <filesystem>
#include <optional>

namespace velk::paths {

// The application home: VELK_HOME when set and not empty (used as it is),
// else `.velk` in the user's home (the host's home inside Flatpak), else the
// relative `.velk`. Computed on every call; never created here.
std::filesystem::path velk_home();

// The user's home directory (host::home): inside Flatpak the host's (asked
// once per process), else HOME when set and not empty, else the account
// database.
std::optional<std::filesystem::path> user_home();

// The user's configuration base directory: XDG_CONFIG_HOME when it is an
// absolute path, else `.config` in the user's home; none without either.
std::optional<std::filesystem::path> user_config_dir();

// The application's temporary directory for files handed to agent programs,
// <configuration directory>/velk/tmp (start-up clears it, agents/tmp.h);
// none without a configuration directory. Not created here.
std::optional<std::filesystem::path> agent_tmp_dir();

// A leading "~" or "~/" replaced by the user's home; anything else unchanged.
std::filesystem::path expand_tilde(const std::filesystem::path& p);

// <home>/cache/skill-sources
std::filesystem::path velk_cache_skill_sources_root();

// <home>/config.json
std::filesystem::path config_file();

// Path equality component by component (lexical_path::Dots::AsWritten):
// repeated separators, a trailing separator and "." components after the
// first make no difference; ".." and symbolic links are not resolved; letter
// case counts.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace velk::paths
