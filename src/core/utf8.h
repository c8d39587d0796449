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

// `bytes` with every ill-formed sequence replaced by U+FFFD.
std::string lossy(std::string_view bytes);

}  // namespace velk::utf8
