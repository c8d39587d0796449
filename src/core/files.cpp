/*
 * Writes, reads, lists, copies, creates, removes and locks files and directories through Linux
 * system calls, and returns their failures as values. The atomic writers end in write_atomic_at,
 * which fills a randomly named temporary beside the target, syncs it and renames it over the name.
 * Tree walks go down one name at a time from an open directory descriptor and refuse a link at
 * each step. Copies to a free name first claim it by exclusive creation in create_unique_at, then
 * move the data with copy_bytes. UniqueFd owns the descriptors opened here, while those passed in
 * as plain numbers stay the caller's.
 */
#include "core/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <utility>

#include "core/file_names.h"
#include "core/try.h"

namespace velk::files {

// Keeps the number beside the text, so ENOENT reads "No such file or directory (os error 2)" and
// can still be told apart when the text is localised.
std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::expected<void, std::string> refuse_nul(std::string_view path_text) {
  if (!has_nul(path_text)) return {};
  std::string shown;
  for (char c : path_text) {
    if (c == '\0')
      shown += "\\0";
    else
      shown += c;
  }
  return std::unexpected(
      fmt::format("Path {} contains a NUL byte, which no file name can hold.", shown));
}

namespace {

// Each character carries 5 bits, so 16 of them give 80 bits. is_temp_for relies on the same count
// to recognise the names, so both change together.
constexpr std::size_t kRandomChars = 16;
// Leaves room for the dot, the random part and ".tmp" within NAME_MAX.
constexpr std::size_t kNameInTemp = 200;

// ".<name>.<random>.tmp": nobody can know the name before it exists, and
// O_EXCL makes sure it did not exist before.
std::string temp_name(std::string_view name) {
  // Exactly 32 characters, 26 letters and 6 digits. As 256 is a multiple of 32, taking a random
  // byte modulo 32 favours none of them: byte 43 gives index 11, which is 'l'. is_temp_for accepts
  // just these two ranges.
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  unsigned char raw[kRandomChars];
  std::size_t got = 0;
  // getrandom may be interrupted or give fewer bytes than asked, so the loop goes on from `got`
  // until the buffer is full.
  while (got < sizeof raw) {
    ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // No getrandom (an old kernel, a seccomp filter): the library's
      // random device serves; O_EXCL keeps the open safe either way.
      std::random_device rd;
      // Fills only what is still missing; bytes getrandom already gave are kept.
      for (; got < sizeof raw; ++got) raw[got] = static_cast<unsigned char>(rd());
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  std::string out = ".";
  // Cut by bytes: a 250-byte name contributes its first 200, so the temporary is 1 + 200 + 1 + 16
  // + 4 = 222 bytes long.
  out += name.substr(0, kNameInTemp);
  out += '.';
  for (unsigned char c : raw) out += kAlphabet[c % 32];
  out += ".tmp";
  return out;
}

// Whether `entry` is a temporary file temp_name made for `name`.
bool is_temp_for(std::string_view entry, std::string_view name) {
  const std::string_view kept = name.substr(0, kNameInTemp);
  // The dot, the kept name, the second dot, the random part and ".tmp". For "a.json" that is 1 + 6
  // + 1 + 16 + 4 = 28. The exact size is checked first, so the fixed-position lookups that follow
  // stay within the entry.
  const std::size_t size = 1 + kept.size() + 1 + kRandomChars + 4;
  if (entry.size() != size || entry[0] != '.' || entry.substr(1, kept.size()) != kept ||
      entry[1 + kept.size()] != '.' || !entry.ends_with(".tmp"))
    return false;
  const auto random = entry.substr(2 + kept.size(), kRandomChars);
  return std::all_of(random.begin(), random.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); });
}

// Guards the calls that take a directory descriptor and a name: a slash or ".." would lead out of
// that directory, and a NUL would cut the name short.
bool single_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         !has_nul(name);
}

}  // namespace

// Readers of `name` see either the old content or the whole new one, since the name changes hands
// only in the final rename. The temporary lives in the same directory because a rename cannot
// cross file systems. `mode` is applied exactly, without the umask; a caller that wants the umask
// respected must take its bits out beforehand.
std::expected<void, WriteError> write_atomic_at(int dirfd, std::string_view name,
                                                std::string_view bytes, mode_t mode) {
  if (!single_component(name))
    return std::unexpected(WriteError{WriteStep::Create, os_error(EINVAL)});
  const std::string target(name);
  std::string tmp;
  int raw_fd = -1;
  // Only a name collision is worth another try with a fresh random name. Other errors, such as a
  // missing permission, would repeat, so they end the loop with errno intact for the report below.
  for (int attempt = 0; attempt < 8 && raw_fd < 0; ++attempt) {
    tmp = temp_name(name);
    raw_fd =
        ::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (raw_fd < 0 && errno != EEXIST) break;
  }
  UniqueFd fd(raw_fd);
  if (fd.get() < 0) return std::unexpected(WriteError{WriteStep::Create, os_error(errno)});
  // Only ever the file this call created: unlinkat removes a name, it never
  // follows one.
  auto fail = [&](WriteStep step, int err) -> std::expected<void, WriteError> {
    ::unlinkat(dirfd, tmp.c_str(), 0);
    // `err` was passed by value, so the unlink above cannot replace the code being reported even
    // if it fails itself.
    return std::unexpected(WriteError{step, os_error(err)});
  };
  // O_CREAT honours the umask; the mode must hold whatever it is.
  if (::fchmod(fd.get(), mode) != 0) return fail(WriteStep::Create, errno);
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  // write may take only part of the data, so the pointer and the remainder advance by what it
  // accepted. Empty content skips the loop and yields an empty file.
  while (left > 0) {
    ssize_t n = ::write(fd.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(WriteStep::Write, errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // The data must be on disk before the rename. In the other order a crash could leave the final
  // name pointing at a file whose content never arrived.
  if (::fsync(fd.get()) != 0) return fail(WriteStep::Sync, errno);
  // close can report a deferred write error: the data did not reach the disk.
  if (fd.close_checked() != 0) return fail(WriteStep::Sync, errno);
  // Replaces an existing target in one step. If the target is a link, the link itself is replaced,
  // not the file it points to.
  if (::renameat(dirfd, tmp.c_str(), dirfd, target.c_str()) != 0)
    return fail(WriteStep::Rename, errno);
  ::fsync(dirfd);
  // The new content already stands under its name here, so the directory sync, which makes the
  // rename itself durable, is best effort and its result does not turn the write into a failure.
  return {};
}

namespace {
// Read from /proc rather than by setting it: umask() is process-wide, and
// files other threads create meanwhile would get the changed mask.
mode_t current_umask() {
  UniqueFd fd(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  if (fd.get() >= 0) {
    char buf[4096];
    ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
    if (n > 0) {
      // strstr needs a terminated string, which is why the read left one byte of the buffer free.
      buf[n] = '\0';
      // The value follows the six characters of "Umask:" and is octal; strtoul skips the tab in
      // between, so "Umask:\t0022" gives 022.
      if (const char* p = std::strstr(buf, "Umask:"))
        return static_cast<mode_t>(std::strtoul(p + 6, nullptr, 8));
    }
  }
  // The customary mask, used when /proc is not mounted, cannot be read or has no such line.
  return 022;
}
}  // namespace

// Replacing a file by rename would otherwise give it the temporary's permissions, so the old ones
// are looked up first and handed to write_atomic_at. Only a regular file or a free name is
// accepted: a link gives ELOOP, a directory EISDIR, anything else EINVAL.
std::expected<void, WriteError> write_atomic_at_keeping_mode(int dirfd, std::string_view name,
                                                             std::string_view bytes,
                                                             mode_t new_file_mode) {
  if (!single_component(name))
    return std::unexpected(WriteError{WriteStep::Create, os_error(EINVAL)});
  const std::string target(name);
  struct stat st {};
  mode_t mode = 0;
  // Looks at the entry itself, not at what a link points to, because the rename would replace the
  // link and leave its target unchanged.
  if (::fstatat(dirfd, target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return std::unexpected(WriteError{WriteStep::Create, os_error(ELOOP)});
    if (S_ISDIR(st.st_mode))
      return std::unexpected(WriteError{WriteStep::Create, os_error(EISDIR)});
    if (!S_ISREG(st.st_mode))
      return std::unexpected(WriteError{WriteStep::Create, os_error(EINVAL)});
    // Includes the setuid, setgid and sticky bits along with the nine permission bits.
    mode = st.st_mode & 07777;
  } else if (errno == ENOENT) {
    // write_atomic_at sets the mode with fchmod, which ignores the umask, so the mask is applied
    // here as an ordinary creation would: 0666 under a umask of 022 becomes 0644.
    mode = new_file_mode & ~current_umask();
  } else {
    return std::unexpected(WriteError{WriteStep::Create, os_error(errno)});
  }
  return write_atomic_at(dirfd, name, bytes, mode);
}

// Clears leftovers of earlier writes to the same file, then writes. It must not run twice at once
// for one path, because the cleanup would delete the other call's temporary before its rename. The
// directory is opened once and its descriptor serves both the deletions and the write.
std::expected<void, WriteError> write_atomic_steps(const std::filesystem::path& path,
                                                   std::string_view bytes, mode_t mode) {
  if (has_nul(path.native()))
    return std::unexpected(WriteError{WriteStep::Create, os_error(EINVAL)});
  const auto parent = path.parent_path();
  UniqueFd dir(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(WriteError{WriteStep::Create, os_error(errno)});
  const std::string name = path.filename().string();
  const std::string stale = name + ".tmp";
  // The plain "<name>.tmp" lacks the random part, so is_temp_for does not match it and it is
  // removed separately. Its absence is the normal case; any other failure stops before new data is
  // written.
  if (::unlinkat(dir.get(), stale.c_str(), 0) != 0 && errno != ENOENT)
    return std::unexpected(WriteError{WriteStep::Create, os_error(errno)});
  // Temporaries a crash left behind. The writers of one of the application's
  // files never overlap, so none of these is another write in flight.
  if (auto entries = list_dir(parent.empty() ? "." : parent)) {
    // Best effort: a listing or an unlink that fails leaves the leftover in place and the write
    // goes ahead.
    for (const auto& entry : *entries)
      if (is_temp_for(entry.name, name)) ::unlinkat(dir.get(), entry.name.c_str(), 0);
  }
  return write_atomic_at(dir.get(), name, bytes, mode);
}

std::expected<void, std::string> write_atomic(const std::filesystem::path& path,
                                              std::string_view bytes, mode_t mode) {
  VELK_TRY_VOID_MAP(write_atomic_steps(path, bytes, mode), error_text);
  return {};
}

std::expected<std::string, std::string> read(const std::filesystem::path& path) {
  std::string out;
  if (auto done = read_into(path, out); !done) return std::unexpected(std::move(done.error()));
  return out;
}

// Replaces the content of `out` but keeps its capacity, so a caller that reads repeatedly can
// reuse one string. If the open fails, `out` is untouched; if a later read fails, it holds what
// had arrived by then. The size is not asked for beforehand, which suits files such as those in
// /proc that report 0.
std::expected<void, std::string> read_into(const std::filesystem::path& path, std::string& out) {
  if (has_nul(path.native())) return std::unexpected(os_error(EINVAL));
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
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
      // Grows the string to its full capacity without zeroing the new part, reads behind the
      // `used` bytes, and then shrinks to the returned length. With 10000 bytes used and a
      // capacity of 20000, a read of 3000 leaves a size of 13000. A failed read returns `used`, so
      // nothing unread becomes part of the string.
      out.resize_and_overwrite(out.capacity(), [&](char* data, std::size_t size) {
        n = ::read(fd.get(), data + used, size - used);
        // Saved at once, since the string's own work after the callback may change errno before it
        // is examined.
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

// Only the last directory gets `mode`. A directory that already exists, also one reached through a
// link, counts as success and keeps the permissions it has, so success does not prove that `mode`
// holds.
std::expected<void, std::string> create_dir_with_mode(const std::filesystem::path& dir,
                                                      mode_t mode) {
  if (has_nul(dir.native())) return std::unexpected(os_error(EINVAL));
  // "a/b/" names the directory "a/b".
  const std::filesystem::path target = dir.has_filename() ? dir : dir.parent_path();
  std::error_code ec;
  // Missing parents are made with the default permissions under the umask, not with `mode`. A bare
  // name such as "a" has an empty parent and nothing to create.
  if (auto parent = target.parent_path(); !parent.empty()) {
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(os_error(ec.value()));
  }
  if (::mkdir(target.c_str(), mode) != 0) {
    const int err = errno;
    if (err != EEXIST) return std::unexpected(os_error(err));
    // Someone's directory, a link to one, or something else in the way.
    if (std::filesystem::is_directory(target, ec)) return {};
    return std::unexpected(os_error(ENOTDIR));
  }
  // mkdir honours the umask; the mode must hold whatever it is. Through a
  // descriptor, so that a link swapped in since the mkdir is not followed.
  UniqueFd made(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (made.get() < 0 || ::fchmod(made.get(), mode) != 0) return std::unexpected(os_error(errno));
  return {};
}

std::expected<void, std::string> create_private_dir(const std::filesystem::path& dir) {
  return create_dir_with_mode(dir, 0700);
}

namespace {

// Consecutive failures of readdir after which a listing is taken to be stuck
// where it stands.
constexpr int kMaxListingFailures = 16;

// Some file systems do not report a type in the listing; those entries come out as unknown, and
// entry_type_at can look them up.
std::filesystem::file_type type_of(unsigned char d_type) {
  using T = std::filesystem::file_type;
  switch (d_type) {
    case DT_REG:
      return T::regular;
    case DT_DIR:
      return T::directory;
    case DT_LNK:
      return T::symlink;
    case DT_BLK:
      return T::block;
    case DT_CHR:
      return T::character;
    case DT_FIFO:
      return T::fifo;
    case DT_SOCK:
      return T::socket;
    default:
      return T::unknown;
  }
}

}  // namespace

// Tolerant of entries that cannot be read, so the result may be incomplete without an error; only
// a NUL in the path or a failed opendir is reported. read_dir_at is the strict counterpart.
std::expected<std::vector<DirEntry>, int> list_dir(const std::filesystem::path& dir) {
  if (has_nul(dir.native())) return std::unexpected(EINVAL);
  std::unique_ptr<DIR, int (*)(DIR*)> stream(::opendir(dir.c_str()), ::closedir);
  if (!stream) return std::unexpected(errno);
  std::vector<DirEntry> out;
  int failures = 0;
  for (;;) {
    // readdir returns null both at the end and on an error and leaves errno alone at the end, so
    // only a zero set beforehand tells the two apart.
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (!entry) {
      if (errno == 0) break;  // the end
      // One entry the system could not give: skip it. The next readdir goes
      // on from where the stream stands.
      if (++failures == kMaxListingFailures) break;
      continue;
    }
    // Only failures in a row count towards the limit; an entry that was read shows the stream
    // still moves.
    failures = 0;
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    out.push_back(DirEntry{std::string(name), type_of(entry->d_type)});
  }
  return out;
}

// Gives the path the kernel has for the descriptor now, which follows renames made since the open.
// It is empty if the link cannot be read, and the kernel appends " (deleted)" to the path of a
// removed file.
std::filesystem::path fd_location(int fd) {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  return ec ? std::filesystem::path() : p;
}

// O_NOFOLLOW guards only the last component of `name`, so callers that must not cross a link pass
// one component at a time, as the walks below do.
std::expected<UniqueFd, int> open_dir_at(int dirfd, const std::string& name) {
  if (has_nul(name)) return std::unexpected(EINVAL);
  UniqueFd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  return fd;
}

// Links in `base` are followed, links in `relative` are not. For "a/b/c", a and b are opened as
// directories, each from the descriptor before it, and c with `flags`. An empty `relative` opens
// `base` itself.
std::expected<UniqueFd, int> open_beneath(const std::filesystem::path& base,
                                          const std::filesystem::path& relative, int flags) {
  if (has_nul(base.native()) || has_nul(relative.native()) || relative.is_absolute())
    return std::unexpected(EINVAL);
  std::vector<std::string> names;
  // The path is checked as a whole before anything is opened, so a ".." near the end fails without
  // a partial walk.
  for (const auto& c : relative) {
    const std::string& n = c.native();
    if (n.empty() && !names.empty()) continue;  // a trailing separator
    if (n.empty() || n == "." || n == ".." || n == "/") return std::unexpected(EINVAL);
    names.push_back(n);
  }
  UniqueFd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(errno);
  if (names.empty()) {
    UniqueFd self(::openat(dir.get(), ".", flags | O_CLOEXEC));
    if (!self) return std::unexpected(errno);
    return self;
  }
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    VELK_TRY(auto next, open_dir_at(dir.get(), names[i]));
    dir = std::move(next);
  }
  UniqueFd last(::openat(dir.get(), names.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
  if (!last) return std::unexpected(errno);
  return last;
}

std::expected<std::vector<DirEntry>, int> read_dir_at(int fd) {
  // The stream owns a copy, so that closing it leaves `fd` open.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(errno);
  std::unique_ptr<DIR, int (*)(DIR*)> stream(::fdopendir(copy), ::closedir);
  if (!stream) {
    // fdopendir takes the descriptor over only when it succeeds, so here the copy still has to be
    // closed by hand, and the code is saved before that close can change it.
    const int err = errno;
    ::close(copy);
    return std::unexpected(err);
  }
  // The copy shares the offset with `fd`: start from the top whatever was
  // read through it before.
  ::rewinddir(stream.get());
  std::vector<DirEntry> out;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (!entry) {
      // An incomplete listing is not passed off as a whole one: the entries read so far are
      // dropped and the error is returned.
      if (errno != 0) return std::unexpected(errno);
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    out.push_back(DirEntry{std::string(name), type_of(entry->d_type)});
  }
  return out;
}

// Trusts the type from the listing when there is one and asks the system only for unknown entries.
// A known type may therefore be older than the directory's present state. A link is reported as a
// link, not as its target.
std::expected<std::filesystem::file_type, int> entry_type_at(int dirfd, const DirEntry& entry) {
  using T = std::filesystem::file_type;
  if (entry.type != T::unknown) return entry.type;
  struct stat st {};
  if (::fstatat(dirfd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(errno);
  if (S_ISREG(st.st_mode)) return T::regular;
  if (S_ISDIR(st.st_mode)) return T::directory;
  if (S_ISLNK(st.st_mode)) return T::symlink;
  if (S_ISBLK(st.st_mode)) return T::block;
  if (S_ISCHR(st.st_mode)) return T::character;
  if (S_ISFIFO(st.st_mode)) return T::fifo;
  if (S_ISSOCK(st.st_mode)) return T::socket;
  return T::unknown;
}

// Opens each level through the one above it, creating those that are missing, and returns a
// descriptor of the last. New levels get `mode` less the umask; existing ones keep theirs. On
// failure, levels already created stay.
std::expected<UniqueFd, int> open_dirs_creating_at(int base_fd,
                                                   const std::filesystem::path& relative,
                                                   mode_t mode) {
  if (has_nul(relative.native()) || relative.is_absolute()) return std::unexpected(EINVAL);
  // Opens the base anew, so that `dir` can be replaced and closed on the way down without closing
  // the caller's `base_fd`. With an empty `relative`, this descriptor is the result.
  UniqueFd dir(::openat(base_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(errno);
  for (const auto& c : relative) {
    const std::string& n = c.native();
    if (n.empty()) continue;  // a trailing separator
    if (n == "." || n == ".." || n == "/") return std::unexpected(EINVAL);
    if (::mkdirat(dir.get(), n.c_str(), mode) != 0 && errno != EEXIST)
      return std::unexpected(errno);
    // Whatever holds the name now, made by us or not: only a real directory
    // opens.
    VELK_TRY(auto next, open_dir_at(dir.get(), n));
    dir = std::move(next);
  }
  return dir;
}

// Removes depth first and stops at the first error, leaving what is not yet deleted. Links are
// unlinked, never entered. For a/b with b empty: a is entered, then b; b is used up, so the walk
// goes up to a and removes b, and finally a is removed through `dirfd`.
std::expected<void, int> remove_tree_at(int dirfd, const std::string& name) {
  if (!single_component(name)) return std::unexpected(EINVAL);
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dirfd, name.c_str(), 0) != 0) return std::unexpected(errno);
    return {};
  }
  // An agent can nest folders as deep as it likes: the levels are kept here
  // rather than on the call stack, with one directory open at a time. The
  // way back up is "..", taken only while it is still the directory that
  // was come down from (the same device and inode), so a folder moved away
  // meanwhile ends the walk rather than leading it elsewhere.
  struct Level {
    std::string name;  // as the level above names it
    dev_t dev = 0;
    ino_t ino = 0;
    std::vector<DirEntry> entries;
    std::size_t next = 0;
  };
  std::vector<Level> levels;
  UniqueFd dir;
  auto enter = [&](const std::string& entry_name, int parent) -> std::expected<void, int> {
    // A link swapped in since the look does not open: O_NOFOLLOW.
    VELK_TRY(auto sub, open_dir_at(parent, entry_name));
    struct stat here {};
    if (::fstat(sub.get(), &here) != 0) return std::unexpected(errno);
    // The whole listing is taken before anything in the directory is deleted, so deletions cannot
    // disturb the reading.
    VELK_TRY(auto entries, read_dir_at(sub.get()));
    levels.push_back(Level{entry_name, here.st_dev, here.st_ino, std::move(entries)});
    dir = std::move(sub);
    return {};
  };
  VELK_TRY_VOID(enter(name, dirfd));
  for (;;) {
    Level& level = levels.back();
    if (level.next < level.entries.size()) {
      // A copy, because enter() appends to `levels`, which may move the elements. `level` must not
      // be used after that call, and the loop fetches it afresh on the next round.
      const std::string child = level.entries[level.next++].name;
      struct stat cst {};
      if (::fstatat(dir.get(), child.c_str(), &cst, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(errno);
      if (S_ISDIR(cst.st_mode)) {
        VELK_TRY_VOID(enter(child, dir.get()));
      } else if (::unlinkat(dir.get(), child.c_str(), 0) != 0) {
        return std::unexpected(errno);
      }
      continue;
    }
    const std::string emptied = std::move(level.name);
    levels.pop_back();
    if (levels.empty()) break;
    UniqueFd up(::openat(dir.get(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!up) return std::unexpected(errno);
    struct stat ust {};
    if (::fstat(up.get(), &ust) != 0) return std::unexpected(errno);
    // A different directory here means the one just emptied was moved. Removing by name from it
    // could hit an unrelated folder, so the walk ends.
    if (ust.st_dev != levels.back().dev || ust.st_ino != levels.back().ino)
      return std::unexpected(ENOENT);
    dir = std::move(up);
    if (::unlinkat(dir.get(), emptied.c_str(), AT_REMOVEDIR) != 0) return std::unexpected(errno);
  }
  dir.reset();
  // The top directory is removed from the caller's `dirfd`, so its own parent is never reached
  // through "..".
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0) return std::unexpected(errno);
  return {};
}

// Copies from the current offset of `from` to its end, writing at the current offset of `to`; both
// offsets move. On failure, `to` may hold part of the data, and deleting it is left to the caller.
std::expected<void, int> copy_bytes(int from, int to) {
  bool in_kernel = true;
  bool copied = false;
  char buf[65536];
  for (;;) {
    if (in_kernel) {
      // The null offsets make the kernel use and advance the descriptors' own positions. That is
      // what lets the plain loop take over midway without losing or repeating bytes. Each call
      // asks for at most 1 GiB.
      const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, std::size_t{1} << 30, 0);
      if (n > 0) {
        copied = true;
        continue;
      }
      if (n == 0 && copied) return {};
      if (n < 0 && errno == EINTR) continue;
      // Not between these two (other file systems, an old kernel), or a file
      // whose size says nothing (0 at once): the plain loop from where the
      // offsets stand.
      if (n == 0 || errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP ||
          errno == EPERM) {
        in_kernel = false;
        continue;
      }
      return std::unexpected(errno);
    }
    const ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) return {};
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(to, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(errno);
      }
      done += w;
    }
  }
}

// Returns true for a copy made and false for a source that is a link or not a regular file, which
// is skipped rather than an error. An existing `to_name` gives EEXIST and is left alone.
std::expected<bool, int> copy_file_at(int from_dirfd, const std::string& from_name, int to_dirfd,
                                      const std::string& to_name) {
  if (!single_component(from_name) || !single_component(to_name)) return std::unexpected(EINVAL);
  // O_NONBLOCK keeps the open from waiting for a writer if the name is a FIFO; the type can be
  // checked only once the descriptor exists.
  UniqueFd from(::openat(from_dirfd, from_name.c_str(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!from) {
    if (errno == ELOOP) return false;  // a link
    return std::unexpected(errno);
  }
  struct stat st {};
  if (::fstat(from.get(), &st) != 0) return std::unexpected(errno);
  if (!S_ISREG(st.st_mode)) return false;
  // A source of mode 04755 gives 0755, while the sticky bit of 01644 is kept and restored by the
  // fchmod below.
  const mode_t mode = st.st_mode & 01777;  // setuid and setgid dropped
  UniqueFd to(::openat(to_dirfd, to_name.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0777));
  if (!to) return std::unexpected(errno);
  // Defined only after the exclusive creation succeeded, so it removes the file made here and not
  // one that was there before.
  auto fail = [&](int err) -> std::expected<bool, int> {
    ::unlinkat(to_dirfd, to_name.c_str(), 0);
    return std::unexpected(err);
  };
  // The umask took bits away at the creation; the source's hold.
  if (::fchmod(to.get(), mode) != 0) return fail(errno);
  if (auto done = copy_bytes(from.get(), to.get()); !done) return fail(done.error());
  if (to.close_checked() != 0) return fail(errno);
  return true;
}

// Attempt 0 is the name itself. Later ones put the number before the last extension:
// "report.tar.gz" at attempt 1 gives "report.tar (1).gz". A leading dot does not start an
// extension, so ".bashrc" at attempt 2 gives ".bashrc (2)".
std::string candidate_name(std::string_view name, std::uint32_t attempt) {
  if (attempt == 0) return std::string(name);
  std::string_view stem = name, extension;
  if (const auto dot = name.rfind('.'); dot != std::string_view::npos && dot != 0) {
    stem = name.substr(0, dot);
    extension = name.substr(dot);
  }
  return fmt::format("{} ({}){}", stem, attempt, extension);
}

std::filesystem::path destination_candidate(const std::filesystem::path& folder,
                                            std::string_view name, std::uint32_t attempt) {
  return folder / candidate_name(name, attempt);
}

// Creating the entry is itself the test whether the name is free, so two callers racing for one
// name get different ones. The result carries the chosen name and an open descriptor, writable for
// a file and read-only for a directory. An error carries the candidate that failed.
std::expected<UniqueEntry, UniqueError> create_unique_at(int dirfd, std::string_view name,
                                                         EntryKind kind, mode_t mode) {
  for (std::uint32_t attempt = 0;; ++attempt) {
    std::string candidate = candidate_name(name, attempt);
    if (!single_component(candidate))
      return std::unexpected(UniqueError{std::move(candidate), EINVAL});
    if (kind == EntryKind::File) {
      const int fd = ::openat(dirfd, candidate.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
      if (fd >= 0) return UniqueEntry{std::move(candidate), UniqueFd(fd)};
    } else if (::mkdirat(dirfd, candidate.c_str(), mode) == 0) {
      auto opened = open_dir_at(dirfd, candidate);
      if (!opened) return std::unexpected(UniqueError{std::move(candidate), opened.error()});
      return UniqueEntry{std::move(candidate), std::move(*opened)};
    }
    const int err = errno;
    // Only a taken name leads to the next number. The limit check ends the search before the
    // counter would wrap to 0 and start over.
    if (err != EEXIST || attempt == UINT32_MAX)
      return std::unexpected(UniqueError{std::move(candidate), err});
  }
}

// Reads through `source_fd` and leaves it open, with its offset moved; `source` and `folder` serve
// only for messages and the returned path. A failed copy removes the file it created. The new file
// has default permissions under the umask, not those of the source.
std::expected<std::filesystem::path, std::string> copy_to_unique_destination_at(
    int source_fd, const std::filesystem::path& source, int folder_fd,
    const std::filesystem::path& folder, std::string_view name) {
  auto made = create_unique_at(folder_fd, name, EntryKind::File, 0666);
  if (!made)
    return std::unexpected(fmt::format("Failed to create `{}`: {}",
                                       (folder / made.error().name).string(),
                                       os_error(made.error().error)));
  auto fail = [&](std::string_view text,
                  int err) -> std::expected<std::filesystem::path, std::string> {
    ::unlinkat(folder_fd, made->name.c_str(), 0);
    return std::unexpected(fmt::format(fmt::runtime(text), source.string(), os_error(err)));
  };
  // The caller may have read from the descriptor already; without the rewind the copy would lack
  // the beginning.
  if (::lseek(source_fd, 0, SEEK_SET) < 0) return fail("Failed to rewind `{}`: {}", errno);
  if (auto copied = copy_bytes(source_fd, made->fd.get()); !copied)
    return fail("Failed to copy `{}`: {}", copied.error());
  if (made->fd.close_checked() != 0) return fail("Failed to copy `{}`: {}", errno);
  return folder / made->name;
}

// Opens both paths and hands over to the descriptor version. Links are followed here, so a link as
// the source copies the file it points to.
std::expected<std::filesystem::path, std::string> copy_to_unique_destination(
    const std::filesystem::path& source, const std::filesystem::path& folder,
    std::string_view name) {
  auto failed_open = [](const std::filesystem::path& p, int err) {
    return std::unexpected(fmt::format("Failed to open `{}`: {}", p.string(), os_error(err)));
  };
  if (has_nul(source.native())) return failed_open(source, EINVAL);
  if (has_nul(folder.native())) return failed_open(folder, EINVAL);
  UniqueFd from(::open(source.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
  if (!from) return failed_open(source, errno);
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return failed_open(folder, errno);
  return copy_to_unique_destination_at(from.get(), source, dir.get(), folder, name);
}

// Creates the file if it is missing and keeps any content it has. Opening does not lock; that
// takes a call to lock().
std::expected<LockFile, std::string> LockFile::open(const std::filesystem::path& path) {
  if (has_nul(path.native()))
    return std::unexpected("Failed to open " + path.string() + ": " + os_error(EINVAL));
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected("Failed to open " + path.string() + ": " + os_error(errno));
  return LockFile(UniqueFd(fd));
}

// `operation` is passed to flock as it is. With LOCK_NB, a lock held elsewhere comes back as
// EWOULDBLOCK; without it the call waits, and a signal only restarts the wait. The lock belongs to
// the open descriptor, so closing that releases it.
std::expected<void, int> LockFile::lock(int operation) {
  while (::flock(fd_.get(), operation) != 0) {
    if (errno != EINTR) return std::unexpected(errno);
  }
  return {};
}

}  // namespace velk::files
