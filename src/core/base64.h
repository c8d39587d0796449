// Bytes as text for data that travels in JSON (images sent to a model).
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace velk {

// Standard base64 with padding.
std::string base64_encode(std::string_view bytes);

// The strict inverse of base64_encode: only the canonical text of some
// bytes is taken (the standard alphabet, "=" padding exactly as the
// encoder writes it, zero bits after the last byte; no white space). The
// error describes the fault: "Invalid symbol 10, offset 4.", "Invalid
// input length.", "Invalid padding.", "Invalid last symbol 67, offset 3.".
std::expected<std::string, std::string> base64_decode(std::string_view text);

}  // namespace velk
