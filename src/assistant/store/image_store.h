// Image attachments, kept as files under the workspace's `.velk/images` and
// named by a fresh UUID; a message's image part refers to its file by the
// store-relative path ".velk/images/<uuid>.<ext>". The store never follows a
// path out of that directory: not a `..`, not a symbolic link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velk::assistant::store::image_store {

// Ten million bytes, not ten mebibytes.
inline constexpr std::size_t kMaxImageBytes = 10'000'000;

struct StoredImage {
  std::string id;          // the UUID of the file name
  std::string path;        // store-relative, forward slashes
  std::string media_type;  // as recorded: image/png, image/jpeg, image/gif or image/webp
  std::optional<std::string> filename;  // the user's source file, as the caller gave it

  bool operator==(const StoredImage&) const = default;
};

// Writes the bytes as a new file of the store (created with its
// directory). The media type is matched trimmed and lower-cased; errors:
// "Image data is empty", "Image is too large ({} bytes, max {})",
// "Unsupported image type: {}" (the type as given), "Failed to create image
// store {}: {}", "Failed to write {}: {}". Nothing is written before the
// checks pass.
std::expected<StoredImage, std::string> store_image(const std::filesystem::path& workspace_root,
                                                    std::span<const std::uint8_t> bytes,
                                                    std::string_view media_type,
                                                    std::optional<std::string> filename);

// True only for ".velk/images/<uuid>.<png|jpg|jpeg|gif|webp>": relative,
// plain components, one file name, a lower-case extension. Touches no file.
bool is_store_relative_path(std::string_view path);

// The resolved file of a store-relative path, or nothing: when the path
// fails the test above, the store or the file does not exist, or the file
// resolves outside the store (a symbolic link leading elsewhere). The store
// itself must be the workspace's own `.velk/images`, not a link to another
// directory.
std::optional<std::filesystem::path> resolve_store_path(const std::filesystem::path& workspace_root,
                                                        std::string_view path);

}  // namespace velk::assistant::store::image_store
