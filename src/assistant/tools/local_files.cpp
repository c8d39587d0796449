/*
 * Lists, searches, reads and writes files for an agent, within the filesystem grants of its
 * execution context. Listing, reading and writing resolve the requested path against the grants,
 * open a descriptor and check where that descriptor really lies; a glob search walks the tree of
 * each grant instead. Results come back as JSON and failures as text. The coroutines at the end
 * run this work on the blocking pool. A write there has a fixed order: the credential grant, the
 * test whether git approval is needed, the approval itself, then the write, which repeats the path
 * checks.
 */
#include "assistant/tools/local_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <unordered_set>

#include "assistant/sandbox/profile.h"
#include "assistant/tools/glob.h"
#include "assistant/tools/local_access.h"
#include "assistant/tools/local_grant.h"
#include "assistant/tools/shell_approvals.h"
#include "config/text.h"
#include "core/credential_paths.h"
#include "core/fd.h"
#include "core/file_names.h"
#include "core/files.h"
#include "core/ids.h"
#include "core/runtime.h"
#include "core/try.h"

namespace velk::assistant::tools::local {

namespace fs = std::filesystem;

namespace {

using files::os_error;

// This fragment is searched for in error texts to decide whether the user gets a notice. The
// message fs_glob builds for an unrelated pattern must keep containing these exact words, or its
// notice is lost.
constexpr std::string_view kOutside = "outside the agent's allowed filesystem grants";

std::string shown(const fs::path& p) { return agent_path_string(p); }

// The notice rule: a refused path is also shown to the user.
template <class T>
std::expected<T, std::string> noticed(const ToolExecutionContext& context,
                                      std::expected<T, std::string> r) {
  // The decision rests on the wording of the error, so rewording a refusal elsewhere can silence
  // its notice. Other failures, such as a missing file, pass through without one, and the result
  // is returned unchanged either way.
  if (!r && (r.error().find(kOutside) != std::string::npos ||
             r.error().find("not writable") != std::string::npos))
    context.add_notice(RunNoticeKind::PathDenied, r.error());
  return r;
}

// An absent value gives the default and a given one is cut to the maximum. With a default of 200
// and a maximum of 1000, nothing gives 200, 50 stays 50 and 5000 becomes 1000.
std::uint64_t effective(const std::optional<std::uint64_t>& v, std::uint64_t def,
                        std::uint64_t max) {
  return v ? std::min(*v, max) : def;
}

using files::fd_location;

// Uses the same four words as kind_of_type, so that a single path and the entries of a folder are
// described alike. A symlink can only show up here when the mode comes from lstat, since stat
// would report the target.
std::string kind_of(mode_t m) {
  if (S_ISLNK(m)) return "symlink";
  if (S_ISDIR(m)) return "directory";
  if (S_ISREG(m)) return "file";
  return "other";
}

std::string kind_of_type(fs::file_type t) {
  switch (t) {
    case fs::file_type::symlink:
      return "symlink";
    case fs::file_type::directory:
      return "directory";
    case fs::file_type::regular:
      return "file";
    default:
      return "other";
  }
}

// The entries of the open directory `fd`, sorted by name.
std::expected<std::vector<files::DirEntry>, int> read_sorted(int fd) {
  auto out = files::read_dir_at(fd);
  // Names compare byte by byte. With a fixed order, a result cut off at the limit holds the same
  // entries whatever order the file system returns them in.
  if (out)
    std::sort(out->begin(), out->end(),
              [](const files::DirEntry& a, const files::DirEntry& b) { return a.name < b.name; });
  return out;
}

// The entry's own kind, links not followed.
std::expected<std::string, std::string> entry_kind(int dirfd, const files::DirEntry& n,
                                                   const fs::path& path) {
  auto type = files::entry_type_at(dirfd, n);
  if (!type)
    return std::unexpected(
        fmt::format("Failed to inspect {}: {}", shown(path), os_error(type.error())));
  return kind_of_type(*type);
}

// Opens a child by name through its parent's descriptor, so the walk stays in the folder it has
// open even if the path leading there is changed meanwhile. The path argument serves the error
// text only.
std::expected<UniqueFd, std::string> open_subdir(int dirfd, const std::string& name,
                                                 const fs::path& path) {
  auto fd = files::open_dir_at(dirfd, name);
  if (!fd)
    return std::unexpected(fmt::format("Failed to list {}: {}", shown(path), os_error(fd.error())));
  return std::move(*fd);
}

// A recursive listing enters only the directories the grants reach: a
// credential location below a home grant is listed but not entered.
std::expected<bool, std::string> collect_dir_entries(int dirfd, const fs::path& dir, bool recursive,
                                                     std::uint64_t limit,
                                                     std::vector<FilesystemEntry>& out,
                                                     const GrantList& grants) {
  auto names = read_sorted(dirfd);
  if (!names)
    return std::unexpected(
        fmt::format("Failed to list {}: {}", shown(dir), os_error(names.error())));
  // An entry's text is the folder's text and its name: the same as the
  // text of the joined path, without parsing a path per entry (a listing
  // may hold thousands).
  std::string prefix = shown(dir);
  // The root folder's text already ends in a slash; adding another would give "//etc" instead of
  // "/etc".
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  for (const auto& n : *names) {
    auto type = files::entry_type_at(dirfd, n);
    if (!type)
      return std::unexpected(
          fmt::format("Failed to inspect {}: {}", shown(dir / n.name), os_error(type.error())));
    std::string kind = kind_of_type(*type);
    const bool is_dir = kind == "directory";
    // Only the reported text is made valid UTF-8. The raw name is kept for opening the child and
    // joining its path, because a replaced byte would name a different file.
    out.push_back({prefix + config::lossy_utf8(n.name), std::move(kind)});
    // The same vector is passed down the recursion, so the limit counts entries of the whole tree.
    // True means the limit was reached, also when the last entry just filled it: three entries
    // with a limit of 3 return true.
    if (out.size() >= limit) return true;
    // The kind is the entry's own, so a symlink to a folder is listed but never entered. This also
    // keeps a link that points back up the tree from making the recursion endless.
    if (!recursive || !is_dir) continue;
    fs::path path = dir / n.name;
    // A refusal here is not an error: the folder stays in the result and its contents are passed
    // over. A folder that is allowed but cannot be opened does fail the whole listing.
    if (resolve_allowed_path(path.string(), grants, false)) {
      VELK_TRY(auto child, open_subdir(dirfd, n.name, path));
      VELK_TRY(bool full, collect_dir_entries(child.get(), path, true, limit, out, grants));
      // A full result has to unwind through each level at once, or the parent would go on adding
      // its remaining entries past the limit.
      if (full) return true;
    }
  }
  return false;
}

// State shared by the walks of all grants in one search, so the limit and the set of reported
// paths apply across them. The pattern is borrowed and must outlive the walk.
struct GlobWalk {
  const GlobPattern* pattern;
  bool absolute;
  std::uint64_t limit;
  std::optional<fs::path> mask;
  std::optional<fs::path> scratch;
  std::unordered_set<std::string> reported;
  std::vector<FilesystemEntry> matches;
};

// Walks one grant depth first. The rel argument is the path below the grant, empty at its top, and
// grows by one name per level. Returns true once the limit is reached, which tells the caller to
// start no further grant.
std::expected<bool, std::string> collect_glob_matches(const fs::path& grant, int dirfd,
                                                      const fs::path& dir, const std::string& rel,
                                                      GlobWalk& walk) {
  auto names = read_sorted(dirfd);
  if (!names)
    return std::unexpected(
        fmt::format("Failed to list {}: {}", shown(dir), os_error(names.error())));
  for (const auto& n : *names) {
    fs::path path = dir / n.name;
    // Masked entries are dropped before they are inspected, so they are neither reported nor
    // entered.
    if (walk.mask && grant_masked_for_candidate(grant, path, walk.mask)) continue;
    // A credential location that the grant covers only from above is left out along with
    // everything below it. A listing differs: it still shows such an entry.
    if (auto credential = lexical_credential(path);
        credential && credential_paths::covers_only_as_ancestor(grant, *credential))
      continue;
    VELK_TRY(auto kind, entry_kind(dirfd, n, path));
    std::string rel_here = rel.empty() ? n.name : rel + "/" + n.name;
    // Absolute patterns are compared with the full path, relative ones with the path below the
    // grant. For the grant /w and the file /w/src/a.c, a relative pattern is matched against
    // "src/a.c".
    std::string text = config::lossy_utf8(walk.absolute ? path.native() : rel_here);
    // The pattern had its backslashes turned into slashes before it was compiled, so the candidate
    // text needs the same change for the two to agree.
    std::replace(text.begin(), text.end(), '\\', '/');
    // Grants may overlap, with one folder granted inside another, so a file can be met twice. The
    // insert succeeds only the first time, which keeps duplicates out of the result and out of the
    // limit. The raw path is the key, since two different names can have the same lossy text.
    if (walk.pattern->matches(text) && walk.reported.insert(path.native()).second) {
      walk.matches.push_back({shown(path), kind});
      if (walk.matches.size() >= walk.limit) return true;
    }
    // Folders are entered whether or not they matched, because a match may lie deeper. The scratch
    // folder itself can be reported, but its contents are not searched.
    if (kind == "directory" && !(walk.scratch && path == *walk.scratch)) {
      VELK_TRY(auto child, open_subdir(dirfd, n.name, path));
      VELK_TRY(bool full, collect_glob_matches(grant, child.get(), path, rel_here, walk));
      if (full) return true;
    }
  }
  return false;
}

// Bytes of the form 10xxxxxx continue a UTF-8 character. In C3 A9, the second byte masks to 80 and
// is one; the first masks to C0 and starts the character.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Where the last complete UTF-8 sequence of `s` ends.
std::size_t complete_prefix(std::string_view s) {
  std::size_t n = s.size();
  // Steps back over at most four bytes, the longest UTF-8 sequence, to find the last byte that
  // starts a character. For 61 E2 82 that is E2 at a distance of 2; it announces three bytes, so
  // the sequence is incomplete and the result is 1, just after 61.
  for (std::size_t back = 1; back <= 4 && back <= n; ++back) {
    unsigned char c = static_cast<unsigned char>(s[n - back]);
    if (is_continuation(c)) continue;
    // A byte that cannot start a sequence counts as one byte long. It then stays in the prefix,
    // where the validity check rejects it, instead of being held back for more input.
    std::size_t len = c < 0x80         ? 1
                      : (c >> 5) == 6  ? 2
                      : (c >> 4) == 14 ? 3
                      : (c >> 3) == 30 ? 4
                                       : 1;
    return back < len ? n - back : n;
  }
  // Reached for empty input or when the last bytes are all continuations. Everything is returned,
  // so malformed data goes to the validity check.
  return n;
}

// The workspace's own configuration, history and lock: an agent must not
// rewrite its permissions or its record, nor let a second instance in.
constexpr std::array<std::string_view, 6> kMetadataNames = {
    "config.json",     "data.sqlite",         "data.sqlite-wal",
    "data.sqlite-shm", "data.sqlite-journal", "lock"};

// Only files directly in the folder count: .velk/lock under the root matches, while .velk/sub/lock
// does not. The result depends on how both paths are spelled, so a caller that has followed links
// in the file must also pass the root with links followed.
bool is_workspace_metadata(const fs::path& file, const fs::path& root) {
  fs::path meta = normalize_path(root) / ".velk";
  if (!sandbox::profile::same_path(normalize_path(file).parent_path(), meta)) return false;
  const std::string name = file.filename().string();
  return std::find(kMetadataNames.begin(), kMetadataNames.end(), name) != kMetadataNames.end();
}

// Whether a write at `real` (links followed) changes a git repository's own
// files: its configuration, hooks and info run programs when git next runs,
// an allowed prefix such as `git status` included. That is anything below a
// component named `.git` (in any letter case, for case-folding file
// systems), a `.git` file itself (its `gitdir:` line chooses the
// repository), and anything in a directory git would take for a repository
// by another name (a bare one, or one a `.git` file points at).
bool is_git_dot_name(const fs::path& component) {
  // Setting bit 0x20 folds an ASCII capital to its small letter: G is 47 in hex and becomes 67,
  // which is g. The length test keeps names such as .gitignore from counting.
  const std::string& n = component.native();
  return n.size() == 4 && n[0] == '.' && (n[1] | 0x20) == 'g' && (n[2] | 0x20) == 'i' &&
         (n[3] | 0x20) == 't';
}

// Whether `dir` is, or once `target` is written would be, a directory git
// takes for a repository (HEAD, and commondir or objects and refs), so that
// the last write that makes one is asked for whatever order they come in.
bool would_be_git_dir(const fs::path& dir, const fs::path& target) {
  auto present = [&](const char* name, bool directory) {
    // The file about to be written counts as present, and so does a folder it would lie in.
    // Writing x/refs/a makes x/refs present, so x qualifies if HEAD and objects already exist
    // there.
    if (sandbox::profile::starts_with(target, dir / name)) return true;
    struct stat st {};
    return ::stat((dir / name).c_str(), &st) == 0 &&
           (directory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode));
  };
  if (!present("HEAD", false)) return false;
  return present("commondir", false) || (present("objects", true) && present("refs", true));
}

// Expects a path with links already followed, since it looks at the components as they are
// spelled. The names are tested first because that needs no disk access; after that each ancestor
// folder is examined.
bool changes_git_repository(const fs::path& real) {
  for (const auto& c : real)
    if (is_git_dot_name(c)) return true;
  for (fs::path d = real.parent_path(); !d.empty(); d = d.parent_path()) {
    if (would_be_git_dir(d, real)) return true;
    // The parent of the root is the root itself, so without this stop the loop would never end for
    // an absolute path.
    if (d == d.root_path()) break;
  }
  return false;
}

std::string git_approval_text(const fs::path& p) {
  return fmt::format(
      "Path {} is part of a git repository's own files (configuration, hooks); writing it needs "
      "the user's "
      "approval.",
      shown(p));
}

std::string metadata_text(const fs::path& p) {
  return fmt::format("Path {} is the workspace's own metadata and cannot be written by tools.",
                     shown(p));
}

// The parent of `file`, opened, checked for writing where it really is,
// and created below the deepest existing ancestor when asked (one level at
// a time through the opened descriptors, so nothing is created elsewhere).
std::expected<UniqueFd, std::string> open_parent_for_write(const fs::path& file,
                                                           const GrantList& grants, bool create,
                                                           const ToolExecutionContext& context) {
  const fs::path parent = file.parent_path();
  fs::path existing = parent;
  std::vector<std::string> missing;
  std::error_code ec;
  while (!existing.empty() && !fs::is_directory(existing, ec)) {
    if (fs::exists(fs::symlink_status(existing, ec)))
      break;  // a file or a dangling link: opened and refused below
    // Names are collected from the deepest up. For /a/b/c/d/f with only /a/b existing, the list is
    // d, c; it is reversed below, because c has to be created before d.
    missing.push_back(existing.filename().string());
    existing = existing.parent_path();
  }
  std::reverse(missing.begin(), missing.end());
  if (!missing.empty() && !create)
    return std::unexpected(fmt::format("Failed to write {}: {}", shown(file), os_error(ENOENT)));
  // O_DIRECTORY makes the open fail when the walk above stopped at something that is not a folder.
  UniqueFd fd(::open(existing.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) {
    const std::string_view what = missing.empty()
                                      ? "Failed to write {}: {}"
                                      : "Failed to create parent directories for {}: {}";
    return std::unexpected(fmt::format(fmt::runtime(what), shown(file), os_error(errno)));
  }
  // Builds the place the file will have from where the opened ancestor really is, then checks it
  // before the first mkdirat. A refused write therefore leaves no new folders behind.
  fs::path real = fd_location(fd.get());
  for (const auto& m : missing) real /= m;
  real /= file.filename();
  VELK_TRY_VOID(noticed(context, check_real_location(real, file, grants, true)));
  for (const auto& m : missing) {
    // An existing name is accepted, as another process may have created the folder since the walk
    // above. The open that follows decides whether it is usable: O_NOFOLLOW and O_DIRECTORY turn
    // down a link or a file put in its place.
    if (::mkdirat(fd.get(), m.c_str(), 0777) != 0 && errno != EEXIST)
      return std::unexpected(fmt::format("Failed to create parent directories for {}: {}",
                                         shown(file), os_error(errno)));
    UniqueFd next(::openat(fd.get(), m.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0)
      return std::unexpected(fmt::format("Failed to create parent directories for {}: {}",
                                         shown(file), os_error(errno)));
    // The new descriptor replaces the old one, which is closed, so the next name is created inside
    // the folder just opened. After the last name it refers to the file's direct parent.
    fd = std::move(next);
  }
  return fd;
}

}  // namespace

// Takes the entries by value so that their strings can be moved into the JSON, which matters for
// long listings.
Json serialize_entries(std::vector<FilesystemEntry> entries) {
  Json out = Json::array();
  out.get_ref<Json::array_t&>().reserve(entries.size());
  for (auto& e : entries) {
    Json item = Json::object();
    item["kind"] = std::move(e.kind);
    item["path"] = std::move(e.path);
    out.push_back(std::move(item));
  }
  return out;
}

// Gives the entries of a folder, or a single entry when the path names something else. A path
// outside the grants also raises a notice for the user.
std::expected<Json, std::string> fs_list(const ToolExecutionContext& context,
                                         const FsListParams& params) {
  VELK_TRY(auto grants, filesystem_grants(context));
  VELK_TRY(auto path, noticed(context, resolve_allowed_existing_path(params.path, grants)));
  const std::uint64_t limit = effective(params.limit, kListDefault, kListMax);
  std::vector<FilesystemEntry> entries;
  bool truncated = false;
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0)
      return std::unexpected(fmt::format("Failed to list {}: {}", shown(path), os_error(errno)));
    // The path was resolved before it was opened and may have changed in between. The location is
    // therefore taken from the descriptor, the one the listing then reads from.
    VELK_TRY_VOID(
        noticed(context, check_real_location(fd_location(fd.get()), path, grants, false)));
    VELK_TRY(bool full,
             collect_dir_entries(fd.get(), path, params.recursive, limit, entries, grants));
    truncated = full;
  } else {
    // Anything other than a folder yields just itself and is never truncated. lstat describes the
    // path without following a link.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
      return std::unexpected(fmt::format("Failed to inspect {}: {}", shown(path), os_error(errno)));
    entries.push_back({shown(path), kind_of(st.st_mode)});
  }
  Json out = Json::object();
  out["entries"] = serialize_entries(std::move(entries));
  out["limit"] = limit;
  out["path"] = shown(path);
  out["recursive"] = params.recursive;
  out["truncated"] = truncated;
  return out;
}

std::expected<Json, std::string> fs_glob(const ToolExecutionContext& context,
                                         const FsGlobParams& params) {
  VELK_TRY(auto all, filesystem_grants(context));
  auto grants = retain_flatpak_reachable_grants(std::move(all));
  // Wrapped in a lambda so that each early return comes out at one place, where the notice is
  // decided.
  auto walk_all = [&]() -> std::expected<Json, std::string> {
    VELK_TRY_VOID(files::refuse_nul(params.pattern));
    std::string_view trimmed = config::trim_white_space(params.pattern);
    if (trimmed.empty()) return std::unexpected(std::string("Glob pattern cannot be empty"));
    std::string working(trimmed);
    std::replace(working.begin(), working.end(), '\\', '/');
    VELK_TRY_FMT(auto pattern, GlobPattern::compile(working), "Invalid glob pattern");
    GlobWalk walk{&pattern, fs::path(working).is_absolute(),
                  effective(params.limit, kListDefault, kListMax)};
    if (walk.absolute) {
      fs::path base = "/";
      std::size_t start = 0;
      while (start <= working.size()) {
        std::size_t end = working.find('/', start);
        if (end == std::string::npos) end = working.size();
        std::string_view piece(working.data() + start, end - start);
        start = end + 1;
        if (piece.empty()) continue;
        if (piece.find_first_of("*?[{") != std::string_view::npos) break;
        base /= std::string(piece);
      }
      // Either may contain the other. With the grant /w/src, the base /w/src/lib lies inside it,
      // and the base /w lies above it but the pattern may still reach down into it.
      bool related = std::any_of(grants.begin(), grants.end(), [&](const ResolvedGrant& g) {
        return sandbox::profile::starts_with(base, g.path) ||
               sandbox::profile::starts_with(g.path, base);
      });
      if (!related)
        return std::unexpected(
            fmt::format("Pattern {} is outside the agent's allowed filesystem grants", working));
    }
    // The first grant is taken as the workspace when working out the mask, so the order of the
    // grants matters here.
    if (!grants.empty())
      walk.mask = sandbox::profile::workspace_mask(grants.front().path, real_host_home());
    if (walk.mask) walk.scratch = *walk.mask / ".scratch";
    bool truncated = false;
    for (const auto& g : grants) {
      UniqueFd fd(::open(g.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      // One grant folder that cannot be opened fails the whole search, and matches already found
      // are dropped.
      if (fd.get() < 0)
        return std::unexpected(
            fmt::format("Failed to list {}: {}", shown(g.path), os_error(errno)));
      VELK_TRY(bool full, collect_glob_matches(g.path, fd.get(), g.path, "", walk));
      if (full) {
        truncated = true;
        break;
      }
    }
    Json out = Json::object();
    out["limit"] = walk.limit;
    out["matches"] = serialize_entries(std::move(walk.matches));
    out["pattern"] = params.pattern;
    out["truncated"] = truncated;
    return out;
  };
  auto r = walk_all();
  if (!r && r.error().find(kOutside) != std::string::npos)
    context.add_notice(RunNoticeKind::PathDenied, r.error());
  return r;
}

// Offset and limit count characters (code points), not bytes, so the file is decoded from its
// start to find the offset. Reading stops once a character past the requested range is seen, and
// the rest of the file is neither read nor checked for valid UTF-8.
std::expected<Json, std::string> fs_read(const ToolExecutionContext& context,
                                         const FsReadParams& params) {
  VELK_TRY(auto grants, filesystem_grants(context));
  VELK_TRY(auto path, noticed(context, resolve_allowed_existing_path(params.path, grants)));
  auto failed = [&](std::string why) {
    return std::unexpected(fmt::format("Failed to read {}: {}", shown(path), why));
  };
  // Non-blocking so that opening a FIFO cannot wait for a writer.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return failed(os_error(errno));
  struct stat st {};
  // Type and location are taken from the open descriptor, so they describe the very file that is
  // read below.
  if (::fstat(fd.get(), &st) != 0) return failed(os_error(errno));
  if (S_ISDIR(st.st_mode)) return failed(os_error(EISDIR));
  if (!S_ISREG(st.st_mode)) return failed("not a regular file");
  VELK_TRY_VOID(noticed(context, check_real_location(fd_location(fd.get()), path, grants, false)));

  const std::uint64_t limit = effective(params.limit, kReadDefault, kReadMax);
  const std::uint64_t offset = params.offset.value_or(0);
  std::string content, pending;
  std::uint64_t chars = 0;  // characters seen so far
  bool more = false;        // a character exists past offset + limit
  char buf[65536];
  while (!more) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(os_error(errno));
    }
    if (n == 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    // A read may end in the middle of a character. Up to three bytes then stay in pending and are
    // completed by the next read, so a split character is not mistaken for invalid text.
    std::size_t whole = complete_prefix(pending);
    std::string_view part(pending.data(), whole);
    if (!config::is_utf8(part)) return failed("stream did not contain valid UTF-8");
    for (std::size_t i = 0; i < part.size(); ++i) {
      const bool starts = !is_continuation(static_cast<unsigned char>(part[i]));
      if (starts) {
        // Tested only where a character starts, so the last one wanted keeps all its bytes. With
        // offset 2 and limit 3, "abcdefg" yields "cde", and meeting f, with five characters
        // already counted, sets more.
        if (chars >= offset + limit) {
          more = true;
          break;
        }
        ++chars;
      }
      // The count already includes the current character, hence the strict comparison: with offset
      // 2, c is the third and the first to be kept. Continuation bytes leave the count alone and
      // so share the fate of their first byte.
      if (chars > offset) content += part[i];
    }
    pending.erase(0, whole);
  }
  // Bytes left over at the end of the file belong to a character that was never finished. When
  // reading stopped early they are ignored, as the rest of that character may simply not have been
  // read yet.
  if (!more && !pending.empty()) return failed("stream did not contain valid UTF-8");
  // An offset past the end is reported as the file's length: offset 10 in a file of 7 characters
  // gives 7 and empty content.
  const std::uint64_t effective_offset = std::min(offset, chars);
  Json out = Json::object();
  out["content"] = std::move(content);
  out["limit"] = limit;
  out["offset"] = effective_offset;
  out["path"] = shown(path);
  out["truncated"] = more;
  return out;
}

namespace {

// fs_write up to its first change on disk: the resolved path and where it
// really is.
struct WriteTarget {
  fs::path path, real;
};

// Used twice for an approved write: first without notices to learn whether approval is needed,
// then with them for the write itself. A refusal is thus shown to the user once, not twice.
std::expected<WriteTarget, std::string> resolve_write_target(const ToolExecutionContext& context,
                                                             const FsWriteParams& params,
                                                             const GrantList& grants, bool notify) {
  auto note = [&](std::expected<fs::path, std::string> r) {
    return notify ? noticed(context, std::move(r)) : r;
  };
  auto note_void = [&](std::expected<void, std::string> r) {
    return notify ? noticed(context, std::move(r)) : r;
  };
  VELK_TRY(auto path, note(resolve_allowed_path(params.path, grants, true)));
  VELK_TRY_VOID(ensure_fs_reachable(path));
  VELK_TRY_VOID(note_void(check_real_location_of(path, grants, true)));
  const fs::path& root = grants.front().path;
  if (is_workspace_metadata(path, root)) return std::unexpected(metadata_text(path));
  // A path with no file name, or the root, can only mean a folder, so it is refused with the
  // matching system error.
  if (!path.has_filename() || path == path.root_path())
    return std::unexpected(fmt::format("Failed to write {}: {}", shown(path), os_error(EISDIR)));
  fs::path real = real_location_of(path);
  return WriteTarget{std::move(path), std::move(real)};
}

// Approval is tied to one exact location. If a link changed after the user answered, the real path
// no longer equals the approved one and a write into a repository's files is refused.
std::expected<Json, std::string> write_approved(const ToolExecutionContext& context,
                                                const FsWriteParams& params,
                                                const std::optional<fs::path>& approved) {
  VELK_TRY(auto grants, filesystem_grants(context));
  VELK_TRY(auto target, resolve_write_target(context, params, grants, true));
  const fs::path& path = target.path;
  const fs::path& root = grants.front().path;
  auto approved_for = [&](const fs::path& real) {
    return !changes_git_repository(real) || (approved && normalize_path(real) == *approved);
  };
  // Tested before the parent is opened, because opening it may create folders.
  if (!approved_for(target.real)) return std::unexpected(git_approval_text(path));
  VELK_TRY(auto dir, open_parent_for_write(path, grants, params.create_parents, context));
  // The same tests on where the opened directory really is.
  std::error_code ec;
  fs::path real_file = fd_location(dir.get()) / path.filename();
  // The location of the descriptor has its links followed, so the root is resolved too; otherwise
  // a workspace reached through a link would not compare equal.
  if (is_workspace_metadata(real_file, fs::weakly_canonical(root, ec)))
    return std::unexpected(metadata_text(path));
  if (!approved_for(real_file)) return std::unexpected(git_approval_text(path));
  auto written =
      files::write_atomic_at_keeping_mode(dir.get(), path.filename().string(), params.content);
  if (!written) {
    // The system's text for ELOOP speaks of too many links, which would mislead here, so it is
    // replaced by the actual rule. Only the start is compared, since the message may go on after
    // it.
    std::string why = written.error().message;
    if (why.starts_with(os_error(ELOOP)))
      why = "the path is a symbolic link, which tools never write through";
    return std::unexpected(fmt::format("Failed to write {}: {}", shown(path), why));
  }
  Json out = Json::object();
  out["bytesWritten"] = params.content.size();
  out["path"] = shown(path);
  return out;
}

}  // namespace

// Has no way to ask the user, so a write to a git repository's own files is refused with the text
// that says approval is needed.
std::expected<Json, std::string> fs_write(const ToolExecutionContext& context,
                                          const FsWriteParams& params) {
  return write_approved(context, params, std::nullopt);
}

// Returns the normalized real path to ask about. An empty result means that no approval is needed
// or that the target could not be resolved; in the second case write_approved meets the failure
// again and reports it.
std::optional<fs::path> git_write_needing_approval(const ToolExecutionContext& context,
                                                   const FsWriteParams& params) {
  auto grants = filesystem_grants(context);
  if (!grants) return std::nullopt;
  auto target = resolve_write_target(context, params, *grants, false);
  if (!target || !changes_git_repository(target->real)) return std::nullopt;
  return normalize_path(target->real);
}

namespace {
template <class F>
boost::asio::awaitable<std::expected<Json, std::string>> on_blocking(F f) {
  auto r = co_await rt::blocking(std::move(f));
  co_return r;
}
}  // namespace

namespace {

// A path in a credential location that only a grant above it covers: the
// user is asked for a grant of that path itself before the tool goes on.
std::expected<std::optional<fs::path>, std::string> credential_grant_to_ask(
    const ToolExecutionContext& context, const std::string& requested, bool write) {
  VELK_TRY(auto grants, filesystem_grants(context));
  return credential_grant_needed(requested, grants, write);
}

// Asks the user for the grant of `needed`, as credential_grant_to_ask found.
boost::asio::awaitable<std::expected<void, std::string>> ask_credential_grant(
    const AssistantDeps& deps, const ToolExecutionContext& context, const fs::path& needed,
    bool write, std::string_view tool) {
  const auto access = write ? FilesystemPathAccess::ReadWrite : FilesystemPathAccess::ReadOnly;
  std::string path = agent_path_string(needed);
  std::string reason = fmt::format(
      "{} asks for {}, which holds credentials; a grant of a folder above it does "
      "not cover it.",
      tool, path);
  VELK_CO_TRY_VOID(
      co_await ask_path_grant(deps, context, std::move(path), access, std::move(reason)));
  co_return std::expected<void, std::string>{};
}

// A read tool: the credential check and the tool in one job on the blocking
// pool (one hop, not two); only when a grant must be asked for does the tool
// run in a second job, after the answer.
template <class F>
boost::asio::awaitable<std::expected<Json, std::string>> read_after_credential_check(
    const AssistantDeps& deps, const ToolExecutionContext& context, std::string requested,
    std::string_view tool, F read) {
  using Checked = std::expected<std::optional<fs::path>, std::string>;
  // The read result is empty exactly when needed holds a path, that is, when the user must be
  // asked first. The code after the first job relies on this when it dereferences needed.
  struct Outcome {
    Checked needed;
    std::optional<std::expected<Json, std::string>> read;
  };
  // The references point to the coroutine's own parameters, which stay alive while it waits for
  // the job. The context belongs to the caller and must live until the coroutine ends.
  auto job = [&context, &requested, &read]() -> Outcome {
    auto needed = credential_grant_to_ask(context, requested, false);
    // A failed check leaves the failure to the tool, which meets it too.
    if (needed && *needed) return {std::move(needed), std::nullopt};
    return {std::move(needed), read()};
  };
  Outcome first = co_await rt::blocking(std::move(job));
  if (first.read) co_return std::move(*first.read);
  // A denied grant ends the call here with its error, and the tool never runs. Otherwise the read
  // function is still unused and can be moved into the second job.
  VELK_CO_TRY_VOID(co_await ask_credential_grant(deps, context, **first.needed, false, tool));
  co_return co_await on_blocking(std::move(read));
}

boost::asio::awaitable<std::expected<void, std::string>> grant_credential_path(
    const AssistantDeps& deps, const ToolExecutionContext& context, std::string requested,
    bool write, std::string_view tool) {
  auto find = [&context, requested, write] {
    return credential_grant_to_ask(context, requested, write);
  };
  auto needed = co_await rt::blocking(std::move(find));
  // A failed check counts as nothing to ask: the write that follows runs into the same failure and
  // reports it.
  if (!needed || !*needed) co_return std::expected<void, std::string>{};
  co_return co_await ask_credential_grant(deps, context, **needed, write, tool);
}

// A write into a git repository's own files waits for the user's approval
// in the shell's approval registry, as a command outside the policy does.
// The request names no agent, so that an always-decision is not saved as a
// shell prefix: each such write is asked for.
boost::asio::awaitable<std::expected<void, std::string>> approve_git_write(
    const AssistantDeps& deps, const ToolExecutionContext& context, const fs::path& real,
    std::string_view tool) {
  auto approvals = shell_approvals();
  if (!approvals)
    co_return std::unexpected(
        std::string("This write needs the user's approval, but approval requests are not available "
                    "in this build."));
  std::string command = fmt::format("{} {}", tool, agent_path_string(real));
  // The whole line, tool name and path, is passed as one opaque segment, so a single decision
  // covers it.
  PermissionRequest request{new_uuid(),   context.workspace_id,
                            std::nullopt, std::nullopt,
                            command,      {SegmentApproval{command, "", SegmentKind::Opaque}}};
  VELK_CO_TRY(auto decided, co_await approvals->decide(deps.app, context, std::move(request)));
  // An empty answer counts as a denial. An always-decision is accepted like a single one and lets
  // only this write through.
  const bool allowed =
      !decided.empty() && (std::holds_alternative<segment_decision::AllowOnce>(decided.front()) ||
                           std::holds_alternative<segment_decision::AllowAlways>(decided.front()));
  if (!allowed) {
    std::string denied = fmt::format("User denied the write to {}", agent_path_string(real));
    context.add_notice(RunNoticeKind::PathDenied, denied);
    co_return std::unexpected(std::move(denied));
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace

// The path is copied out first because params is moved into the job, while the credential check
// still needs the path.
boost::asio::awaitable<std::expected<Json, std::string>> execute_fs_list(
    const AssistantDeps& deps, const ToolExecutionContext& context, std::string_view tool,
    FsListParams params) {
  std::string requested = params.path;
  auto job = [&context, p = std::move(params)] { return fs_list(context, p); };
  co_return co_await read_after_credential_check(deps, context, std::move(requested), tool,
                                                 std::move(job));
}

// Has no credential question, unlike the other tools: a glob names no single path to ask about,
// and the walk leaves out credential locations that a grant covers only from above.
boost::asio::awaitable<std::expected<Json, std::string>> execute_fs_glob(
    const ToolExecutionContext& context, FsGlobParams params) {
  auto job = [&context, p = std::move(params)] { return fs_glob(context, p); };
  co_return co_await on_blocking(std::move(job));
}

boost::asio::awaitable<std::expected<Json, std::string>> execute_fs_read(
    const AssistantDeps& deps, const ToolExecutionContext& context, std::string_view tool,
    FsReadParams params) {
  std::string requested = params.path;
  auto job = [&context, p = std::move(params)] { return fs_read(context, p); };
  co_return co_await read_after_credential_check(deps, context, std::move(requested), tool,
                                                 std::move(job));
}

boost::asio::awaitable<std::expected<Json, std::string>> execute_fs_write(
    const AssistantDeps& deps, const ToolExecutionContext& context, std::string_view tool,
    FsWriteParams params) {
  // The credential grant comes first because the git test resolves the path against the grants.
  // Without the grant that test could fail, return nothing and skip the approval question.
  VELK_CO_TRY_VOID(co_await grant_credential_path(deps, context, params.path, true, tool));
  // Borrows params, so it has to finish before params is moved into the write job below.
  auto gate = [&context, &params] { return git_write_needing_approval(context, params); };
  std::optional<fs::path> approved = co_await rt::blocking(std::move(gate));
  if (approved) VELK_CO_TRY_VOID(co_await approve_git_write(deps, context, *approved, tool));
  // Runs even when nothing was approved; write_approved then does its own git test and refuses if
  // the target has become part of a repository since.
  auto job = [&context, p = std::move(params), approved] {
    return write_approved(context, p, approved);
  };
  co_return co_await on_blocking(std::move(job));
}

}  // namespace velk::assistant::tools::local
