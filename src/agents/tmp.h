// The application's temporary directory, <configuration directory>/velk/tmp,
// where the CLI agent bridge writes the files it hands to agent programs.
// Nothing written there by an earlier run may survive a start, so start-up
// clears it before the configuration is loaded.
//
// The directory is below the user's configuration directory, not below the
// application home, so instances with different homes share it. Start-up
// therefore takes a lease first: a lock on <configuration directory>/velk/
// tmp.lock, exclusive just long enough to clear the directory when no other
// instance holds it, then shared for the instance's life. An instance that
// finds the lock held leaves the directory alone.
#pragma once

#include <filesystem>
#include <optional>

#include "core/files.h"

namespace velk::agents::tmp {

// The user's configuration base directory: XDG_CONFIG_HOME when it is an
// absolute path, else `.config` in the user's home; none without either.
std::optional<std::filesystem::path> config_dir();

// <configuration directory>/velk/tmp; none without a configuration directory.
std::optional<std::filesystem::path> tmp_dir();

// <configuration directory>/velk/tmp.lock
std::optional<std::filesystem::path> tmp_lock_path();

// Removes the temporary directory with everything in it. Symbolic links are
// removed, never followed. Never fails: a missing directory is silent, a
// failed removal is logged.
void clear_tmp_dir();

// A shared lock on the temporary directory, held while the lease lives. An
// empty lease (no lock could be taken) holds nothing.
using TmpDirLease = files::LockFile;

// Takes the lease, clearing the directory first when no other instance holds
// one. When the lock cannot be made the directory is not cleared (another
// instance may be using it), except without any configuration directory,
// where there is nothing to clear anyway.
TmpDirLease acquire_tmp_dir_and_clear();

}  // namespace velk::agents::tmp
