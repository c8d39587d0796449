/*
 * Keeps a workspace's images as files under its own store directory and turns a recorded relative
 * path back into a file. Storing checks size and type, makes the directory, confirms where it
 * really lies and writes under a fresh id. Looking up first judges the path as text, then resolves
 * it on disk. Both directions share the prefix and the directory check, so a change to how files
 * are named must also be made in the path test.
 */
#include "assistant/store/image_store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include "core/fd.h"
#include "core/files.h"
#include "core/ids.h"

namespace velk::assistant::store::image_store {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = ".velk/images/";

struct ImageType {
  std::string_view given, recorded, extension;
};

// `given` must be lower case, since find_type lowers its input before comparing. "image/jpg" is an
// accepted alias that is recorded as "image/jpeg".
constexpr std::array<ImageType, 5> kTypes = {{
    {"image/png", "image/png", "png"},
    {"image/jpeg", "image/jpeg", "jpg"},
    {"image/jpg", "image/jpeg", "jpg"},
    {"image/gif", "image/gif", "gif"},
    {"image/webp", "image/webp", "webp"},
}};

// Ignores surrounding whitespace and ASCII case: " IMAGE/JPG\n" finds the third entry. The rest
// must match whole, so a type with parameters after it gives null. The pointer refers to the
// static table and stays valid.
const ImageType* find_type(std::string_view media_type) {
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!media_type.empty() && is_space(media_type.front())) media_type.remove_prefix(1);
  while (!media_type.empty() && is_space(media_type.back())) media_type.remove_suffix(1);
  std::string lower(media_type);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const auto& t : kTypes)
    if (t.given == lower) return &t;
  return nullptr;
}

fs::path store_dir(const fs::path& root) { return root / ".velk" / "images"; }

// The store as it resolves, when it is the workspace's own directory and
// not a link to somewhere else.
std::optional<fs::path> resolved_store(const fs::path& root) {
  std::error_code ec;
  auto store = fs::canonical(store_dir(root), ec);
  if (ec) return std::nullopt;
  // The root is resolved too, so a workspace opened through a link still matches: with /w linking
  // to /data/w, both sides become /data/w/.velk/images. canonical fails on a missing path, so a
  // store not yet created gives none.
  auto own = fs::canonical(root, ec);
  if (ec || store != own / ".velk" / "images") return std::nullopt;
  return store;
}

// Compares whole components, so /a/images2/x is not inside /a/images, as a string prefix test
// would claim. The directory itself does not count: something must remain after its last
// component.
bool inside(const fs::path& file, const fs::path& dir) {
  auto f = file.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++f)
    if (f == file.end() || *f != *d) return false;
  return f != file.end();
}

}  // namespace

std::expected<StoredImage, std::string> store_image(const fs::path& workspace_root,
                                                    std::span<const std::uint8_t> bytes,
                                                    std::string_view media_type,
                                                    std::optional<std::string> filename) {
  if (bytes.empty()) return std::unexpected(std::string("Image data is empty"));
  if (bytes.size() > kMaxImageBytes)
    return std::unexpected(
        fmt::format("Image is too large ({} bytes, max {})", bytes.size(), kMaxImageBytes));
  const ImageType* type = find_type(media_type);
  if (!type) return std::unexpected(fmt::format("Unsupported image type: {}", media_type));

  const fs::path dir = store_dir(workspace_root);
  std::error_code ec;
  // Must come before resolved_store, which finds nothing while the directory is missing.
  fs::create_directories(dir, ec);
  if (ec)
    return std::unexpected(
        fmt::format("Failed to create image store {}: {}", dir.string(), ec.message()));
  // Written only into the workspace's own store: a `.velk` or `images`
  // that is a link would carry the file out of the workspace.
  if (!resolved_store(workspace_root)) {
    return std::unexpected(fmt::format("Failed to create image store {}: {}", dir.string(),
                                       "it is a link to a directory outside the workspace"));
  }

  // The file is named by the new id alone; the caller's filename is only kept in the record and
  // never becomes part of the path.
  StoredImage image{new_uuid(), {}, std::string(type->recorded), std::move(filename)};
  image.path = fmt::format("{}{}.{}", kPrefix, image.id, type->extension);
  const fs::path file = workspace_root / image.path;
  // No link is followed at the new name.
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd)
    return std::unexpected(
        fmt::format("Failed to write {}: {}", file.string(), files::os_error(errno)));
  std::size_t done = 0;
  // write may take fewer bytes than asked: if 4 of 10 go out, the next call starts at offset 4
  // with 6 left. An interrupted call is repeated from the same offset.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(
          fmt::format("Failed to write {}: {}", file.string(), files::os_error(errno)));
    }
    done += static_cast<std::size_t>(n);
  }
  // Closing can still report a write error, so the image is returned only after it succeeds.
  if (fd.close_checked() != 0)
    return std::unexpected(
        fmt::format("Failed to write {}: {}", file.string(), files::os_error(errno)));
  return image;
}

// Looks at the text only, not the disk: the prefix, one file name without further slashes, a known
// lower-case extension and a UUID before the last dot. "jpeg" passes here although store_image
// writes "jpg".
bool is_store_relative_path(std::string_view path) {
  if (!path.starts_with(kPrefix)) return false;  // also refuses absolute paths
  const std::string_view name = path.substr(kPrefix.size());
  if (name.empty() || name.find('/') != std::string_view::npos) return false;
  if (name == "." || name == "..") return false;
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view ext = name.substr(dot + 1);
  if (ext != "png" && ext != "jpg" && ext != "jpeg" && ext != "gif" && ext != "webp") return false;
  return parse_uuid(name.substr(0, dot)).has_value();
}

std::optional<fs::path> resolve_store_path(const fs::path& workspace_root, std::string_view path) {
  if (!is_store_relative_path(path)) return std::nullopt;
  auto store = resolved_store(workspace_root);
  if (!store) return std::nullopt;
  std::error_code ec;
  // Resolving follows links, so the check below sees the real target: a link in the store to a
  // file elsewhere is refused, as is a file that does not exist.
  auto file = fs::canonical(workspace_root / path, ec);
  if (ec || !inside(file, *store)) return std::nullopt;
  return file;
}

}  // namespace velk::assistant::store::image_store
