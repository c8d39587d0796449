/*
 * Finds the images that belong to a run's user input and prepares them for the command-line
 * agents. turn_image_parts() picks the messages and keeps their image parts; from there one path
 * reads each file and encodes it as base64, the other only resolves file paths. Both resolve
 * stored paths against the workspace root and do their file work through rt::blocking. Trouble
 * with an image is logged and that image skipped, so the turn goes on with what is left.
 */
#include "assistant/local_agent/images.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <expected>
#include <string_view>
#include <utility>
#include <variant>

#include "assistant/store/image_store.h"
#include "assistant/store/repository.h"
#include "config/text.h"
#include "core/base64.h"
#include "core/fd.h"
#include "core/files.h"
#include "core/log.h"
#include "core/runtime.h"

namespace velk::assistant::local_agent {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kImagesTarget = "velk_lib::assistant::local_agent";

// The whole stored file, refused when it is larger than the limit. The size
// is taken from the open file before reading, and the read stops past the
// limit should the file grow meanwhile. The last component is not followed
// (the store resolved it; a link swapped in since is refused), and only a
// regular file is read, so a planted FIFO cannot hold the worker.
std::expected<std::string, std::string> read_stored_image(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return std::unexpected(files::os_error(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(files::os_error(errno));
  // Checked on the open descriptor, so what is tested is the very file that is read, whatever
  // happens to the path meanwhile.
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("Not a regular file"));
  auto too_large = [](std::uint64_t size) {
    return std::unexpected(
        fmt::format("Image is too large ({} bytes, max {})", size, kMaxCliImageBytes));
  };
  if (static_cast<std::uint64_t>(st.st_size) > kMaxCliImageBytes) return too_large(st.st_size);

  std::string bytes;
  // The spare byte lets the end of the file show without growing the buffer: 1000 bytes go into
  // 1001, and the next read returns 0. It also keeps the buffer of an empty file from having no
  // length.
  bytes.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) {
      if (filled > kMaxCliImageBytes) return too_large(filled);
      // Reached only when the file has grown. A full buffer of 1001 bytes becomes 6098, capped at
      // one byte past the limit, enough to prove the file too large. The size always increases
      // here; a read of zero bytes would look like the end of the file.
      bytes.resize(std::min(bytes.size() * 2 + 4096, kMaxCliImageBytes + 1));
    }
    const ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      // A signal interrupted the read before it got any data, so it is simply tried again.
      if (errno == EINTR) continue;
      return std::unexpected(files::os_error(errno));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled > kMaxCliImageBytes) return too_large(filled);
  // Cuts off the unused tail, which would otherwise be encoded as part of the image.
  bytes.resize(filled);
  return bytes;
}

// One image part as Claude Code gets it, or none after its warning.
std::optional<ClaudeImage> read_part(const fs::path& root, const content_part::Image& image) {
  auto resolved = store::image_store::resolve_store_path(root, image.path);
  if (!resolved) {
    log::warn(kImagesTarget, "CLI image: non-store/escaping path rejected; skipping",
              {log::kv("path", image.path)});
    return std::nullopt;
  }
  auto bytes = read_stored_image(*resolved);
  if (!bytes) {
    log::warn(kImagesTarget, "CLI image: read failed; skipping",
              {log::kv("error", bytes.error()), log::kv("path", config::path_text(*resolved))});
    return std::nullopt;
  }
  // The media type is the one stored with the part; the bytes are not examined.
  return ClaudeImage{image.media_type, base64_encode(*bytes)};
}

}  // namespace

// Keeps the order of messages and of parts within them, duplicates included. The result holds
// image parts only, which resolve_codex_image_paths() relies on.
std::vector<ContentPart> image_parts_from_contents(
    const std::vector<std::vector<ContentPart>>& contents) {
  std::vector<ContentPart> images;
  for (const auto& parts : contents)
    for (const auto& part : parts)
      if (std::holds_alternative<content_part::Image>(part)) images.push_back(part);
  return images;
}

boost::asio::awaitable<std::vector<ContentPart>> turn_image_parts(engine::AssistantDeps deps,
                                                                  AssistantSession session,
                                                                  std::string run_id) {
  std::vector<std::vector<ContentPart>> candidates;
  auto queued = co_await store::list_delivered_queued_messages_for_run(deps.db, session.id,
                                                                       std::move(run_id));
  if (!queued) {
    log::warn(kImagesTarget, "CLI image: queued-message read failed; sending text only",
              {log::kv("error", queued.error())});
  } else {
    for (auto& entry : *queued) candidates.push_back(std::move(entry.message.content));
  }
  // Asks whether there were queued messages, not whether they had images: two queued texts yield
  // no images and do not bring back those of an older message. A failed read of the queue does
  // lead here.
  if (candidates.empty()) {
    auto messages = co_await store::list_messages(deps.db, session.id);
    if (!messages) {
      log::warn(kImagesTarget, "CLI image: message read failed; sending text only",
                {log::kv("error", messages.error())});
      co_return std::vector<ContentPart>{};
    }
    // Only the newest user message counts. If it has no image the search still stops, so images of
    // earlier turns are not sent again.
    for (auto it = messages->rbegin(); it != messages->rend(); ++it)
      if (it->role == MessageRole::User) {
        candidates.push_back(std::move(it->content));
        break;
      }
  }
  co_return image_parts_from_contents(candidates);
}

boost::asio::awaitable<std::vector<ClaudeImage>> resolve_cli_user_images(
    engine::AssistantDeps deps, AssistantSession session, std::string run_id,
    std::optional<fs::path> workspace_root) {
  auto parts = co_await turn_image_parts(std::move(deps), std::move(session), std::move(run_id));
  // Comes before the root check, so the warning about a missing root appears only when there are
  // images to lose.
  if (parts.empty()) co_return std::vector<ClaudeImage>{};
  if (!workspace_root) {
    log::warn(kImagesTarget, "CLI image: no workspace root for session; sending text only");
    co_return std::vector<ClaudeImage>{};
  }
  co_return co_await resolve_cli_image_parts(std::move(*workspace_root), std::move(parts));
}

boost::asio::awaitable<std::vector<ClaudeImage>> resolve_cli_image_parts(
    fs::path workspace_root, std::vector<ContentPart> parts) {
  std::vector<ClaudeImage> images;
  for (const auto& part : parts) {
    const auto* image = std::get_if<content_part::Image>(&part);
    // Other kinds of part are passed over, so a caller may hand in a mixed list.
    if (!image) continue;
    // Borrows the root and the part from this coroutine's frame, so it is awaited before anything
    // moves on. Images are read one at a time and keep their order.
    auto job = [&workspace_root, image] { return read_part(workspace_root, *image); };
    auto read = co_await rt::blocking(std::move(job));
    if (read) images.push_back(std::move(*read));
  }
  co_return images;
}

boost::asio::awaitable<std::vector<fs::path>> resolve_codex_image_paths(
    engine::AssistantDeps deps, AssistantSession session, std::string run_id,
    std::optional<fs::path> workspace_root) {
  auto parts = co_await turn_image_parts(std::move(deps), std::move(session), std::move(run_id));
  if (parts.empty()) co_return std::vector<fs::path>{};
  if (!workspace_root) {
    log::warn(kImagesTarget, "Codex image: no workspace root for session; sending text only");
    co_return std::vector<fs::path>{};
  }
  // Owns the root and the parts, and resolves all paths in a single blocking job. The files are
  // not opened here.
  auto job = [root = std::move(*workspace_root), parts = std::move(parts)] {
    std::vector<fs::path> paths;
    for (const auto& part : parts) {
      // std::get throws on another kind of part; turn_image_parts() returns nothing but images, so
      // no check is needed.
      const auto& image = std::get<content_part::Image>(part);
      auto resolved = store::image_store::resolve_store_path(root, image.path);
      if (!resolved) {
        log::warn(kImagesTarget, "Codex image: non-store/escaping/missing path rejected; skipping",
                  {log::kv("path", image.path)});
        continue;
      }
      paths.push_back(std::move(*resolved));
    }
    return paths;
  };
  co_return co_await rt::blocking(std::move(job));
}

}  // namespace velk::assistant::local_agent
