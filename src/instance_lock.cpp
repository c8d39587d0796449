/*
 * Claims an application home for this process: it makes the home directory, opens the lock file in
 * it and tries an flock that does not wait. The claim lasts as long as the returned lock object.
 */
#include "instance_lock.h"

#include <sys/file.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

namespace velk::startup {

std::expected<InstanceLock, InstanceLockError> acquire_instance_lock(const std::filesystem::path& home) {
  using Kind = InstanceLockError::Kind;
  // As with the configuration, an existing home keeps the permissions the
  // user gave it.
  if (auto made = files::create_private_dir(home); !made) {
    return std::unexpected(InstanceLockError{Kind::Io, made.error()});
  }
  const auto file = home / "instance.lock";
  auto lock = files::LockFile::open(file);
  if (!lock) return std::unexpected(InstanceLockError{Kind::Io, lock.error()});
  if (auto taken = lock->lock(LOCK_EX | LOCK_NB); !taken) {
    // With LOCK_NB, a lock held elsewhere shows up as EWOULDBLOCK; other errno values become Io
    // errors.
    if (taken.error() == EWOULDBLOCK) return std::unexpected(InstanceLockError{Kind::AlreadyRunning, kAlreadyRunningText});
    return std::unexpected(InstanceLockError{
        Kind::Io, fmt::format("Failed to lock {}: {}", file.string(), files::os_error(taken.error()))});
  }
  return std::move(*lock);
}

}  // namespace velk::startup
