// Reading minisign public keys and signatures, and verifying a package with
// them (libsodium's Ed25519). Both signature kinds are taken: "ED", the
// package's BLAKE2b-512 hash signed (what minisign writes by default), and
// the legacy "Ed", the package itself signed. The trusted comment's own
// signature is verified too: a signature whose comment was altered is
// refused like a forged one.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace velk::app_updates::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// The key as minisign writes it: the file's text (an untrusted comment line,
// then the key line), that text in base64 on one line (how the build's
// settings hold it), or the key line alone.
std::expected<PublicKey, std::string> read_public_key(std::string_view text);

// Checks `signature` (a .minisig file's text, or that text in base64) over
// `message`. The error says what was wrong, for the updater's message.
std::expected<void, std::string> verify(const PublicKey& key, std::span<const std::uint8_t> message,
                                        std::string_view signature);

}  // namespace velk::app_updates::minisign
