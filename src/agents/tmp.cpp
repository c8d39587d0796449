#include "agents/tmp.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <expected>
#include <string>
#include <system_error>
#include <utility>

#include "config/paths.h"
#include "core/files.h"
#include "core/log.h"

namespace velk::agents::tmp {

namespace {

constexpr std::string_view kTmpTarget = "velk_lib::agents::tmp";

void warn_lock_failed(const std::string& error, const std::filesystem::path& path) {
  log::warn(kTmpTarget, "Failed to lock velk tmp directory",
            {log::kv("error", error), log::kv("path", path.string())});
}

// <config>/velk, made private when this is the one making it; an existing
// directory is taken as the user left it.
std::expected<void, std::string> ensure_velk_dir(const std::filesystem::path& config,
                                                 const std::filesystem::path& velk_dir) {
  struct stat st {};
  if (::stat(velk_dir.c_str(), &st) == 0) return {};
  std::error_code ec;
  std::filesystem::create_directories(config, ec);
  if (ec) return std::unexpected(files::os_error(ec.value()));
  if (::mkdir(velk_dir.c_str(), 0700) != 0) {
    if (errno == EEXIST) return {};  // another instance made it meanwhile
    return std::unexpected(files::os_error(errno));
  }
  // mkdir's mode went through the umask, which might have taken the owner's
  // own bits away.
  if (::chmod(velk_dir.c_str(), 0700) != 0) return std::unexpected(files::os_error(errno));
  return {};
}

}  // namespace

std::optional<std::filesystem::path> config_dir() { return paths::user_config_dir(); }

std::optional<std::filesystem::path> tmp_dir() { return paths::agent_tmp_dir(); }

std::optional<std::filesystem::path> tmp_lock_path() {
  auto config = config_dir();
  if (!config) return std::nullopt;
  return *config / "velk" / "tmp.lock";
}

void clear_tmp_dir() {
  auto dir = tmp_dir();
  if (!dir) return;
  struct stat st {};
  if (::stat(dir->c_str(), &st) != 0) return;
  // remove_all removes a link in place of following it, at the top and
  // anywhere below.
  std::error_code ec;
  std::filesystem::remove_all(*dir, ec);
  if (ec) {
    log::warn(kTmpTarget, "Failed to clear velk tmp directory",
              {log::kv("error", files::os_error(ec.value())), log::kv("path", dir->string())});
    return;
  }
  log::debug(kTmpTarget, "Cleared velk tmp directory", {log::kv("path", dir->string())});
}

TmpDirLease acquire_tmp_dir_and_clear() {
  auto config = config_dir();
  if (!config) {
    clear_tmp_dir();  // nothing to find without a configuration directory
    return {};
  }
  auto velk_dir = *config / "velk";
  auto dir = velk_dir / "tmp";
  auto lock_path = velk_dir / "tmp.lock";

  if (auto made = ensure_velk_dir(*config, velk_dir); !made) {
    warn_lock_failed(made.error(), velk_dir);
    return {};
  }
  auto lease = files::LockFile::open(lock_path);
  if (!lease) {
    log::warn(kTmpTarget, "Failed to lock velk tmp directory",
              {log::kv("error", lease.error()), log::kv("path", lock_path.string())});
    return {};
  }

  if (auto exclusive = lease->lock(LOCK_EX | LOCK_NB)) {
    // Nobody else holds a lease: whatever is in there is left over.
    clear_tmp_dir();
  } else if (exclusive.error() == EWOULDBLOCK) {
    log::debug(kTmpTarget, "Temporary directory in use by another instance; not cleared",
               {log::kv("path", dir.string())});
  } else {
    warn_lock_failed(files::os_error(exclusive.error()), lock_path);
    return {};
  }
  // Blocking is fine: an exclusive holder only clears the directory. The
  // conversion is not atomic, but another instance that slips in between
  // finds the directory just cleared and nothing written into it yet.
  if (auto shared = lease->lock(LOCK_SH); !shared) {
    warn_lock_failed(files::os_error(shared.error()), lock_path);
    return {};
  }
  return std::move(*lease);
}

}  // namespace velk::agents::tmp
