/*
 * Serves the workspace's file browser and stores images for messages. Most commands parse a
 * request, swap in the raw bytes of a path that is not UTF-8, and give a small function to
 * in_workspace, which prepares the root and runs it on the blocking pool. Reads resolve the path
 * against the root, open it inside the root, and then check and read through that one descriptor,
 * so the file checked is the file read. The low-level helpers report errno values, which their
 * callers turn into messages naming the file. Copying and the two image commands run their own
 * blocking jobs.
 */
#include "commands/workspace_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "app/app_state.h"
#include "assistant/records/message.h"
#include "assistant/store/image_store.h"
#include "config/text.h"
#include "core/base64.h"
#include "core/fd.h"
#include "core/file_names.h"
#include "core/files.h"
#include "core/lexical_path.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/try.h"
#include "core/utf8.h"
#include "workspaces/files.h"
#include "workspaces/workspace.h"

namespace velk::commands {

namespace {

namespace fs = std::filesystem;
using files::os_error;
namespace image_store = assistant::store::image_store;

constexpr std::string_view kWorkspaceFilesTarget = "velk_lib::commands::workspace_files";

// Up to `limit` bytes of the open file (callers ask for one more than they
// keep, to tell a longer file).
std::expected<std::string, int> read_up_to(int fd, std::size_t limit) {
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    // Caps each read at what is left, so the result cannot exceed `limit`: with a limit of 65537,
    // a full first read of 65536 bytes is followed by a request for 1.
    const std::size_t want = std::min(sizeof buf, limit - out.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      // A signal interrupted the read before any data arrived; it is tried again and not reported
      // as a failure.
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    // End of file, so a file shorter than `limit` comes back whole.
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// The regular file that the file rules resolved, opened for reading. A FIFO
// or device swapped in is opened without blocking and then refused.
std::expected<UniqueFd, std::string> open_resolved_file(const fs::path& root,
                                                        const fs::path& file) {
  auto fd = workspaces::open_inside_root(root, file, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd)
    return std::unexpected(
        fmt::format("Failed to read {}: {}", file.string(), os_error(fd.error())));
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0)
    return std::unexpected(fmt::format("Failed to read {}: {}", file.string(), os_error(errno)));
  // read_preview recognises this message by its opening words, so the two must change together.
  if (!S_ISREG(st.st_mode)) return std::unexpected(fmt::format("Not a file: {}", file.string()));
  return std::move(*fd);
}

// The root of the request's workspace, its agent directories made.
std::expected<fs::path, std::string> prepared_root(AppState& state, const std::string& id) {
  return workspaces::resolve_agent_workspace_root(state, id);
}

// The relative path of `path` below the (normalised) root, "/"-joined;
// "" for the root.
std::string relative_of(const fs::path& root, const fs::path& path) {
  // Works on the text of the paths only and follows no links. Normalising both sides makes
  // "/w/./docs/a.md" below "/w/" come out as "docs/a.md".
  fs::path rel = lexical_path::normalize(path).lexically_relative(lexical_path::normalize(root));
  // Two equal paths give "."; list_dir relies on the empty string to leave out the leading folder
  // and slash.
  if (rel == ".") return {};
  return rel.generic_string();
}

// Lists one folder, leaving out skipped artifact folders and whatever is neither a folder nor a
// regular file. An entry whose type cannot be determined fails the whole listing, while a missing
// size or child count does not.
std::expected<std::vector<workspaces::WorkspaceDirEntry>, std::string> list_dir(
    const fs::path& root, const std::string& requested) {
  VELK_TRY(auto target, workspaces::resolve_workspace_file_target(root, requested));
  struct stat st {};
  // A path that does not exist gets this same message, worded with the path as the caller sent it.
  if (::stat(target.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::unexpected(fmt::format("Not a directory: {}", requested));
  auto dir = workspaces::open_inside_root(root, target, O_RDONLY | O_DIRECTORY);
  if (!dir)
    return std::unexpected(
        fmt::format("Failed to read {}: {}", target.string(), os_error(dir.error())));
  // From here on entries are read and inspected relative to the open descriptor, so renaming the
  // folder meanwhile does not redirect the listing.
  auto listed = files::read_dir_at(dir->get());
  if (!listed)
    return std::unexpected(
        fmt::format("Failed to inspect directory entry: {}", os_error(listed.error())));

  const std::string base = relative_of(root, target);
  std::vector<workspaces::WorkspaceDirEntry> out;
  for (const auto& entry : *listed) {
    const fs::path path = target / entry.name;
    auto type = files::entry_type_at(dir->get(), entry);
    if (!type)
      return std::unexpected(
          fmt::format("Failed to inspect {}: {}", path.string(), os_error(type.error())));
    workspaces::WorkspaceDirEntry e;
    // In the root the entry "a.md" keeps its name; in "docs" it becomes "docs/a.md". These are
    // still the raw bytes from the file system.
    const std::string raw = base.empty() ? entry.name : base + "/" + entry.name;
    // The text form may have been repaired and then no longer names the file, so the bytes travel
    // beside it for later requests.
    e.path = config::lossy_utf8(raw);
    e.path_bytes = workspaces::path_bytes_of(raw);
    // An empty name tells the client that the real one is not UTF-8.
    e.name = config::is_utf8(entry.name) ? entry.name : std::string();
    if (*type == fs::file_type::directory) {
      if (workspaces::should_skip_artifact_dir(path)) continue;
      e.kind = "directory";
      // Counted through the folder opened here, not by its name again.
      auto sub = files::open_dir_at(dir->get(), entry.name);
      // The /proc path lets a function that takes a path count inside the folder already open, so
      // `sub` has to stay open during the call. A folder that cannot be opened is listed with 0
      // children.
      e.child_count =
          sub ? workspaces::count_direct_children(fmt::format("/proc/self/fd/{}", sub->get())) : 0;
    } else if (*type == fs::file_type::regular) {
      e.kind = "file";
      e.viewer = workspaces::viewer_for_path(path);
      struct stat fst {};
      // If the name has become a link since its type was read, this measures the link and not its
      // target. On failure the entry is still listed, with size and time left at their defaults.
      if (::fstatat(dir->get(), entry.name.c_str(), &fst, AT_SYMLINK_NOFOLLOW) == 0) {
        e.size = static_cast<std::uint64_t>(fst.st_size);
        e.updated_at = workspaces::file_updated_at(fst);
      }
    } else {
      continue;  // links, sockets, pipes, devices
    }
    out.push_back(std::move(e));
  }
  workspaces::sort_dir_entries(out);
  return out;
}

// Gives the beginning of a text file: a longer file is cut to kPreviewBytes, not refused as
// read_inline does.
std::expected<workspaces::WorkspaceFileContent, std::string> read_preview(
    const fs::path& root, const std::string& requested) {
  // The reason for a failed resolution is dropped, and the caller sees the path it asked for.
  auto file = workspaces::resolve_workspace_file_path(root, requested);
  if (!file) return std::unexpected(fmt::format("File not found: {}", requested));
  auto fd = open_resolved_file(root, *file);
  // Something that is not a regular file is reported like a missing one; other failures to open or
  // inspect it keep their own message.
  if (!fd)
    return std::unexpected(fd.error().starts_with("Not a file")
                               ? fmt::format("File not found: {}", requested)
                               : fd.error());
  auto bytes = read_up_to(fd->get(), kPreviewBytes + 1);
  if (!bytes)
    return std::unexpected(
        fmt::format("Failed to read {}: {}", file->string(), os_error(bytes.error())));
  // A cut inside a character drops that character's bytes too.
  if (bytes->size() > kPreviewBytes) bytes->resize(utf8::floor_boundary(*bytes, kPreviewBytes));
  // Has to follow the cut. If the limit fell after the first byte of a two-byte character, testing
  // the uncorrected cut would refuse a valid file. Text that is invalid only beyond the preview
  // goes unnoticed.
  if (!utf8::is_valid(*bytes))
    return std::unexpected(fmt::format("{} does not contain UTF-8 text", file->string()));
  return workspaces::WorkspaceFileContent{requested, workspaces::viewer_for_path(*file),
                                          std::move(*bytes)};
}

// Gives a whole file or nothing, since a cut image or document would be of no use. Base64 carries
// arbitrary bytes, so there is no UTF-8 test here.
std::expected<workspaces::WorkspaceFileBytes, std::string> read_inline(
    const fs::path& root, const std::string& requested) {
  VELK_TRY(auto file, workspaces::resolve_workspace_file_path(root, requested));
  VELK_TRY(auto fd, open_resolved_file(root, file));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return std::unexpected(fmt::format("Failed to read {}: {}", file.string(), os_error(errno)));
  // Refused by its size before anything is read.
  if (static_cast<std::uint64_t>(st.st_size) > kInlineBytes)
    return std::unexpected(
        fmt::format("{} is too large to inline ({} bytes)", file.string(), st.st_size));
  // The size seen above can be out of date, so the read has its own bound, one byte past the limit
  // to reveal a longer file.
  auto bytes = read_up_to(fd.get(), kInlineBytes + 1);
  if (!bytes)
    return std::unexpected(
        fmt::format("Failed to read {}: {}", file.string(), os_error(bytes.error())));
  if (bytes->size() > kInlineBytes)  // it grew since
    return std::unexpected(
        fmt::format("{} is too large to inline ({} bytes)", file.string(), bytes->size()));
  // The encoded text is about a third larger than the file, as every 3 bytes become 4 characters.
  return workspaces::WorkspaceFileBytes{requested, workspaces::mime_for_path(file),
                                        base64_encode(*bytes)};
}

std::vector<workspaces::WorkspaceFileEntry> search(const fs::path& root,
                                                   const std::string& requested) {
  // Trimmed and lowered once for the whole search: "  Report " looks for "report".
  const std::string query = workspaces::lower_case(config::trim_white_space(requested));
  std::vector<workspaces::WorkspaceFileEntry> out;
  // A blank query finds nothing instead of matching the whole workspace.
  if (query.empty()) return out;
  workspaces::search_artifact_files(root, root, query, out);
  // Exactly as many results as the cap also gives the warning, since at that point a complete
  // search looks the same as one that stopped.
  if (out.size() >= workspaces::kSearchResultsCap)
    log::warn(kWorkspaceFilesTarget, "workspace_search_artifacts results truncated",
              {log::kv("query", requested), log::kv("cap", workspaces::kSearchResultsCap)});
  // Orders only what was collected, so sorting has no part in which results a capped search keeps.
  workspaces::sort_workspace_entries(out);
  return out;
}

// The operating system's copy: the destination created or truncated, its
// permission bits set to the source's but for setuid and setgid, which an
// agent's file does not carry out of the workspace (as in a copy).
std::expected<void, int> copy_to(int from, const std::string& destination) {
  struct stat st {};
  if (::fstat(from, &st) != 0) return std::unexpected(errno);
  // The C call would stop at the NUL and open a different, shorter name than the one requested.
  if (files::has_nul(destination)) return std::unexpected(EINVAL);
  // Source bits 04755 become 0755; the sticky bit is kept.
  const mode_t mode = st.st_mode & 01777;
  UniqueFd to(::open(destination.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, mode));
  if (!to) return std::unexpected(errno);
  // Truncated only once it is known not to be the source itself, which
  // the truncation would empty before a byte was copied.
  struct stat dst {};
  if (::fstat(to.get(), &dst) != 0) return std::unexpected(errno);
  // Device and inode together identify a file, so this also catches a destination that is a hard
  // link or a symbolic link to the source.
  if (dst.st_dev == st.st_dev && dst.st_ino == st.st_ino) return std::unexpected(EINVAL);
  // Without this, copying a short file over a longer one would leave the old end behind it.
  if (::ftruncate(to.get(), 0) != 0) return std::unexpected(errno);
  if (auto copied = files::copy_bytes(from, to.get()); !copied) return copied;
  // The mode given to open applies only to a new file and is reduced by the umask: 0664 under
  // umask 022 would end as 0644. An existing file would keep its old bits.
  if (::fchmod(to.get(), mode) != 0) return std::unexpected(errno);
  // Some file systems report a failed write only on close, so its result decides whether the save
  // succeeded.
  if (to.close_checked() != 0) return std::unexpected(errno);
  return {};
}

// The source must resolve inside the workspace, while the destination is a path of the caller's
// own and is used as given. Failures to resolve or open the source share one message.
std::expected<std::string, std::string> download(const fs::path& root,
                                                 const WorkspaceDownloadRequest& request) {
  auto file = workspaces::resolve_workspace_file_path(root, request.path);
  if (!file) return std::unexpected(fmt::format("File not found: {}", request.path));
  auto fd = open_resolved_file(root, *file);
  if (!fd) return std::unexpected(fmt::format("File not found: {}", request.path));
  if (auto copied = copy_to(fd->get(), request.destination); !copied)
    return std::unexpected(fmt::format("Failed to save file: {}", os_error(copied.error())));
  return config::lossy_utf8(request.destination);
}

// Wraps the image in a ContentPart, so the answer has the form an image takes inside a message.
Json image_part(image_store::StoredImage stored) {
  assistant::content_part::Image image;
  image.id = std::move(stored.id);
  image.path = std::move(stored.path);
  image.media_type = std::move(stored.media_type);
  image.filename = std::move(stored.filename);
  return json::to_value(assistant::ContentPart(std::move(image)));
}

std::expected<Json, std::string> store_image_file(const fs::path& root, std::string_view bytes,
                                                  std::string_view media_type,
                                                  std::optional<std::string> filename) {
  // The image store takes unsigned bytes. The span only views `bytes`, which must stay alive until
  // the call returns.
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  VELK_TRY(auto stored, image_store::store_image(root, std::span(data, bytes.size()), media_type,
                                                 std::move(filename)));
  return image_part(std::move(stored));
}

// A picked image file, refused by its size before it is read whole.
std::expected<std::string, std::string> read_picked(const fs::path& path) {
  auto failed = [](int err) {
    return std::unexpected(fmt::format("Could not read image file: {}", os_error(err)));
  };
  if (files::has_nul(path.native())) return failed(EINVAL);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return failed(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failed(errno);
  // A directory can be opened for reading, so it is turned away here before its size is
  // considered.
  if (S_ISDIR(st.st_mode)) return failed(EISDIR);
  // An image of exactly the maximum size is accepted.
  if (static_cast<std::uint64_t>(st.st_size) > image_store::kMaxImageBytes)
    return std::unexpected(fmt::format("Image is too large ({} bytes, max {})", st.st_size,
                                       image_store::kMaxImageBytes));
  auto bytes = read_up_to(fd.get(), image_store::kMaxImageBytes + 1);
  if (!bytes) return failed(bytes.error());
  return std::move(*bytes);
}

// A name that is not UTF-8 comes as its bytes beside the request (the
// request records keep their shape): they replace the request's text.
std::expected<void, std::string> take_path_bytes(const Args& args, const char* key,
                                                 std::string& path) {
  // Without the key, `path` keeps the request's text. Callers do this before moving the request
  // into in_workspace, which takes it over.
  VELK_TRY(auto bytes, args.opt<std::string>(key));
  if (!bytes) return {};
  VELK_TRY(path, workspaces::requested_path(path, bytes));
  return {};
}

// `work` on the blocking pool with the request's workspace root, prepared
// as every file-browser command needs it.
template <class Request, class F>
boost::asio::awaitable<CallResult> in_workspace(AppHandle app, Request request, F work) {
  // The job owns the request and a handle to the state, so both outlive the suspended command. If
  // the root cannot be prepared, `work` is not called.
  auto job = [state = app.state, request = std::move(request), work]() -> CallResult {
    VELK_TRY(auto root, prepared_root(*state, request.workspace_id));
    return work(root, request);
  };
  co_return co_await rt::blocking(std::move(job));
}

}  // namespace

// A request without a path is passed on as the empty string, which is also how relative_of writes
// the root.
boost::asio::awaitable<CallResult> workspace_list_dir(AppHandle app, Args args) {
  VELK_CO_TRY(auto request, args.req<WorkspaceListDirRequest>("request"));
  auto read = [](const fs::path& root, const WorkspaceListDirRequest& request) -> CallResult {
    VELK_TRY(auto entries, list_dir(root, request.path.value_or("")));
    return json::to_value(entries);
  };
  co_return co_await in_workspace(app, std::move(request), read);
}

boost::asio::awaitable<CallResult> workspace_read_file(AppHandle app, Args args) {
  VELK_CO_TRY(auto request, args.req<WorkspaceReadFileRequest>("request"));
  VELK_CO_TRY_VOID(take_path_bytes(args, "pathBytes", request.path));
  auto read = [](const fs::path& root, const WorkspaceReadFileRequest& request) -> CallResult {
    VELK_TRY(auto content, read_preview(root, request.path));
    return json::to_value(content);
  };
  co_return co_await in_workspace(app, std::move(request), read);
}

// Takes the same request as workspace_read_file but answers through read_inline, so an oversized
// file is an error and not a cut text.
boost::asio::awaitable<CallResult> workspace_read_file_base64(AppHandle app, Args args) {
  VELK_CO_TRY(auto request, args.req<WorkspaceReadFileRequest>("request"));
  VELK_CO_TRY_VOID(take_path_bytes(args, "pathBytes", request.path));
  auto read = [](const fs::path& root, const WorkspaceReadFileRequest& request) -> CallResult {
    VELK_TRY(auto bytes, read_inline(root, request.path));
    return json::to_value(bytes);
  };
  co_return co_await in_workspace(app, std::move(request), read);
}

boost::asio::awaitable<CallResult> workspace_search_artifacts(AppHandle app, Args args) {
  VELK_CO_TRY(auto request, args.req<WorkspaceSearchArtifactsRequest>("request"));
  auto read = [](const fs::path& root,
                 const WorkspaceSearchArtifactsRequest& request) -> CallResult {
    // The search itself returns no error; a failure of this command comes from parsing the request
    // or preparing the root.
    return json::to_value(search(root, request.query));
  };
  co_return co_await in_workspace(app, std::move(request), read);
}

boost::asio::awaitable<CallResult> workspace_download_file(AppHandle app, Args args) {
  VELK_CO_TRY(auto request, args.req<WorkspaceDownloadRequest>("request"));
  VELK_CO_TRY_VOID(take_path_bytes(args, "pathBytes", request.path));
  auto read = [](const fs::path& root, const WorkspaceDownloadRequest& request) -> CallResult {
    VELK_TRY(auto written, download(root, request));
    return Json(std::move(written));
  };
  co_return co_await in_workspace(app, std::move(request), read);
}

// Answers with the path exactly as requested, once the write has succeeded.
boost::asio::awaitable<CallResult> workspace_write_file(AppHandle app, Args args) {
  VELK_CO_TRY(auto request, args.req<WorkspaceWriteFileRequest>("request"));
  auto write = [](const fs::path& root, const WorkspaceWriteFileRequest& request) -> CallResult {
    VELK_TRY_VOID(workspaces::write_workspace_file(root, request.path, request.content));
    return Json(request.path);
  };
  co_return co_await in_workspace(app, std::move(request), write);
}

boost::asio::awaitable<CallResult> workspace_delete_path(AppHandle app, Args args) {
  VELK_CO_TRY(auto request, args.req<WorkspaceDeletePathRequest>("request"));
  VELK_CO_TRY_VOID(take_path_bytes(args, "pathBytes", request.path));
  auto remove = [](const fs::path& root, const WorkspaceDeletePathRequest& request) -> CallResult {
    VELK_TRY_VOID(workspaces::delete_workspace_path(root, request.path));
    return Json(nullptr);
  };
  co_return co_await in_workspace(app, std::move(request), remove);
}

// Moves a file or folder into another folder of the same workspace and answers its new relative
// path. The final name is chosen during the move, so the client must take it from the answer.
boost::asio::awaitable<CallResult> workspace_move_path(AppHandle app, Args args) {
  VELK_CO_TRY(auto request, args.req<WorkspaceMovePathRequest>("request"));
  VELK_CO_TRY_VOID(take_path_bytes(args, "pathBytes", request.path));
  VELK_CO_TRY_VOID(take_path_bytes(args, "destDirPathBytes", request.dest_dir_path));
  auto move = [](const fs::path& root, const WorkspaceMovePathRequest& request) -> CallResult {
    VELK_TRY(auto source, workspaces::resolve_copy_source(root, request.path, true));
    VELK_TRY(auto destination,
             workspaces::resolve_artifact_destination_dir(root, request.dest_dir_path));
    // Moving "docs" into "docs/old" would put the folder below itself, so it is refused before
    // anything is touched.
    if (source.is_directory && workspaces::path_is_inside(destination, source.path))
      return std::unexpected(
          std::string("Cannot move a folder into itself or one of its subfolders."));
    std::error_code ec;
    // Follows links in the root, so the move and the relative path below use its real location.
    // The error_code form reports a failure as a value and does not throw.
    const fs::path real_root = fs::canonical(root, ec);
    if (ec)
      return std::unexpected(
          fmt::format("Failed to resolve the workspace root: {}", os_error(ec.value())));
    VELK_TRY(auto moved, workspaces::move_artifact_to_unique_destination(real_root, source.path,
                                                                         destination, source.name));
    // A name that is not UTF-8 is answered repaired; the listing gives its bytes.
    if (const std::string rel = relative_of(real_root, moved);
        !config::is_utf8(rel) && workspaces::path_is_inside(moved, real_root))
      return Json(config::lossy_utf8(rel));
    // Also reached by an unreadable name outside the root, which the branch above leaves to this
    // function and does not answer as if it were inside.
    VELK_TRY(auto relative, workspaces::workspace_relative_path(real_root, moved));
    return Json(std::move(relative));
  };
  co_return co_await in_workspace(app, std::move(request), move);
}

// Involves two workspaces, so it prepares both roots itself and does not use in_workspace. The
// copy lands in the destination's root folder.
boost::asio::awaitable<CallResult> workspace_copy_path(AppHandle app, Args args) {
  VELK_CO_TRY(auto request, args.req<WorkspaceCopyPathRequest>("request"));
  auto job = [state = app.state, request = std::move(request)]() -> CallResult {
    VELK_TRY(auto from, workspaces::resolve_agent_workspace_root(
                            *state, request.source_workspace_id,
                            "The source workspace does not expose a filesystem root"));
    VELK_TRY(auto to, workspaces::resolve_agent_workspace_root(
                          *state, request.dest_workspace_id,
                          "The destination workspace does not expose a filesystem root"));
    VELK_TRY(auto source, workspaces::resolve_copy_source(from, request.path));
    VELK_TRY(auto created, workspaces::copy_artifact_to_unique_destination(from, source, to));
    std::string name = created.filename().string();
    // The copy may have been given another name to avoid a clash, so the answer comes from the
    // created path. If that name is not UTF-8, the source's recorded name is answered instead.
    return Json(config::is_utf8(name) ? std::move(name) : source.name);
  };
  co_return co_await rt::blocking(std::move(job));
}

boost::asio::awaitable<CallResult> workspace_store_image(AppHandle app, Args args) {
  VELK_CO_TRY(auto request, args.req<WorkspaceStoreImageRequest>("request"));
  auto job = [state = app.state, request = std::move(request)]() -> CallResult {
    VELK_TRY(auto root, prepared_root(*state, request.workspace_id));
    // White space around the data, such as a trailing newline, is removed before decoding.
    VELK_TRY_FMT(auto bytes, base64_decode(config::trim_white_space(request.data_base64)),
                 "Invalid base64 image data");
    return store_image_file(root, bytes, request.media_type, request.filename);
  };
  co_return co_await rt::blocking(std::move(job));
}

// Runs in three stages: the root is prepared on the blocking pool, the dialog is awaited outside
// it, and the picked file is read and stored in a second blocking job. No pool thread is held
// while the user decides.
boost::asio::awaitable<CallResult> workspace_pick_and_store_image(AppHandle app, Args args) {
  VELK_CO_TRY(auto id, args.req<std::string>("workspaceId"));
  auto state = app.state;
  // The workspace is checked before any dialog opens.
  auto resolve = [state, id] { return prepared_root(*state, id); };
  VELK_CO_TRY(auto root, co_await rt::blocking(std::move(resolve)));
  VELK_CO_TRY(auto shell, app.require_shell());
  FileDialogOptions options;
  options.filters = {FileFilter{"Images", {"png", "jpg", "jpeg", "gif", "webp"}}};
  VELK_CO_TRY(auto picked, co_await shell->pick_open(options));
  // Closing the dialog without a choice is not an error; the answer is simply empty.
  if (picked.empty()) co_return Json();
  const fs::path path = picked.front();
  // The type comes from the file's extension and not its contents, and is settled before the file
  // is opened.
  auto media_type = workspaces::image_media_type_from_extension(path);
  if (!media_type)
    co_return std::unexpected(std::string("Unsupported image type. Use PNG, JPEG, GIF, or WebP."));
  std::optional<std::string> filename;
  // A name that cannot be written as UTF-8 is left out, and the image is stored without one.
  if (std::string name = path.filename().string(); !name.empty() && config::is_utf8(name))
    filename = std::move(name);
  // The job keeps its own copies of the path, root, type and name, so it does not depend on the
  // coroutine's locals.
  auto job = [root, path, type = *media_type, filename]() -> CallResult {
    VELK_TRY(auto bytes, read_picked(path));
    return store_image_file(root, bytes, type, filename);
  };
  co_return co_await rt::blocking(std::move(job));
}

}  // namespace velk::commands
