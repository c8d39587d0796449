/*
 * Resolves, writes, deletes, copies, moves and lists files below a workspace root. Requested paths
 * are checked first as normalised text and then in canonical form, so that neither ".." nor a link
 * leads out of the root. The changing operations then work from open folder descriptors and name
 * entries relative to them, so a path swapped after the check doesn't redirect them. Listings and
 * searches append to the caller's vector up to a cap, and the sort functions put such entries in
 * display order.
 */
#include "workspaces/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <stdio.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <system_error>

#include "config/text.h"
#include "core/base64.h"
#include "core/file_names.h"
#include "core/files.h"
#include "core/lexical_path.h"
#include "core/log.h"
#include "core/try.h"
#include "core/utf8.h"

namespace velk::workspaces {

namespace fs = std::filesystem;

namespace {

// Names are matched whole and by exact case, so ".gitignore" and "Build" aren't protected. The
// length in the type must follow the list: a larger number would leave empty entries at the end,
// and an empty name would then count as protected.
constexpr std::array<std::string_view, 13> kProtectedNames = {
    ".git",   ".npm",   "dist",   "venv",    ".velk",       ".venv",       "build",
    ".cache", ".cargo", "target", ".rustup", "__pycache__", "node_modules"};

constexpr std::string_view kFilesTarget = "velk_lib::workspaces::files";

std::string shown(const fs::path& p) { return p.string(); }

// `path` below `root`, both real and the first inside the second; empty for
// the root itself.
fs::path below(const fs::path& root, const fs::path& path) {
  // For root "/w" and path "/w/a/b" this gives "a/b". For the root itself lexically_relative gives
  // ".", which is cleared so that going through the components finds none.
  fs::path rel = path.lexically_relative(root);
  if (rel == ".") rel.clear();
  return rel;
}

std::string system_error_text(const std::error_code& ec) { return files::os_error(ec.value()); }

// Whether any component of `relative` is "..": such a path is refused
// wherever it would lead.
bool has_parent_component(const fs::path& relative) {
  // Callers pass the path as requested, before normalising: "a/../b" normalises to "b", and the
  // ".." would no longer be seen.
  for (const auto& c : relative)
    if (c == "..") return true;
  return false;
}

// The canonical root and `path` (links resolved as far as it exists) and
// whether the second lies in the first. A root that cannot be resolved
// contains nothing.
bool really_inside(const fs::path& root, const fs::path& path) {
  // Both sides are made canonical, since a root that is itself reached through a link wouldn't be
  // a prefix of the resolved path otherwise. weakly_canonical lets the tail be missing, which a
  // file about to be created needs.
  std::error_code ec;
  fs::path real_root = fs::canonical(root, ec);
  if (ec) return false;
  fs::path real = fs::weakly_canonical(path, ec);
  if (ec) return false;
  return path_is_inside(real, real_root);
}

using utf8::ascii_lower;

// The last component's text; empty when it is not UTF-8.
std::string file_name_text(const fs::path& path) {
  std::string name = path.filename().string();
  return config::is_utf8(name) ? name : std::string();
}

// After the last dot of the last component, none for a name whose only dot
// leads it; lower-cased by ASCII.
std::optional<std::string> extension_of(const fs::path& path) {
  std::string name = file_name_text(path);
  // "a.tar.gz" gives "gz", ".env" gives none, and "notes." gives an empty string rather than none.
  // A name that isn't UTF-8 arrives here empty and so has no extension.
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return ascii_lower(std::string_view(name).substr(dot + 1));
}

// The part of `path` below `root` once both are normalised; `ok` tells
// whether `path` is inside `root` at all.
std::string relative_text(const fs::path& root, const fs::path& path, bool& ok) {
  ok = lexical_path::is_inside(path, root);
  if (!ok) return {};
  const fs::path normal = lexical_path::normalize(path),
                 normal_root = lexical_path::normalize(root);
  auto p = normal.begin();
  // Steps over as many components as the normalised root has. With root "/w" (the two components
  // "/" and "w") and path "/w/a/b" the rest is "a/b"; the containment test above is what makes
  // counting enough.
  std::advance(p, std::distance(normal_root.begin(), normal_root.end()));
  fs::path rest;
  for (; p != normal.end(); ++p) rest /= *p;
  return rest.string();
}

std::int64_t mtime_or_zero(const fs::path& path, bool follow) {
  struct stat st {};
  // Without follow, a link reports its own time and not its target's. A failed stat and a time
  // before 1970 both come out as 0, which leaves a running maximum as it was.
  int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return 0;
  return file_updated_at(st).value_or(0);
}

}  // namespace

// ---- paths and protection ------------------------------------------------

bool is_protected_name(std::string_view name) {
  return std::find(kProtectedNames.begin(), kProtectedNames.end(), name) != kProtectedNames.end();
}

// Goes by the names in the two paths, so a caller that cares about links must pass both in
// canonical form.
bool path_is_inside(const fs::path& path, const fs::path& root) {
  return lexical_path::is_inside(path, root);
}

// For a file that need not exist yet, hence no stat. The textual checks come first and the link
// check after them. The result is the normalised path and not the canonical one, so links inside
// the workspace are still unresolved in it.
std::expected<fs::path, std::string> resolve_workspace_file_target(const fs::path& root,
                                                                   const fs::path& relative) {
  VELK_TRY_VOID(files::refuse_nul(relative.native()));
  // An absolute `relative` replaces the root in this join: "/etc/x" stays "/etc/x" and is refused
  // by the containment test, while an absolute path into the root goes on.
  fs::path joined = root / relative;
  fs::path normal = lexical_path::normalize(joined);
  // Two cases share this refusal. When the path ends inside the root but holds "..", as "a/../b"
  // does, the message shows the joined form, where the ".." can be seen; otherwise it shows the
  // normalised place the path leads to.
  if (!path_is_inside(normal, root) || has_parent_component(relative))
    return std::unexpected(fmt::format("Path {} is outside the workspace root",
                                       shown(path_is_inside(normal, root) ? joined : normal)));
  if (!really_inside(root, normal))
    return std::unexpected(
        fmt::format("Path {} resolves outside the workspace root", shown(normal)));
  return normal;
}

// For a file that must exist: the checks of the target form, plus a demand for a regular file.
// stat follows links, so a link to a regular file is accepted as long as its target lies inside
// the root.
std::expected<fs::path, std::string> resolve_workspace_file_path(const fs::path& root,
                                                                 const fs::path& relative) {
  VELK_TRY_VOID(files::refuse_nul(relative.native()));
  fs::path joined = root / relative;
  fs::path normal = lexical_path::normalize(joined);
  if (!path_is_inside(normal, root) || has_parent_component(relative))
    return std::unexpected(fmt::format("Path {} is outside the workspace root",
                                       shown(path_is_inside(normal, root) ? joined : normal)));
  struct stat st {};
  if (::stat(normal.c_str(), &st) != 0)
    return std::unexpected(fmt::format("File not found: {}", shown(normal)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(fmt::format("Not a file: {}", shown(normal)));
  // The path is known to exist by now, so its canonical form resolves in full.
  if (!really_inside(root, normal))
    return std::unexpected(
        fmt::format("Path {} resolves outside the workspace root", shown(normal)));
  return normal;
}

namespace {

// The component check shared by the copy source and the move destination.
std::optional<std::string> refuse_components(std::string_view text,
                                             std::string_view protected_text) {
  // Gives the refusal's text, or nothing when the components are acceptable. An absolute path is
  // refused even if it points into the root, because its first component is "/".
  for (const auto& c : fs::path(std::string(text))) {
    // Lets "./a" and a trailing slash through; the latter yields an empty last component.
    if (c.empty() || c == ".") continue;
    if (c == "/" || c == "..") return fmt::format("Path {} is outside the workspace root", text);
    // The template is chosen by the caller at run time, which fmt accepts only through
    // fmt::runtime; its "{}" takes the whole text, not the offending component.
    if (is_protected_name(c.string())) return fmt::format(fmt::runtime(protected_text), text);
  }
  return std::nullopt;
}

// Whether a name of `relative` (real, below the real root) is protected.
bool has_protected_component(const fs::path& relative) {
  for (const auto& c : relative) {
    const std::string name = c.string();
    // The protected names are plain ASCII, so a name that isn't UTF-8 can't be one of them.
    if (config::is_utf8(name) && is_protected_name(name)) return true;
  }
  return false;
}

}  // namespace

// Turns a copy request into a canonical path with its kind and name. The order matters: the text
// is screened first, then the entry itself is examined without following it, and then the links
// among its parent folders are resolved and the real names screened again.
std::expected<CopySource, std::string> resolve_copy_source(const fs::path& root,
                                                           std::string_view request,
                                                           bool any_name) {
  VELK_TRY_VOID(files::refuse_nul(request));
  // Trimmed first, so that a request of nothing but white space counts as the root.
  std::string text(config::trim_white_space(request));
  if (text.empty()) return std::unexpected("Cannot copy the workspace root.");
  if (auto refused = refuse_components(text, "Refusing to copy a protected path: {}"))
    return std::unexpected(*refused);
  fs::path normal = lexical_path::normalize(root / text);
  if (!path_is_inside(normal, root))
    return std::unexpected(fmt::format("Path {} is outside the workspace root", text));
  // A request of "." passes the screens above and normalises to the root, so the root is tested
  // for a second time here.
  if (lexical_path::normalize(root) == normal || normal == root)
    return std::unexpected("Cannot copy the workspace root.");
  struct stat st {};
  // lstat shows a link in the last place as a link, which is refused below. Links among the
  // parents don't show here and are left to the canonical path.
  if (::lstat(normal.c_str(), &st) != 0)
    return std::unexpected(fmt::format("Path not found: {}: {}", text, files::os_error(errno)));
  if (S_ISLNK(st.st_mode))
    return std::unexpected(fmt::format("Refusing to copy a symlink: {}", text));
  std::error_code ec;
  fs::path real_root = fs::canonical(root, ec);
  if (ec)
    return std::unexpected(
        fmt::format("Failed to resolve the source workspace root: {}", system_error_text(ec)));
  fs::path real = fs::canonical(normal, ec);
  if (ec)
    return std::unexpected(fmt::format("Failed to resolve {}: {}", text, system_error_text(ec)));
  // Catches a parent folder that links out of the workspace, which the textual test on the
  // normalised path can't see.
  if (!path_is_inside(real, real_root))
    return std::unexpected(fmt::format("Path {} resolves outside the workspace root", text));
  // A folder link inside the workspace leads no way round the protection.
  if (has_protected_component(below(real_root, real)))
    return std::unexpected(fmt::format("Refusing to copy a protected path: {}", text));
  // The name comes from the request, not from the canonical path. `any_name` admits a name that
  // isn't UTF-8; an empty one is refused either way.
  std::string name = normal.filename().string();
  if (name.empty() || (!any_name && !config::is_utf8(name)))
    return std::unexpected(fmt::format("`{}` has no file name.", text));
  // The kind is what lstat saw a moment ago. copy_artifact_to_unique_destination asks for it again
  // when it opens the source.
  return CopySource{std::move(real), S_ISDIR(st.st_mode), std::move(name)};
}

// Screens a destination as resolve_copy_source screens a source, except that an empty text isn't
// refused, as files may be moved to the root itself. The result must be an existing folder.
std::expected<fs::path, std::string> resolve_artifact_destination_dir(
    const fs::path& root, std::string_view destination) {
  VELK_TRY_VOID(files::refuse_nul(destination));
  std::string text(config::trim_white_space(destination));
  if (auto refused = refuse_components(text, "Refusing to move into a protected path: {}"))
    return std::unexpected(*refused);
  fs::path normal = lexical_path::normalize(root / text);
  if (!path_is_inside(normal, root))
    return std::unexpected(fmt::format("Path {} is outside the workspace root", text));
  struct stat st {};
  if (::lstat(normal.c_str(), &st) != 0)
    return std::unexpected(
        fmt::format("Destination folder not found: {}: {}", text, files::os_error(errno)));
  // Comes before the folder test because lstat reports a link to a folder as a link, and the
  // message would otherwise say that it is not a folder.
  if (S_ISLNK(st.st_mode))
    return std::unexpected(fmt::format("Refusing to move into a symlink: {}", text));
  std::error_code ec;
  if (!S_ISDIR(st.st_mode))
    return std::unexpected(fmt::format("Destination is not a folder: {}", text));
  fs::path real_root = fs::canonical(root, ec);
  if (ec)
    return std::unexpected(
        fmt::format("Failed to resolve the workspace root: {}", system_error_text(ec)));
  fs::path real = fs::canonical(normal, ec);
  if (ec)
    return std::unexpected(
        fmt::format("Failed to resolve destination {}: {}", text, system_error_text(ec)));
  if (!path_is_inside(real, real_root))
    return std::unexpected(fmt::format("Destination {} resolves outside the workspace root", text));
  // If "docs" links to "build/out", then "docs/x" passes the textual screen but is really
  // "build/out/x", so the real names are screened as well.
  if (has_protected_component(below(real_root, real)))
    return std::unexpected(fmt::format("Refusing to move into a protected path: {}", text));
  // The canonical form is what move_artifact_to_unique_destination needs, since it compares the
  // destination with the canonical root.
  return real;
}

// Gives the part below the root, an empty string for the root itself. The result has no place for
// raw bytes, so a path that isn't UTF-8 is an error instead of being altered.
std::expected<std::string, std::string> workspace_relative_path(const fs::path& root,
                                                                const fs::path& path) {
  bool ok = false;
  std::string rest = relative_text(root, path, ok);
  if (!ok)
    return std::unexpected(fmt::format("Path {} is outside the workspace root", shown(path)));
  if (!config::is_utf8(rest))
    return std::unexpected(fmt::format("Path {} is not valid UTF-8", shown(path)));
  return rest;
}

// Only the first component is held against the protected names: "build/src" is protected,
// "src/build" is not. A NUL byte, an empty or absolute path, a leading "." and a ".." anywhere
// also count as protected, so a caller that turns away protected paths turns these away too.
bool is_protected_artifact_path(std::string_view relative) {
  if (files::has_nul(relative)) return true;
  fs::path p{std::string(relative)};
  auto first = p.begin();
  if (first == p.end() || *first == "/" || *first == "." || *first == "..") return true;
  if (has_parent_component(p)) return true;
  std::string name = first->string();
  if (!config::is_utf8(name)) return false;
  return is_protected_name(name);
}

bool should_skip_artifact_dir(const fs::path& path) {
  // The last name, a trailing separator or "." aside ("src/target/" is the
  // folder target); a path ending in ".." or made of the root names none.
  std::string last;
  for (const auto& c : path) {
    if (c.empty() || c == ".") continue;
    // The root component resets the name, so "/" ends with none, while "build/.." ends with ".."
    // and is not skipped.
    last = c == "/" ? std::string() : c.string();
  }
  return !last.empty() && last != ".." && config::is_utf8(last) && is_protected_name(last);
}

// Makes both paths canonical and opens the remainder beneath the real root. Errors are errno
// values; a path that resolves outside the root is given as ELOOP, the same code the copy and the
// move below use for that case.
std::expected<UniqueFd, int> open_inside_root(const fs::path& root, const fs::path& path,
                                              int flags) {
  std::error_code ec;
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return std::unexpected(ec.value());
  const fs::path real = fs::canonical(path, ec);
  if (ec) return std::unexpected(ec.value());
  if (!path_is_inside(real, real_root)) return std::unexpected(ELOOP);
  return files::open_beneath(real_root, below(real_root, real), flags);
}

// ---- writing, deleting, copying, moving ----------------------------------

std::expected<void, std::string> write_workspace_file(const fs::path& root,
                                                      const fs::path& relative,
                                                      std::string_view content) {
  // Creates or replaces a file, making the parent folders it lacks. After the resolver's checks
  // the work moves to descriptors: the real root is opened, the folders are opened or made below
  // it, and the content is written by name inside the last one.
  VELK_TRY(auto target, resolve_workspace_file_target(root, relative));
  std::error_code ec;
  const fs::path real_root = fs::canonical(root, ec);
  if (ec)
    return std::unexpected(
        fmt::format("Failed to write {}: {}", shown(target), system_error_text(ec)));
  // A path such as "." names the root, which is a folder, so the system's text for writing to a
  // folder is given without trying.
  if (lexical_path::same(target, root))
    return std::unexpected(
        fmt::format("Failed to write {}: {}", shown(target), files::os_error(EISDIR)));
  const fs::path folder = target.parent_path();
  auto prepare_failed = [&](int err) {
    return std::unexpected(
        fmt::format("Failed to prepare {}: {}", shown(folder), files::os_error(err)));
  };
  // The folders that exist are taken where their links (inside) lead; the
  // rest is made below them, nothing followed from here on.
  const fs::path real_folder = fs::weakly_canonical(folder, ec);
  if (ec) return prepare_failed(ec.value());
  // The folder has been resolved afresh since the resolver's check, so the new result must pass
  // the test as well; below() relies on it.
  if (!path_is_inside(real_folder, real_root))
    return std::unexpected(
        fmt::format("Path {} resolves outside the workspace root", shown(target)));
  UniqueFd base(::open(real_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!base) return prepare_failed(errno);
  auto dir = files::open_dirs_creating_at(base.get(), below(real_root, real_folder));
  if (!dir) return prepare_failed(dir.error());
  // The name is taken relative to the open folder, so renaming or swapping a parent meanwhile
  // doesn't send the content elsewhere.
  if (auto written =
          files::write_atomic_at_keeping_mode(dir->get(), target.filename().string(), content);
      !written)
    return std::unexpected(
        fmt::format("Failed to write {}: {}", shown(target), written.error().text()));
  return {};
}

namespace {

// The first name of a relative path, "." passed over.
std::string first_name(const fs::path& relative) {
  // "./build/x" gives "build", and "." alone gives an empty string.
  for (const auto& c : relative) {
    if (c.empty() || c == ".") continue;
    return c.string();
  }
  return {};
}

// Deletion looks at the first name below the root, where copying and moving look at each name.
// "src/build" can therefore be deleted, though it can't be chosen as a copy source.
bool starts_protected(const fs::path& relative) {
  const std::string name = first_name(relative);
  return config::is_utf8(name) && is_protected_name(name);
}

}  // namespace

// Deletes an entry below the root. The parent folder is resolved and must lie inside the real
// root, but the last component is left unresolved, so a link is addressed as the entry it is and
// not as its target.
std::expected<void, std::string> delete_workspace_path(const fs::path& root,
                                                       std::string_view request) {
  VELK_TRY_VOID(files::refuse_nul(request));
  const std::string text(config::trim_white_space(request));
  if (text.empty()) return std::unexpected("Cannot delete the workspace root.");
  const auto refused = [&] {
    return std::unexpected(fmt::format("Refusing to delete a protected path: {}", text));
  };
  // Comes before the location checks, so "build/../x" is reported as protected. The same test is
  // repeated on the normalised path and on the real one, as each can bring a different first name
  // to light.
  if (starts_protected(text)) return refused();
  const fs::path normal = lexical_path::normalize(root / text);
  if (has_parent_component(text) || !path_is_inside(normal, root))
    return std::unexpected(fmt::format("Path {} is outside the workspace root", text));
  if (lexical_path::same(normal, root)) return std::unexpected("Cannot delete the workspace root.");
  // "./build" and an absolute path into the root name the same folder as
  // "build" does.
  if (starts_protected(below(lexical_path::normalize(root), normal))) return refused();

  auto not_found = [&](int err) {
    return std::unexpected(fmt::format("Path not found: {}: {}", text, files::os_error(err)));
  };
  std::error_code ec;
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return not_found(ec.value());
  // canonical needs the whole parent to exist, so a missing folder on the way is reported as the
  // path not being found.
  const fs::path real_parent = fs::canonical(normal.parent_path(), ec);
  if (ec) return not_found(ec.value());
  if (!path_is_inside(real_parent, real_root))
    return std::unexpected(fmt::format("Path {} resolves outside the workspace root", text));
  const std::string name = normal.filename().string();
  // A folder link inside the workspace leads no way round the protection.
  if (starts_protected(below(real_root, real_parent) / name)) return refused();

  auto parent =
      files::open_beneath(real_root, below(real_root, real_parent), O_RDONLY | O_DIRECTORY);
  if (!parent) return not_found(parent.error());
  struct stat st {};
  // Asked only so that a missing entry gets the not-found text instead of a failed deletion; what
  // `st` holds isn't used.
  if (::fstatat(parent->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return not_found(errno);
  if (auto removed = files::remove_tree_at(parent->get(), name); !removed)
    return std::unexpected(
        fmt::format("Failed to delete {}: {}", text, files::os_error(removed.error())));
  return {};
}

// Copies the entries of one open folder into another that exists already, and calls itself for
// subfolders. The descriptors do the work; the paths serve the messages and the length limit. An
// error stops the copy and leaves what was made so far, which copy_artifact_to_unique_destination
// then removes.
std::expected<void, std::string> copy_dir_recursive(int from_fd, const fs::path& from, int to_fd,
                                                    const fs::path& to) {
  auto entries = files::read_dir_at(from_fd);
  if (!entries)
    return std::unexpected(
        fmt::format("Failed to read `{}`: {}", shown(from), files::os_error(entries.error())));
  for (const auto& entry : *entries) {
    const fs::path path = from / entry.name;
    auto type = files::entry_type_at(from_fd, entry);
    if (!type)
      return std::unexpected(
          fmt::format("Failed to stat `{}`: {}", shown(path), files::os_error(type.error())));
    if (*type == fs::file_type::directory) {
      // Protected folders are left out at each depth, while a regular file with such a name is
      // copied.
      if (config::is_utf8(entry.name) && is_protected_name(entry.name)) continue;
      const fs::path target = to / entry.name;
      auto failed_create = [&](int err) {
        return std::unexpected(
            fmt::format("Failed to create `{}`: {}", shown(target), files::os_error(err)));
      };
      // Descriptors know no length limit, so a tree an agent nested without
      // end would be followed until the stack gave out: the copy goes as
      // deep as a path can name.
      if (target.native().size() >= PATH_MAX) return failed_create(ENAMETOOLONG);
      // The folder must be new: one already there fails the copy with EEXIST instead of being
      // merged into. The process's umask narrows the 0777.
      if (::mkdirat(to_fd, entry.name.c_str(), 0777) != 0) return failed_create(errno);
      auto sub_to = files::open_dir_at(to_fd, entry.name);
      if (!sub_to) return failed_create(sub_to.error());
      auto sub_from = files::open_dir_at(from_fd, entry.name);
      if (!sub_from)
        return std::unexpected(
            fmt::format("Failed to read `{}`: {}", shown(path), files::os_error(sub_from.error())));
      // This level's descriptors stay open until the subtree is done, so their number grows with
      // the depth of the tree.
      VELK_TRY_VOID(copy_dir_recursive(sub_from->get(), path, sub_to->get(), target));
    } else if (*type == fs::file_type::regular) {
      // Whatever stands there now: a link or a pipe swapped in is left out.
      if (auto copied = files::copy_file_at(from_fd, entry.name, to_fd, entry.name); !copied)
        return std::unexpected(
            fmt::format("Failed to copy `{}`: {}", shown(path), files::os_error(copied.error())));
    }
    // Links, pipes, sockets and devices: left out, never opened.
  }
  return {};
}

// Copies a resolved source into a folder under a free name and gives the resulting path. The
// source is opened again beneath its own root and checked on the descriptor, because it may have
// changed since it was resolved. The destination is opened as given, so resolving it is up to the
// caller.
std::expected<fs::path, std::string> copy_artifact_to_unique_destination(
    const fs::path& source_root, const CopySource& source, const fs::path& destination) {
  std::error_code ec;
  const fs::path real_root = fs::canonical(source_root, ec);
  if (ec)
    return std::unexpected(
        fmt::format("Failed to resolve the source workspace root: {}", system_error_text(ec)));
  const auto failed_open = [](const fs::path& p, int err) {
    return std::unexpected(fmt::format("Failed to open `{}`: {}", shown(p), files::os_error(err)));
  };
  if (!path_is_inside(source.path, real_root)) return failed_open(source.path, ELOOP);
  // O_NONBLOCK keeps the open from waiting should a pipe stand there now, and O_NOCTTY keeps a
  // terminal from becoming the controlling one; the fstat below then refuses either.
  const int flags = source.is_directory ? O_RDONLY | O_DIRECTORY : O_RDONLY | O_NONBLOCK | O_NOCTTY;
  auto from = files::open_beneath(real_root, below(real_root, source.path), flags);
  if (!from) return failed_open(source.path, from.error());
  struct stat st {};
  if (::fstat(from->get(), &st) != 0) return failed_open(source.path, errno);
  if (!source.is_directory && !S_ISREG(st.st_mode))
    return std::unexpected(fmt::format("`{}` is not a regular file.", shown(source.path)));
  if (files::has_nul(destination.native())) return failed_open(destination, EINVAL);
  UniqueFd to(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!to) return failed_open(destination, errno);

  // The descriptor is handed on rather than the path, so the content comes from the very file that
  // fstat accepted.
  if (!source.is_directory)
    return files::copy_to_unique_destination_at(from->get(), source.path, to.get(), destination,
                                                source.name);
  // Yields the name that was free together with the open folder. This call made the folder, which
  // is why it may remove it whole if the copy fails.
  auto made = files::create_unique_at(to.get(), source.name, files::EntryKind::Directory, 0777);
  if (!made)
    return std::unexpected(fmt::format("Failed to create `{}`: {}",
                                       shown(destination / made.error().name),
                                       files::os_error(made.error().error)));
  const fs::path created = destination / made->name;
  if (auto copied = copy_dir_recursive(from->get(), source.path, made->fd.get(), created);
      !copied) {
    // The descriptor is closed before its folder is removed. A failure of the removal is dropped,
    // so that the caller learns why the copy failed.
    made->fd.reset();
    (void)files::remove_tree_at(to.get(), made->name);
    return std::unexpected(std::move(copied.error()));
  }
  return created;
}

// Moves by renaming inside one workspace, so no content is copied and a destination on another
// file system fails. Source and destination must be canonical, because both are compared with the
// canonical root.
std::expected<fs::path, std::string> move_artifact_to_unique_destination(
    const fs::path& root, const fs::path& source, const fs::path& destination,
    std::string_view name) {
  // The source is already in that folder, so its own path is returned as a success and nothing
  // changes.
  if (lexical_path::same(source.parent_path(), destination)) return source;
  std::error_code ec;
  const fs::path real_root = fs::canonical(root, ec);
  if (ec)
    return std::unexpected(
        fmt::format("Failed to resolve the workspace root: {}", system_error_text(ec)));
  const auto failed = [&](const fs::path& candidate, int err) {
    return std::unexpected(fmt::format("Failed to move `{}` to `{}`: {}", shown(source),
                                       shown(candidate), files::os_error(err)));
  };
  // `name` must be the source's last component: it is the entry renamed inside the source's
  // parent, and also the base of the candidate names.
  const std::string from_name(name);
  if (!path_is_inside(source, real_root)) return failed(destination / from_name, ELOOP);
  if (!path_is_inside(destination, real_root)) return failed(destination / from_name, ELOOP);
  // A rename changes the entries of two folders, so the parent is opened; the source itself isn't.
  auto from = files::open_beneath(real_root, below(real_root, source.parent_path()),
                                  O_RDONLY | O_DIRECTORY);
  if (!from) return failed(destination / from_name, from.error());
  auto to = files::open_beneath(real_root, below(real_root, destination), O_RDONLY | O_DIRECTORY);
  if (!to) return failed(destination / from_name, to.error());
  for (std::uint32_t attempt = 0;; ++attempt) {
    const std::string candidate = files::candidate_name(name, attempt);
    const fs::path target = destination / candidate;
    if (lexical_path::same(target, source)) return source;
    if (files::has_nul(candidate)) return failed(target, EINVAL);
    // RENAME_NOREPLACE makes the test for a free name and the rename a single step, so something
    // that appears under the candidate meanwhile isn't overwritten.
    if (::renameat2(from->get(), from_name.c_str(), to->get(), candidate.c_str(),
                    RENAME_NOREPLACE) == 0)
      return target;
    const int err = errno;
    // Only EEXIST is cured by another name, so other errors end the loop. The limit on attempts
    // keeps the counter from wrapping round to 0 and trying the same names again.
    if (err != EEXIST || attempt == UINT32_MAX) return failed(target, err);
  }
}

namespace {

// The entries of a fork source's `.velk` that belong to the source alone:
// its identity, its database with the files SQLite keeps beside it, the
// lock that the open database holds, and the images of its conversations.
bool stays_with_the_source(const fs::path& relative_dir, const std::string& name) {
  // Only the `.velk` directly below the root is meant: for "a/.velk" the comparison fails and its
  // entries are copied. The prefix test takes in names such as "data.sqlite-wal" along with the
  // database.
  if (relative_dir != ".velk") return false;
  return name == "config.json" || name == "config.json.tmp" || name == "images" || name == "lock" ||
         name.starts_with("data.sqlite");
}

// Differs from copy_dir_recursive in that protected folders such as ".git" are copied too and
// folders already at the destination are filled instead of refused. `relative` is the folder's
// path below the source root, by which `.velk` is recognised.
std::expected<void, std::string> copy_durable_dir(int from_fd, const fs::path& from,
                                                  const fs::path& relative, int to_fd,
                                                  const fs::path& to) {
  auto entries = files::read_dir_at(from_fd);
  if (!entries)
    return std::unexpected(
        fmt::format("Failed to inspect directory entry: {}", files::os_error(entries.error())));
  for (const auto& entry : *entries) {
    // Tested before the type is asked for, so it holds for files and folders alike.
    if (stays_with_the_source(relative, entry.name)) continue;
    const fs::path path = from / entry.name;
    const fs::path target = to / entry.name;
    auto type = files::entry_type_at(from_fd, entry);
    if (!type)
      return std::unexpected(
          fmt::format("Failed to inspect {}: {}", shown(path), files::os_error(type.error())));
    // Links are logged and left out. Pipes, sockets and devices match none of the branches and are
    // left out without a log line.
    if (*type == fs::file_type::symlink) {
      log::debug(kFilesTarget, "Skipping symlink while forking workspace",
                 {log::kv("path", shown(path))});
    } else if (*type == fs::file_type::regular) {
      if (auto copied = files::copy_file_at(from_fd, entry.name, to_fd, entry.name); !copied)
        return std::unexpected(fmt::format("Failed to copy {} to {}: {}", shown(path),
                                           shown(target), files::os_error(copied.error())));
    } else if (*type == fs::file_type::directory) {
      // No deeper than a path can name, as a folder copy goes.
      if (target.native().size() >= PATH_MAX)
        return std::unexpected(
            fmt::format("Failed to create {}: {}", shown(target), files::os_error(ENAMETOOLONG)));
      // `.velk` and its `memory/journal` are there already.
      auto sub_to = files::open_dirs_creating_at(to_fd, entry.name);
      if (!sub_to)
        return std::unexpected(
            fmt::format("Failed to create {}: {}", shown(target), files::os_error(sub_to.error())));
      auto sub_from = files::open_dir_at(from_fd, entry.name);
      if (!sub_from)
        return std::unexpected(
            fmt::format("Failed to read {}: {}", shown(path), files::os_error(sub_from.error())));
      VELK_TRY_VOID(
          copy_durable_dir(sub_from->get(), path, relative / entry.name, sub_to->get(), target));
    }
  }
  return {};
}

}  // namespace

// Both folders must exist, as the destination is opened and not made. A failure part way leaves
// the files copied so far, so clearing a half-filled destination is up to the caller.
std::expected<void, std::string> copy_workspace_durable_files(const fs::path& source_root,
                                                              const fs::path& destination_root) {
  if (files::has_nul(source_root.native()) || files::has_nul(destination_root.native()))
    return std::unexpected(
        fmt::format("Failed to read {}: {}", shown(source_root), files::os_error(EINVAL)));
  UniqueFd from(::open(source_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!from)
    return std::unexpected(
        fmt::format("Failed to read {}: {}", shown(source_root), files::os_error(errno)));
  UniqueFd to(::open(destination_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!to)
    return std::unexpected(
        fmt::format("Failed to create {}: {}", shown(destination_root), files::os_error(errno)));
  return copy_durable_dir(from.get(), source_root, fs::path(), to.get(), destination_root);
}

// ---- classification ------------------------------------------------------

std::string viewer_for_path(const fs::path& path) {
  // The order decides: the ".dashboard.json" ending is tested before the plain extension, or
  // "sales.dashboard.json" would be shown as "json". A missing or unlisted extension counts as
  // text.
  auto ext = extension_of(path);
  if (ext && *ext == "canvas") return "canvas";
  if (ascii_lower(file_name_text(path)).ends_with(".dashboard.json")) return "dashboard";
  if (!ext) return "text";
  // Entries must be in lower case, since extension_of lower-cases what is compared with them.
  static constexpr std::string_view kExternal[] = {
      "a",    "o",    "gz",    "xz",    "7z",    "so",     "db",     "pdf",  "doc",  "xls",  "ppt",
      "odt",  "ods",  "odp",   "rtf",   "png",   "jpg",    "gif",    "bmp",  "ico",  "tif",  "mp3",
      "wav",  "ogg",  "m4a",   "aac",   "mp4",   "mov",    "mkv",    "avi",  "wmv",  "m4v",  "zip",
      "tar",  "tgz",  "bz2",   "rar",   "zst",   "exe",    "dll",    "bin",  "jar",  "ttf",  "otf",
      "eot",  "docx", "xlsx",  "pptx",  "epub",  "jpeg",   "webp",   "tiff", "avif", "flac", "webm",
      "wasm", "woff", "dylib", "class", "woff2", "sqlite", "parquet"};
  const std::string& e = *ext;
  if (e == "md" || e == "markdown") return "markdown";
  if (e == "htm" || e == "html") return "html";
  if (e == "json") return "json";
  if (std::find(std::begin(kExternal), std::end(kExternal), e) != std::end(kExternal))
    return "external";
  return "text";
}

// "photo.JPG" gives "image/jpeg", as the extension arrives in lower case. A missing or unlisted
// extension gives the general binary type, so there is an answer for any path.
std::string mime_for_path(const fs::path& path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"js", "text/javascript"},    {"mjs", "text/javascript"},
      {"cjs", "text/javascript"},   {"css", "text/css"},
      {"htm", "text/html"},         {"html", "text/html"},
      {"json", "application/json"}, {"txt", "text/plain"},
      {"svg", "image/svg+xml"},     {"png", "image/png"},
      {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},         {"webp", "image/webp"},
      {"avif", "image/avif"},       {"ico", "image/x-icon"},
      {"bmp", "image/bmp"},         {"ttf", "font/ttf"},
      {"otf", "font/otf"},          {"woff", "font/woff"},
      {"woff2", "font/woff2"},      {"eot", "application/vnd.ms-fontobject"},
      {"mp4", "video/mp4"},         {"webm", "video/webm"},
      {"mp3", "audio/mpeg"},        {"wav", "audio/wav"},
      {"ogg", "audio/ogg"},
  };
  if (auto ext = extension_of(path))
    for (const auto& [e, type] : kTypes)
      if (e == *ext) return std::string(type);
  return "application/octet-stream";
}

// Narrower than mime_for_path and without a fallback: "svg" and "avif" have a type there but give
// none here, so a caller must handle the empty result.
std::optional<std::string> image_media_type_from_extension(const fs::path& path) {
  auto ext = extension_of(path);
  if (!ext) return std::nullopt;
  if (*ext == "png") return "image/png";
  if (*ext == "jpg" || *ext == "jpeg") return "image/jpeg";
  if (*ext == "gif") return "image/gif";
  if (*ext == "webp") return "image/webp";
  return std::nullopt;
}

std::optional<std::int64_t> file_updated_at(const struct stat& st) {
  // A time before 1970 counts as unknown, which sort_workspace_entries places last.
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  // Milliseconds, the finer part cut off: 12 s and 345678901 ns give 12000 + 345 = 12345. The cast
  // comes before the multiplication so that it is done in 64 bits.
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

// Pure ASCII is handled without ICU. Other text goes through ICU's mapping in the root locale, so
// the result doesn't depend on the user's language; under Turkish rules "I" would become a dotless
// i and searches would miss it.
std::string lower_case(std::string_view text) {
  bool ascii = std::all_of(text.begin(), text.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return ascii_lower(text);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// ---- entries and walks ---------------------------------------------------

std::optional<std::string> path_bytes_of(std::string_view raw) {
  // Given only when the path can't be carried as text. A client can send these bytes back, and
  // requested_path restores the exact name from them.
  if (config::is_utf8(raw)) return std::nullopt;
  return base64_encode(raw);
}

// The counterpart of path_bytes_of: bytes, when present, win over the text, which for such a path
// is only a lossy rendering.
std::expected<std::string, std::string> requested_path(std::string_view text,
                                                       const std::optional<std::string>& bytes) {
  if (!bytes) return std::string(text);
  VELK_TRY_FMT(auto decoded, base64_decode(*bytes), "Invalid path bytes");
  // Checked here as the text form is checked by each command.
  if (decoded.find('\0') != std::string::npos)
    return std::unexpected(std::string("Invalid path bytes: the path holds a NUL byte"));
  return decoded;
}

// Describes a path for a listing, or gives none when it doesn't lead to a regular file. A link
// counts if its target is a regular file inside the root; size and time are then the target's,
// while path and name stay the link's.
std::optional<WorkspaceFileEntry> build_file_entry(const fs::path& root, const fs::path& path) {
  struct stat lst {};
  // lstat comes first because only a link needs the second stat and the containment test, which
  // resolves whole paths.
  if (::lstat(path.c_str(), &lst) != 0) return std::nullopt;
  struct stat st = lst;
  if (S_ISLNK(lst.st_mode)) {
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    if (!really_inside(root, path)) return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  bool ok = false;
  std::string rest = relative_text(root, path, ok);
  if (!ok) return std::nullopt;
  WorkspaceFileEntry e;
  // The shown path is always valid UTF-8; where that loses something, path_bytes keeps the exact
  // name.
  e.path = config::lossy_utf8(rest);
  e.path_bytes = path_bytes_of(rest);
  e.relative_path = e.path;
  e.name = file_name_text(path);
  e.viewer = viewer_for_path(path);
  e.size = static_cast<std::uint64_t>(st.st_size);
  e.updated_at = file_updated_at(st);
  return e;
}

namespace {

// The entry's type without following links, asking the file system when the
// listing did not say.
std::expected<fs::file_type, int> entry_type(const fs::path& path, fs::file_type listed) {
  // When lstat has to be asked, pipes, sockets and devices come back as unknown, and ArtifactWalk
  // takes them for neither file nor folder.
  if (listed != fs::file_type::unknown) return listed;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(errno);
  if (S_ISREG(st.st_mode)) return fs::file_type::regular;
  if (S_ISDIR(st.st_mode)) return fs::file_type::directory;
  if (S_ISLNK(st.st_mode)) return fs::file_type::symlink;
  return fs::file_type::unknown;
}

}  // namespace

namespace {

// The entry of the regular file `name` of the open folder `dirfd`, whose
// path below the root is `relative`; none when it is something else now.
std::optional<WorkspaceFileEntry> file_entry_at(int dirfd, const std::string& name,
                                                const std::string& relative) {
  // Asked again although the listing gave a type, since size and time are needed and the entry may
  // have been replaced meanwhile.
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return std::nullopt;
  WorkspaceFileEntry e;
  e.path = config::lossy_utf8(relative);
  e.path_bytes = path_bytes_of(relative);
  e.relative_path = e.path;
  e.name = config::is_utf8(name) ? name : std::string();
  // The bare name is enough here, as the viewer depends on the last component alone.
  e.viewer = viewer_for_path(name);
  e.size = static_cast<std::uint64_t>(st.st_size);
  e.updated_at = file_updated_at(st);
  return e;
}

// collect_files below the open folder `dirfd` at `dir`, whose path below
// the root is `relative` (`inside` tells whether it is below the root at
// all). Folders are opened from the one above with O_NOFOLLOW, so one
// swapped for a link since it was listed is not followed out; links met
// are described by build_file_entry, which follows them only to a file
// inside the root. No folder deeper than a path can name is entered.
std::expected<void, std::string> collect_at(int dirfd, const fs::path& dir,
                                            const std::string& relative, bool inside,
                                            const fs::path& root,
                                            std::vector<WorkspaceFileEntry>& out,
                                            bool skip_protected) {
  // Tested on entry and again before each entry, so no folder is listed and nothing is added once
  // the cap is reached. Reaching it counts as success; the size of `out` is the sign that entries
  // may be left out.
  if (out.size() >= kCollectFilesCap) return {};
  auto listed = files::read_dir_at(dirfd);
  if (!listed)
    return std::unexpected(
        fmt::format("Failed to inspect directory entry: {}", files::os_error(listed.error())));
  for (const auto& entry : *listed) {
    if (out.size() >= kCollectFilesCap) return {};
    const fs::path path = dir / entry.name;
    auto type = files::entry_type_at(dirfd, entry);
    if (!type)
      return std::unexpected(
          fmt::format("Failed to inspect {}: {}", shown(path), files::os_error(type.error())));
    // The path below the root grows by one name per level: "a" and then "b" give "a/b", and at the
    // root itself no slash is put in front.
    const std::string rel = relative.empty() ? entry.name : relative + "/" + entry.name;
    if (*type == fs::file_type::directory) {
      if (skip_protected && config::is_utf8(entry.name) && is_protected_name(entry.name)) continue;
      // A path that is too long gets the error the system would give, without an attempt to open
      // it, and ends the collection like other failed opens.
      auto sub = path.native().size() >= PATH_MAX
                     ? std::expected<UniqueFd, int>(std::unexpected(ENAMETOOLONG))
                     : files::open_dir_at(dirfd, entry.name);
      // These two errors from the open tell that the entry is no longer a real folder; other
      // errors are failures and end the collection below.
      if (!sub && (sub.error() == ELOOP || sub.error() == ENOTDIR)) {
        // Something else holds the name since it was listed: taken for what it is now.
        if (auto e = build_file_entry(root, path)) out.push_back(std::move(*e));
        continue;
      }
      if (!sub)
        return std::unexpected(
            fmt::format("Failed to read {}: {}", shown(path), files::os_error(sub.error())));
      // A failure at any depth ends the whole collection, but the entries gathered before it stay
      // in `out`.
      VELK_TRY_VOID(collect_at(sub->get(), path, rel, inside, root, out, skip_protected));
    } else if (*type == fs::file_type::regular) {
      // Outside the root a file has no path relative to it, so it is left out; subfolders are
      // still entered.
      if (!inside) continue;
      if (auto e = file_entry_at(dirfd, entry.name, rel)) out.push_back(std::move(*e));
    } else if (auto e = build_file_entry(root, path)) {
      out.push_back(std::move(*e));
    }
  }
  return {};
}

}  // namespace

// Opens the starting folder, works out its place below the root and leaves the walk to collect_at.
// `out` is added to and not cleared, so entries from earlier calls count towards the cap.
std::expected<void, std::string> collect_files(const fs::path& dir, const fs::path& root,
                                               std::vector<WorkspaceFileEntry>& out,
                                               bool skip_protected) {
  if (out.size() >= kCollectFilesCap) return {};
  if (files::has_nul(dir.native()))
    return std::unexpected(
        fmt::format("Failed to read {}: {}", shown(dir), files::os_error(EINVAL)));
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd)
    return std::unexpected(
        fmt::format("Failed to read {}: {}", shown(dir), files::os_error(errno)));
  bool inside = false;
  const std::string relative = relative_text(root, dir, inside);
  return collect_at(fd.get(), dir, relative, inside, root, out, skip_protected);
}

// Counts the entries directly in a folder, protected folders aside, and stops at kChildCountCap. A
// folder that can't be opened counts as 0. The unique_ptr closes the stream on each way out.
std::uint64_t count_direct_children(const fs::path& dir) {
  if (files::has_nul(dir.native())) return 0;
  std::unique_ptr<DIR, int (*)(DIR*)> stream(::opendir(dir.c_str()), ::closedir);
  if (!stream) return 0;
  // Read only as far as the count goes: a folder of a million entries is
  // not listed whole to say "1000".
  std::uint64_t count = 0;
  int failures = 0;
  while (count < kChildCountCap) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It
    // must be cleared before each call, or a value left from earlier would pass for a failure.
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (!entry) {
      // An entry the system could not give is passed over, unless the
      // stream stays stuck there.
      if (errno == 0 || ++failures == 16) break;
      continue;
    }
    // Only failures in a row add up to the 16, so scattered bad entries don't end the count early.
    failures = 0;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool directory = entry->d_type == DT_DIR;
    // Some file systems don't report a type in the listing, and a protected folder could then not
    // be recognised without the stat. If the stat fails, the entry is counted as something other
    // than a folder.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      directory = ::fstatat(::dirfd(stream.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                  S_ISDIR(st.st_mode);
    }
    if (directory && config::is_utf8(name) && is_protected_name(name)) continue;
    ++count;
  }
  return count;
}

namespace {

// The search below the open folder `dirfd`, whose path below the root is
// `relative` ("" for the root) and whose full path is `room` bytes long.
// Each folder is opened from the one above with O_NOFOLLOW, so one swapped
// for a link since it was listed is passed over rather than followed out;
// and none is entered deeper than a path can name, as a walk by path would
// have stopped there too.
void search_at(int dirfd, const std::string& relative, std::size_t room, std::string_view query,
               std::vector<WorkspaceFileEntry>& out) {
  // Searches depth first and reports no errors: what can't be listed, typed or opened is passed
  // over and the search goes on. Links are neither followed nor reported, as only regular files
  // and folders have a branch below.
  if (out.size() >= kSearchResultsCap) return;
  auto listed = files::read_dir_at(dirfd);
  if (!listed) return;
  for (const auto& entry : *listed) {
    if (out.size() >= kSearchResultsCap) return;
    auto type = files::entry_type_at(dirfd, entry);
    if (!type) continue;
    const std::string rel = relative.empty() ? entry.name : relative + "/" + entry.name;
    if (*type == fs::file_type::regular) {
      // The whole path below the root is searched, so "doc" finds "docs/a.txt" through its folder.
      // Only the path is lower-cased here, so the query must arrive in lower case; an empty query
      // matches every file reached.
      if (lower_case(config::lossy_utf8(rel)).find(query) == std::string::npos) continue;
      if (auto e = file_entry_at(dirfd, entry.name, rel)) out.push_back(std::move(*e));
    } else if (*type == fs::file_type::directory) {
      if (config::is_utf8(entry.name) && is_protected_name(entry.name)) continue;
      // The full path's length is carried as a number instead of building the path: 20 bytes, a
      // slash and "docs" make 25.
      const std::size_t deeper = room + 1 + entry.name.size();
      if (deeper >= PATH_MAX) continue;
      auto sub = files::open_dir_at(dirfd, entry.name);
      if (!sub) continue;
      search_at(sub->get(), rel, deeper, query, out);
    }
  }
}

}  // namespace

// Starts the search at `dir`, which must lie inside the root. A folder outside it, or one that
// can't be opened, adds nothing and gives no error. Results stay in the order of the walk, so
// sorting them is a separate step.
void search_artifact_files(const fs::path& dir, const fs::path& root, std::string_view query,
                           std::vector<WorkspaceFileEntry>& out) {
  bool ok = false;
  const std::string relative = relative_text(root, dir, ok);
  if (!ok || files::has_nul(dir.native())) return;
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return;
  search_at(fd.get(), relative, dir.native().size(), query, out);
}

void sort_workspace_entries(std::vector<WorkspaceFileEntry>& entries) {
  // Newest first, entries without a time last, equal times by path. Times of 5, none and 9 come
  // out as 9, 5, none.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const WorkspaceFileEntry& a, const WorkspaceFileEntry& b) {
                     // Settled first so that the next step can read both times: past this point
                     // either both are set or neither is.
                     if (a.updated_at.has_value() != b.updated_at.has_value())
                       return a.updated_at.has_value();
                     if (a.updated_at && *a.updated_at != *b.updated_at)
                       return *a.updated_at > *b.updated_at;
                     return a.path < b.path;
                   });
}

void sort_dir_entries(std::vector<WorkspaceDirEntry>& entries) {
  // Sorts small keys, each a lower-cased name with its entry's index, instead of the entries.
  // lower_case then runs once per entry and not at each comparison.
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i)
    keys.emplace_back(lower_case(entries[i].name), i);
  std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    // Folders come first, then the lower-cased name decides. "A" and "a" compare equal and keep
    // their earlier order, which is what the stable sort is for.
    bool da = entries[a.second].kind == "directory", db = entries[b.second].kind == "directory";
    if (da != db) return da;
    return a.first < b.first;
  });
  std::vector<WorkspaceDirEntry> sorted;
  sorted.reserve(entries.size());
  // The comparison reads the entries through their old indexes, so they may be moved only after
  // the sort. Each index occurs once, so no entry is moved from twice.
  for (const auto& [_, i] : keys) sorted.push_back(std::move(entries[i]));
  entries = std::move(sorted);
}

// ---- artifact statistics -------------------------------------------------

void ArtifactWalk::fold_mtime(const fs::path& entry) {
  latest = std::max(latest, mtime_or_zero(entry, false));
}

// Counts regular files and keeps the newest time below a folder. The totals live in the object and
// are shared by the recursive calls, so the limit bounds the whole walk and not one folder. A
// folder that can't be listed adds nothing beyond its own entry.
void ArtifactWalk::walk(const fs::path& dir) {
  if (visited >= limit) return;
  auto listed = files::list_dir(dir);
  if (!listed) return;
  for (const auto& entry : *listed) {
    fs::path path = dir / entry.name;
    auto type = entry_type(path, entry.type);
    fs::file_type kind = type ? *type : fs::file_type::unknown;
    // Comes before the count, so a protected folder uses up none of the limit.
    if (kind == fs::file_type::directory && config::is_utf8(entry.name) &&
        is_protected_name(entry.name))
      continue;
    if (visited >= limit) return;
    // Links and other entries count as visited though not as files, so a folder full of them still
    // runs into the limit.
    ++visited;
    if (kind == fs::file_type::regular) {
      fold_mtime(path);
      ++count;
    } else if (kind == fs::file_type::directory) {
      // A folder's time changes when an entry is added, removed or renamed in it, which the times
      // of the remaining files wouldn't show.
      fold_mtime(path);
      walk(path);
    }
  }
}

ArtifactTreeStats artifact_tree_stats(const fs::path& root) {
  ArtifactWalk w;
  w.walk(root);
  // The walk covers what lies below the root, so the root's own time is added here, following a
  // link if the root is one. The last field tells that the limit was reached and the count may be
  // short; a tree of exactly that many entries sets it too.
  return ArtifactTreeStats{w.count, std::max(w.latest, mtime_or_zero(root, true)),
                           w.visited >= w.limit};
}

}  // namespace velk::workspaces
