/*
 * Prepares, reuses and cleans the per-workspace directories under a scratch root. On the first use
 * of an id, ensure_session_scratch claims the root, moves the old directory aside, creates an
 * empty one, clears the trash and sweeps stale siblings; later uses check that the directory is
 * still there. Removal normally takes two steps, a rename into the trash that frees the name at
 * once and then a deletion through spawn_delete. Deletions end in remove_entry, which checks place
 * and name before it touches anything.
 */
#include "assistant/sandbox/scratch.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <boost/asio/post.hpp>
#include <cerrno>
#include <mutex>
#include <set>
#include <system_error>

#include "config/text.h"
#include "core/files.h"
#include "core/ids.h"
#include "core/log.h"
#include "core/runtime.h"

namespace velk::assistant::sandbox::scratch {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kScratchTarget = "velk_lib::assistant::sandbox::scratch";
constexpr std::size_t kNameChars = 40;

// Process-wide: the scratch directories are on disk and shared by every
// state of the process, and "emptied once in this run of the application"
// is a fact about the process, not about one state.
struct Prepared {
  std::mutex mu;
  std::set<std::string> ids;              // guarded by mu
  std::optional<std::int64_t> fixed_now;  // guarded by mu
};

// A function-local static is built on first use, and C++ makes that safe when several threads
// arrive together.
Prepared& prepared() {
  static Prepared p;
  return p;
}

bool is_name_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The last component that names something, trailing separators and "."
// ignored; none for the root or a path ending in "..".
std::optional<std::string> last_component(const fs::path& p) {
  std::optional<std::string> last;
  for (const auto& part : p) {
    const auto& s = part.native();
    // A trailing separator makes the iteration end with an empty part, so /a/b/ and /a/b/. both
    // give b.
    if (s.empty() || s == ".") continue;
    if (part.has_root_directory() && s == "/") {
      last.reset();
      continue;
    }
    last = s;
  }
  if (last && *last == "..") return std::nullopt;
  return last;
}

std::string os_text(const std::error_code& ec) { return files::os_error(ec.value()); }

// Creates `dir` with its parents and makes it owner-only; a failure to set
// the bits is of no consequence.
std::expected<void, std::string> make_private_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec)
    return std::unexpected(
        fmt::format("could not create {}: {}", config::path_text(dir), os_text(ec)));
  ::chmod(dir.c_str(), 0700);
  return {};
}

bool lexists(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// A root is ours when it carries the marker. A root that exists without it
// is adopted only while empty (a crash between creating it and writing the
// marker leaves exactly that); anything else is somebody else's directory.
std::expected<void, std::string> claim_root(const fs::path& root) {
  // Has to be read before make_private_dir, which creates the root and would make the answer true
  // in each case.
  bool existed = lexists(root);
  if (auto r = make_private_dir(root); !r) return r;
  auto marker = root / kMarkerName;
  if (lexists(marker)) return {};
  if (existed) {
    std::error_code ec;
    // A directory that cannot be read counts as not empty and is refused as well.
    if (!fs::is_empty(root, ec) || ec) {
      return std::unexpected(fmt::format(
          "{} exists and was not made for sandbox scratch directories", config::path_text(root)));
    }
  }
  auto written = files::write_atomic(marker, "Sandbox scratch directories of VELK.\n");
  if (!written) {
    return std::unexpected(
        fmt::format("could not create {}: {}", config::path_text(marker), written.error()));
  }
  return {};
}

// Takes the prepared lock itself, so callers must not hold it yet: std::mutex is not recursive.
// ensure_session_scratch therefore reads the time before it locks.
std::int64_t now_for_sweep() {
  {
    std::lock_guard lock(prepared().mu);
    if (prepared().fixed_now) return *prepared().fixed_now;
  }
  return velk::now_ns();
}

// Moves the old entries of other workspaces into the trash. Called with the
// prepared set's lock held; `ids` is that set.
void sweep(const fs::path& root, const std::string& own_id, const std::set<std::string>& ids,
           std::int64_t now) {
  auto entries = files::list_dir(root);
  if (!entries) return;
  const auto trash = root / kTrashName;
  for (const auto& entry : *entries) {
    const auto name = config::lossy_utf8(entry.name);
    // Directories used in this run stay whatever their age, since commands may still have them as
    // their /tmp.
    if (name == kTrashName || name == own_id || ids.contains(name)) continue;
    if (!is_scratch_id(name)) continue;
    const auto path = root / entry.name;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    const std::int64_t mtime = std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    // A time in the future, as after the clock was set back, keeps the entry.
    if (mtime > now) continue;
    // An age of exactly 604800 seconds stays; one nanosecond more is swept.
    if (now - mtime <= kMaxAgeSeconds * 1'000'000'000) continue;
    // The new name must have the form is_trash_name accepts, or remove_entry would refuse to
    // delete it.
    const auto moved = trash / new_uuid();
    std::error_code ec;
    fs::rename(path, moved, ec);
    // When the rename fails the entry is deleted where it is, which remove_entry permits because
    // it lies directly in the root under a scratch-id name.
    spawn_delete(root, ec ? path : moved);
  }
}

// Picks up what earlier deletions left behind, for example when the process ended before they
// finished.
void empty_trash(const fs::path& root) {
  const auto trash = root / kTrashName;
  auto entries = files::list_dir(trash);
  if (!entries) return;
  for (const auto& entry : *entries) spawn_delete(root, trash / entry.name);
}

}  // namespace

std::string workspace_scratch_id(const fs::path& workspace) {
  std::string name;
  if (auto last = last_component(workspace)) {
    const auto text = config::lossy_utf8(*last);
    std::size_t chars = 0;
    // Advances a whole character at a time by its lead byte, so the limit counts characters and a
    // two-byte "é" becomes one "_". The decoding above guarantees that each step lands on a lead
    // byte.
    for (std::size_t i = 0; i < text.size() && chars < kNameChars; ++chars) {
      auto c = static_cast<unsigned char>(text[i]);
      std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      name.push_back(len == 1 && is_name_char(c) ? char(c) : '_');
      i += len;
    }
  }
  if (name.empty()) name = "ws";

  std::uint64_t hash = 0xcbf29ce484222325ULL;
  // Hashing the whole path keeps /a/proj and /b/proj apart although both are named "proj".
  // Changing this calculation would give existing workspaces new directories.
  for (unsigned char c : config::path_text(workspace)) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  // Padding to 16 digits matters: is_scratch_id expects the hash at a fixed width.
  return fmt::format("{}-{:016x}", name, hash);
}

bool is_scratch_id(std::string_view name) {
  constexpr std::size_t kHash = 16;
  // The shortest form has 1 + 1 + 16 = 18 characters, the longest 40 + 1 + 16 = 57.
  if (name.size() < kHash + 2 || name.size() > kNameChars + kHash + 1) return false;
  const auto head = name.substr(0, name.size() - kHash - 1);
  const auto tail = name.substr(name.size() - kHash);
  // The separator is found by its distance from the end, because the name part may contain dashes
  // itself, as in "my-app-" before the digits.
  if (name[name.size() - kHash - 1] != '-') return false;
  for (char c : head)
    if (!is_name_char(static_cast<unsigned char>(c))) return false;
  for (char c : tail)
    if (!is_lower_hex(c)) return false;
  return true;
}

bool is_trash_name(std::string_view name) {
  // A UUID in text form is 32 hex digits and 4 dashes; upper-case digits are not accepted.
  if (name.size() != 36) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? name[i] != '-' : !is_lower_hex(name[i])) return false;
  }
  return true;
}

std::expected<std::optional<fs::path>, std::string> reset_scratch_dir(const fs::path& root,
                                                                      const fs::path& dir) {
  // The claim comes before any move or deletion, so a root that belongs to something else fails
  // here with its entries untouched.
  if (auto claimed = claim_root(root); !claimed) return std::unexpected(claimed.error());
  const auto trash = root / kTrashName;
  if (auto made = make_private_dir(trash); !made) return std::unexpected(made.error());

  std::optional<fs::path> moved;
  if (lexists(dir)) {
    auto aside = trash / new_uuid();
    std::error_code ec;
    // The rename frees the name at once, so the empty replacement need not wait for a large tree
    // to be deleted.
    fs::rename(dir, aside, ec);
    if (!ec) {
      moved = aside;
      spawn_delete(root, aside);
    } else {
      log::warn(
          kScratchTarget,
          fmt::format(
              "Could not rename sandbox scratch directory {} aside ({}); removing it in place",
              config::path_text(dir), os_text(ec)));
      // Done here and not through spawn_delete: a queued deletion could run later and remove the
      // new directory made below.
      remove_entry(root, dir);
    }
  }
  if (auto made = make_private_dir(dir); !made) return std::unexpected(made.error());
  return moved;
}

std::optional<fs::path> ensure_session_scratch(const fs::path& root, const fs::path& workspace) {
  const auto id = workspace_scratch_id(workspace);
  const auto dir = root / id;
  const auto now = now_for_sweep();
  auto& state = prepared();
  std::lock_guard lock(state.mu);

  auto fall_back = [](const std::string& error) {
    log::warn(kScratchTarget,
              fmt::format("Falling back to an ephemeral sandbox temp directory: {}", error));
    return std::optional<fs::path>();
  };

  // The id was already prepared in this run, so files left by earlier commands are kept. lstat
  // makes a link in the directory's place fail the test, and it is then reset like a missing
  // directory.
  if (state.ids.contains(id)) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return dir;
    auto reset = reset_scratch_dir(root, dir);
    if (!reset) return fall_back(reset.error());
    return dir;
  }

  auto reset = reset_scratch_dir(root, dir);
  // Returns before the id is recorded, so the next command tries the full preparation again.
  if (!reset) return fall_back(reset.error());
  // This can queue the directory just moved aside a second time; remove_entry accepts a path that
  // is already gone.
  empty_trash(root);
  // The own id is passed separately because it joins the set on the next line.
  sweep(root, id, state.ids, now);
  state.ids.insert(id);
  return dir;
}

void remove_entry(const fs::path& root, const fs::path& path) {
  const auto trash = root / kTrashName;
  const auto parent = path.parent_path();
  const auto name = path.filename().native();
  // The comparison is lexical, so callers must build `path` from the same spelling of `root`.
  bool in_root = path.has_parent_path() && parent == root;
  bool in_trash = path.has_parent_path() && parent == trash;
  bool allowed = (in_root || in_trash) && config::is_utf8(name) && name != "." && name != ".." &&
                 path != trash && (in_root ? is_scratch_id(name) : is_trash_name(name));
  if (!allowed) {
    log::error(kScratchTarget,
               fmt::format("Refusing to remove {} — outside the sandbox scratch tree",
                           config::path_text(path)));
    return;
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  std::error_code ec;
  // The type comes from lstat, so a link to a directory takes the other branch and loses just the
  // link.
  if (S_ISDIR(st.st_mode)) {
    fs::remove_all(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      log::warn(kScratchTarget, fmt::format("Failed to remove sandbox scratch directory {}: {}",
                                            config::path_text(path), os_text(ec)));
    }
  } else {
    fs::remove(path, ec);
  }
}

void spawn_delete(const fs::path& root, const fs::path& path) {
  auto& rt = rt::runtime();
  // remove_entry does not take the prepared lock, so running it inline is fine even while
  // ensure_session_scratch holds that lock.
  if (!rt.on_worker_thread()) {
    remove_entry(root, path);
    return;
  }
  // The paths are captured by value because the caller may have returned before the job runs.
  boost::asio::post(rt.blocking_executor(), [root, path] { remove_entry(root, path); });
}

// The directories stay on disk; the next ensure_session_scratch for an id empties its directory
// again.
void forget_prepared_for_testing() {
  std::lock_guard lock(prepared().mu);
  prepared().ids.clear();
}

void set_now_for_testing(std::optional<std::int64_t> unix_ns) {
  std::lock_guard lock(prepared().mu);
  prepared().fixed_now = unix_ns;
}

}  // namespace velk::assistant::sandbox::scratch
