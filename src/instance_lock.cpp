#include "instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "core/files.h"

namespace velk::startup {

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<InstanceLock, InstanceLockError> acquire_instance_lock(const std::filesystem::path& home) {
  using Kind = InstanceLockError::Kind;
  if (auto made = files::create_private_dir(home); !made) {
    return std::unexpected(InstanceLockError{Kind::Io, made.error()});
  }
  const auto file = home / "instance.lock";
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return std::unexpected(InstanceLockError{
        Kind::Io, fmt::format("Failed to open {}: {}", file.string(), files::os_error(errno))});
  }
  InstanceLock lock(fd);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::unexpected(InstanceLockError{Kind::AlreadyRunning, kAlreadyRunningText});
    return std::unexpected(InstanceLockError{
        Kind::Io, fmt::format("Failed to lock {}: {}", file.string(), files::os_error(errno))});
  }
  return lock;
}

}  // namespace velk::startup
