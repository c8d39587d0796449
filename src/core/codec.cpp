/*
 * Builds the errors that decoding returns. Each helper words one kind of mismatch and hands it to
 * fail, which attaches the decoder's current path so that the place can be found in the source
 * text later.
 */
#include "core/codec.h"

#include <fmt/format.h>

namespace velk::json {

Error Decoder::fail(std::string message, Anchor anchor) const {
  Error e;
  e.message = std::move(message);
  // Inside a tagged union the path is cut at the depth saved on entry: with path a, 2, b and a
  // saved depth of 2, the error names a, 2. The requested anchor then gives way to End.
  const std::size_t depth = buffer_at_ ? *buffer_at_ : path.size();
  e.anchor = buffer_at_ ? Anchor::End : anchor;
  e.path.reserve(depth);
  for (std::size_t i = 0; i < depth; ++i) {
    // Keys are copied because the path holds views into the decoded value, which from_text clears
    // before it locates the error.
    if (const auto* key = std::get_if<std::string_view>(&path[i]))
      e.path.emplace_back(std::string(*key));
    else
      e.path.emplace_back(std::get<std::size_t>(path[i]));
  }
  return e;
}

Error Decoder::invalid_type(const Json& found, std::string_view expected) const {
  // A container is reported where it begins, a scalar where it ends.
  Anchor a = (found.is_array() || found.is_object()) ? Anchor::Start : Anchor::End;
  return fail(fmt::format("invalid type: {}, expected {}", describe(found), expected), a);
}

Error Decoder::invalid_value(const Json& found, std::string_view expected) const {
  return fail(fmt::format("invalid value: {}, expected {}", describe(found), expected));
}

Error Decoder::invalid_length(std::size_t len, std::string_view expected) const {
  return fail(fmt::format("invalid length {}, expected {}", len, expected));
}

Error Decoder::missing_field(std::string_view key) const {
  return fail(fmt::format("missing field `{}`", key));
}

Error Decoder::unknown_variant(std::string_view word,
                               std::span<const std::string_view> expected) const {
  return fail(fmt::format("unknown variant `{}`, {}", word, one_of(expected)));
}

std::string one_of(std::span<const std::string_view> words) {
  switch (words.size()) {
    case 0:
      return "there are no variants";
    case 1:
      return fmt::format("expected `{}`", words[0]);
    case 2:
      return fmt::format("expected `{}` or `{}`", words[0], words[1]);
    // Three or more words are joined by commas alone, with no "or" before the last.
    default: {
      std::string out = "expected one of ";
      for (std::size_t i = 0; i < words.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("`{}`", words[i]);
      }
      return out;
    }
  }
}

std::string fmt_expecting(std::string_view expecting, std::size_t n) {
  return fmt::format("{} with {} element{}", expecting, n, n == 1 ? "" : "s");
}

}  // namespace velk::json
