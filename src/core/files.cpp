#include "core/files.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace velk::files {

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release_close() {
    int r = ::close(fd_);
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

}  // namespace

std::expected<void, WriteError> write_atomic_steps(const std::filesystem::path& path,
                                                   std::string_view bytes, mode_t mode) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) return std::unexpected(WriteError{WriteStep::Create, os_error(errno)});
  auto fail = [&](WriteStep step, int err) -> std::expected<void, WriteError> {
    ::unlink(tmp.c_str());
    return std::unexpected(WriteError{step, os_error(err)});
  };
  // O_CREAT honours the umask; the mode must hold whatever it is.
  if (::fchmod(fd.get(), mode) != 0) return fail(WriteStep::Create, errno);
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(WriteStep::Write, errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return fail(WriteStep::Sync, errno);
  // close can report a deferred write error: the data did not reach the disk.
  if (fd.release_close() != 0) return fail(WriteStep::Sync, errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(WriteStep::Rename, errno);
  auto parent = path.parent_path();
  Fd dir(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return {};
}

std::expected<void, std::string> write_atomic(const std::filesystem::path& path,
                                              std::string_view bytes, mode_t mode) {
  auto r = write_atomic_steps(path, bytes, mode);
  if (!r) return std::unexpected(std::move(r.error().message));
  return {};
}

std::expected<std::string, std::string> read(const std::filesystem::path& path) {
  std::string out;
  if (auto done = read_into(path, out); !done) return std::unexpected(std::move(done.error()));
  return out;
}

std::expected<void, std::string> read_into(const std::filesystem::path& path, std::string& out) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(os_error(errno));
  out.clear();
  // Room the string already has is read into directly; otherwise a chunk
  // goes through the buffer and the string grows by what came.
  constexpr std::size_t kChunk = 65536;
  char buf[kChunk];
  while (true) {
    const std::size_t used = out.size();
    ssize_t n = 0;
    int err = 0;
    if (out.capacity() - used >= 4096) {
      out.resize_and_overwrite(out.capacity(), [&](char* data, std::size_t size) {
        n = ::read(fd.get(), data + used, size - used);
        err = errno;
        return n < 0 ? used : used + static_cast<std::size_t>(n);
      });
    } else {
      n = ::read(fd.get(), buf, kChunk);
      err = errno;
      if (n > 0) out.append(buf, static_cast<std::size_t>(n));
    }
    if (n < 0) {
      if (err == EINTR) continue;
      return std::unexpected(os_error(err));
    }
    if (n == 0) return {};
  }
}

std::expected<void, std::string> create_dir_with_mode(const std::filesystem::path& dir, mode_t mode) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(os_error(ec.value()));
  if (::chmod(dir.c_str(), mode) != 0) return std::unexpected(os_error(errno));
  return {};
}

std::expected<void, std::string> create_private_dir(const std::filesystem::path& dir) {
  return create_dir_with_mode(dir, 0700);
}

LockFile::LockFile(LockFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

LockFile::~LockFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<LockFile, std::string> LockFile::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected("Failed to open " + path.string() + ": " + os_error(errno));
  return LockFile(fd);
}

std::expected<void, int> LockFile::lock(int operation) {
  while (::flock(fd_, operation) != 0) {
    if (errno != EINTR) return std::unexpected(errno);
  }
  return {};
}

}  // namespace velk::files
