/*
 * Checks and repairs UTF-8 through core/utf8, and trims text by decoding whole characters from
 * both ends; the trimmed result is a view into the caller's bytes.
 */
#include "config/text.h"

#include "core/utf8.h"

namespace velk::config {

namespace {

using utf8::decode;

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

bool is_utf8(std::string_view bytes) { return utf8::is_valid(bytes); }

std::string lossy_utf8(std::string_view bytes) { return utf8::lossy(bytes); }

std::string path_text(const std::filesystem::path& p) { return lossy_utf8(p.native()); }

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    auto d = decode(text);
    if (!d || !is_white_space(d->cp)) break;
    text.remove_prefix(d->len);
  }
  while (!text.empty()) {
    // Step back to the start of the last sequence.
    std::size_t start = text.size() - 1;
    // For a trailing U+3000, bytes E3 80 80, this steps back two places to E3. Four bytes is the
    // longest UTF-8 sequence, so the search goes no further.
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    auto d = decode(text.substr(start));
    // The character must end exactly at the text's end, so a stray continuation byte stops the
    // trimming.
    if (!d || start + d->len != text.size() || !is_white_space(d->cp)) break;
    text.remove_suffix(d->len);
  }
  return text;
}

}  // namespace velk::config
