// UTF-8 as the rest of the system judges it: well-formed sequences only (no
// overlong forms, no surrogates, nothing past U+10FFFF).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velk::utf8 {

struct Decoded {
  char32_t cp;
  std::size_t len;
};

// The one well-formed sequence at the front of `s`; none when it is not.
std::optional<Decoded> decode(std::string_view s);

bool is_valid(std::string_view bytes);

// Empty when `bytes` is well-formed, else where it first is not, as a
// decoder says it ("invalid utf-8 sequence of 1 bytes from index 3",
// "incomplete utf-8 byte sequence from index 5"). Plain ASCII is passed
// over many bytes at a time: this checks whole answer streams.
std::optional<std::string> first_error(std::string_view bytes);

// `bytes` with every ill-formed sequence replaced by U+FFFD.
std::string lossy(std::string_view bytes);

// Where a cut of `text` may fall without splitting a character: the largest
// boundary not beyond `pos` (the size when `pos` is past it), and the
// smallest not before `pos`. A boundary is any byte that is not a
// continuation byte, so ill-formed text is cut like well-formed text.
std::size_t floor_boundary(std::string_view text, std::size_t pos);
std::size_t ceil_boundary(std::string_view text, std::size_t pos);

// How many characters `text` holds: the bytes that are not continuation
// bytes.
std::size_t char_count(std::string_view text);

// `text` with A-Z lowered; every other byte as it is.
std::string ascii_lower(std::string_view text);

}  // namespace velk::utf8
