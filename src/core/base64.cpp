/*
 * Converts bytes to padded base64 text and back. The encoder packs three bytes into a 24-bit
 * number and writes it as four 6-bit symbols; the decoder maps symbols back through a reverse
 * table and rebuilds the bytes. Each direction spells out the alphabet itself, so the two copies
 * must stay identical.
 */
#include "core/base64.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace velk {

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 symbols.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // Going through uint8_t keeps a byte of 0x80 or more from sign-extending over its neighbours
    // where char is signed.
    const auto n = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                   (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) | std::uint8_t(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (const auto rest = bytes.size() - i; rest > 0) {
    // The absent bytes count as zero bits: the single byte 0x4D gives 0x4D0000, symbols 19 and 16,
    // hence "TQ==".
    auto n = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    if (rest == 2) n |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

namespace {

constexpr std::array<std::int8_t, 256> kValues = [] {
  std::array<std::int8_t, 256> v{};
  // Zero is the value of 'A', so a byte outside the alphabet needs a negative mark.
  v.fill(-1);
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    v[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return v;
}();

}  // namespace

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  const auto symbol = [&](std::size_t i) {
    return fmt::format("Invalid symbol {}, offset {}.",
                       static_cast<unsigned>(static_cast<unsigned char>(text[i])), i);
  };
  // Padding may only close the last quantum; a symbol after it is misplaced.
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  // At most two '=' are stripped, so in "A===" one stays in the body and is reported as bad
  // padding.
  const std::size_t body = text.size() - pad;
  for (std::size_t i = 0; i < body; ++i)
    if (kValues[static_cast<unsigned char>(text[i])] < 0)
      return std::unexpected(text[i] == '=' ? std::string("Invalid padding.") : symbol(i));
  // Tested after the symbols, so a stray character is named even when the length is wrong too.
  if (text.size() % 4 != 0) return std::unexpected(std::string("Invalid input length."));
  std::string out;
  out.reserve(body / 4 * 3 + 2);
  std::uint32_t n = 0;
  for (std::size_t i = 0; i < body; ++i) {
    n = (n << 6) | static_cast<std::uint32_t>(kValues[static_cast<unsigned char>(text[i])]);
    if (i % 4 == 3) {
      out += static_cast<char>((n >> 16) & 0xFF);
      out += static_cast<char>((n >> 8) & 0xFF);
      out += static_cast<char>(n & 0xFF);
      n = 0;
    }
  }
  // What the last quantum holds beside its padding: 2 symbols (one byte)
  // or 3 (two bytes); the bits past those bytes must be zero.
  const std::size_t rest = body % 4;
  if (rest == 1) return std::unexpected(std::string("Invalid input length."));
  if (rest == 2) {
    // Two symbols carry 12 bits, 8 of them data. "TR==" leaves n = 0x4D1, whose low four bits are
    // 1, so it is refused: 0x4D is written "TQ==".
    if (n & 0xF)
      return std::unexpected(
          fmt::format("Invalid last symbol {}, offset {}.",
                      static_cast<unsigned>(static_cast<unsigned char>(text[body - 1])), body - 1));
    out += static_cast<char>((n >> 4) & 0xFF);
  } else if (rest == 3) {
    // Three symbols carry 18 bits, 16 of them data, which leaves two that must be zero.
    if (n & 0x3)
      return std::unexpected(
          fmt::format("Invalid last symbol {}, offset {}.",
                      static_cast<unsigned>(static_cast<unsigned char>(text[body - 1])), body - 1));
    out += static_cast<char>((n >> 10) & 0xFF);
    out += static_cast<char>((n >> 2) & 0xFF);
  }
  return out;
}

}  // namespace velk
