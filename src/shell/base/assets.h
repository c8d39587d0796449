// The UI's files, compiled into the program as brotli streams keyed by path.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace velk::shell {

struct AssetEntry {
  std::string_view key;  // the asset's path, beginning with "/"
  std::string_view mime;
  const char* data;  // one brotli stream
  std::size_t size;
  std::size_t original_size;
};

// The generated table (sorted by key) and the page bridge script.
std::span<const AssetEntry> embedded_assets();
std::string_view bridge_script();

class AssetTable {
 public:
  explicit AssetTable(std::span<const AssetEntry> entries) : entries_(entries) {}

  // The entry for a request path; "/" stands for "/index.html".
  const AssetEntry* find(std::string_view path) const;
  // As find, but a path that names no file (its last segment has no
  // extension) is one of the UI's own routes and gets the document, so that
  // a reload at a deep path shows that page again.
  const AssetEntry* find_page(std::string_view path) const;
  std::span<const AssetEntry> entries() const { return entries_; }

  static std::expected<std::string, std::string> decompress(const AssetEntry& entry);

 private:
  std::span<const AssetEntry> entries_;
};

}  // namespace velk::shell
