/*
 * Turns minisign text into raw keys and signatures and checks packages against them with
 * libsodium. Text is cut into lines, unwrapped from an outer base64 layer when it has one, and its
 * base64 lines are split at fixed byte offsets. Both verifying calls take the same path: parse the
 * signature for the given key, settle which bytes were signed, then check the package signature
 * and the comment signature. Only when both hold is the trusted comment returned; failures come
 * back as text.
 */
#include "updates/minisign.h"

#include <fmt/format.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "core/base64.h"
#include "core/try.h"

namespace velk::app_updates::minisign {

namespace {

constexpr std::string_view kMinisignUntrusted = "untrusted comment:";
constexpr std::string_view kMinisignTrusted = "trusted comment: ";

// sodium_init runs once, on the first call, and its outcome is kept: 0 and 1 (already initialised)
// count as ready, and a failure stays a failure for the life of the process.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Only the line ending goes: the trusted comment is signed as written.
std::string_view trim_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The views point into `text`, which must outlive them. Empty lines are dropped, so callers can
// index the rest by position: "a\r\n\r\nb\n" gives "a" and "b".
std::vector<std::string_view> minisign_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = trim_line(text.substr(0, end));
    if (!line.empty()) lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The file's text, decoding one layer of base64 when it is not text yet.
std::optional<std::string> minisign_file_text(std::string_view text) {
  auto lines = minisign_lines(text);
  if (!lines.empty() && lines.front().starts_with(kMinisignUntrusted)) return std::string(text);
  // Only a single line can be the base64 form. What it decodes to is not checked here; callers
  // still test the lines they get.
  if (lines.size() != 1) return std::nullopt;
  auto decoded = base64_decode(lines.front());
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

}  // namespace

std::expected<PublicKey, std::string> read_public_key(std::string_view text) {
  auto lines = minisign_lines(text);
  std::string file;
  std::string_view key_line;
  if (lines.size() == 1 && !lines.front().starts_with(kMinisignUntrusted)) {
    // The key line alone, or the whole file in base64.
    auto decoded = base64_decode(lines.front());
    // 42 bytes are 2 of algorithm, 8 of key id and 32 of key. A whole file in base64 decodes to
    // more, since its comment prefix and key line alone exceed that.
    if (decoded && decoded->size() == 42) {
      key_line = lines.front();
    } else if (auto whole = minisign_file_text(text)) {
      file = std::move(*whole);
      // `lines` and later `key_line` now view `file`, which is declared outside this block so that
      // the text lives as long as they do.
      lines = minisign_lines(file);
    }
  }
  if (key_line.empty()) {
    if (lines.size() < 2 || !lines[0].starts_with(kMinisignUntrusted))
      return std::unexpected(std::string("not a minisign public key"));
    key_line = lines[1];
  }
  auto raw = base64_decode(key_line);
  // The exact length is settled first, which keeps the fixed offsets below inside the decoded
  // bytes: 0 for the algorithm, 2 for the key id, 10 for the key.
  if (!raw || raw->size() != 42) return std::unexpected(std::string("not a minisign public key"));
  if (raw->compare(0, 2, "Ed") != 0)
    return std::unexpected(std::string("unsupported public key algorithm"));
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

namespace {

struct ParsedSignature {
  std::string algorithm;  // "ED" or "Ed"
  std::string signature;  // 64 bytes over the package or its hash
  std::string comment;    // the trusted comment as written
  std::string global;     // 64 bytes over the signature and the comment
};

// Both verifying calls start here, so libsodium is ready before either hashes or checks anything.
// The result owns copies of its strings because the lines view a local text.
std::expected<ParsedSignature, std::string> parse_signature(const PublicKey& key,
                                                            std::string_view signature) {
  if (!sodium_ready()) return std::unexpected(std::string("the signature library did not start"));
  auto file = minisign_file_text(signature);
  if (!file) return std::unexpected(std::string("the signature is not a minisign signature"));
  auto lines = minisign_lines(*file);
  if (lines.size() != 4 || !lines[0].starts_with(kMinisignUntrusted) ||
      !lines[2].starts_with(kMinisignTrusted))
    return std::unexpected(std::string("the signature is not a minisign signature"));
  auto sig = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
  if (!sig || sig->size() != 74 || !global || global->size() != 64)
    return std::unexpected(std::string("the signature is not a minisign signature"));

  ParsedSignature parsed;
  parsed.algorithm = sig->substr(0, 2);
  if (parsed.algorithm != "ED" && parsed.algorithm != "Ed")
    return std::unexpected("unsupported signature algorithm " + parsed.algorithm);
  // A matching id proves nothing by itself; it only lets a wrong key get its own message before
  // finish_verify does the real check.
  if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0)
    return std::unexpected(std::string("the package was signed with another key"));
  parsed.signature = sig->substr(10, 64);
  parsed.comment = std::string(lines[2].substr(kMinisignTrusted.size()));
  parsed.global = std::move(*global);
  return parsed;
}

const unsigned char* uchars(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// `signed_bytes` is the package (legacy) or its hash.
std::expected<std::string, std::string> finish_verify(const PublicKey& key,
                                                      const ParsedSignature& parsed,
                                                      const unsigned char* signed_bytes,
                                                      std::size_t length) {
  if (crypto_sign_verify_detached(uchars(parsed.signature), signed_bytes, length, key.key.data()) !=
      0)
    return std::unexpected(std::string("the package's signature does not verify"));
  // The trusted comment is bound to the signature: signature bytes, then
  // the comment's text.
  const std::string signed_comment = parsed.signature + parsed.comment;
  // With a 23 byte comment such as "VELK 1.2.0 linux-x86_64" the signed text is 64 + 23 = 87
  // bytes.
  if (crypto_sign_verify_detached(uchars(parsed.global), uchars(signed_comment),
                                  signed_comment.size(), key.key.data()) != 0)
    return std::unexpected(std::string("the signature's trusted comment does not verify"));
  return parsed.comment;
}

}  // namespace

std::expected<std::string, std::string> verify(const PublicKey& key,
                                               std::span<const std::uint8_t> message,
                                               std::string_view signature) {
  VELK_TRY(auto parsed, parse_signature(key, signature));
  // parse_signature lets through just two algorithms, so what is not "Ed" is "ED" and is checked
  // over the hash.
  if (parsed.algorithm == "Ed") return finish_verify(key, parsed, message.data(), message.size());
  std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
  crypto_generichash(hash.data(), hash.size(), message.data(), message.size(), nullptr, 0);
  return finish_verify(key, parsed, hash.data(), hash.size());
}

std::expected<std::string, std::string> verify_file(const PublicKey& key, int fd,
                                                    std::string_view signature) {
  VELK_TRY(auto parsed, parse_signature(key, signature));
  if (parsed.algorithm == "Ed")
    return std::unexpected(
        std::string("the package is signed in minisign's legacy form, which covers the whole "
                    "package at once; only "
                    "prehashed signatures (minisign's default) are accepted"));
  crypto_generichash_state state;
  // The output length is part of BLAKE2b's parameters, so init, final and the in-memory path must
  // use the same 64 bytes for the digest to match.
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<unsigned char> buffer(1 << 20);
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return std::unexpected(
          fmt::format("the package could not be read back: {}", std::strerror(errno)));
    if (n == 0) break;
    crypto_generichash_update(&state, buffer.data(), static_cast<std::size_t>(n));
    offset += n;
  }
  std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
  crypto_generichash_final(&state, hash.data(), hash.size());
  return finish_verify(key, parsed, hash.data(), hash.size());
}

}  // namespace velk::app_updates::minisign
