/*
 * Looks up embedded files by request path and unpacks them on demand. Entries are views into the
 * compiled-in table; decompress returns a fresh string each time.
 */
#include "shell/base/assets.h"

#include <brotli/decode.h>

#include <algorithm>

namespace velk::shell {

const AssetEntry* AssetTable::find(std::string_view path) const {
  if (path.empty() || path == "/") path = "/index.html";
  // Binary search, which relies on the table being sorted by key in byte order.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), path,
                             [](const AssetEntry& e, std::string_view p) { return e.key < p; });
  if (it == entries_.end() || it->key != path) return nullptr;
  return &*it;
}

const AssetEntry* AssetTable::find_page(std::string_view path) const {
  if (const AssetEntry* entry = find(path)) return entry;
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is the segment.
  // "/chat/12" gets the document; a missing "/a/x.js" gets null.
  const std::string_view last = path.substr(path.rfind('/') + 1);
  if (last.find('.') != std::string_view::npos) return nullptr;
  return find("/index.html");
}

std::expected<std::string, std::string> AssetTable::decompress(const AssetEntry& entry) {
  std::string out(entry.original_size, '\0');
  // Goes in as the buffer's capacity and comes back as the bytes written, so a stream that unpacks
  // short is caught too.
  size_t size = out.size();
  auto result = BrotliDecoderDecompress(entry.size, reinterpret_cast<const uint8_t*>(entry.data),
                                        &size, reinterpret_cast<uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != entry.original_size) {
    return std::unexpected("The embedded asset " + std::string(entry.key) + " is corrupt.");
  }
  return out;
}

}  // namespace velk::shell
