// Reading minisign public keys and signatures, and verifying a package with
// them (libsodium's Ed25519). Over bytes in memory both signature kinds are
// taken: "ED", the package's BLAKE2b-512 hash signed (what minisign writes
// by default), and the legacy "Ed", the package itself signed. Over a file
// only "ED" is: the file is hashed piece by piece, and the legacy form,
// which needs the whole package in one buffer, is refused. The trusted
// comment's own signature is verified too: a signature whose comment was
// altered is refused like a forged one, and a verified signature answers
// its comment, which the caller may hold to what it expects.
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
// `message`; the verified trusted comment. The error says what was wrong,
// for the updater's message.
std::expected<std::string, std::string> verify(const PublicKey& key,
                                               std::span<const std::uint8_t> message,
                                               std::string_view signature);

// The same over the whole file behind `fd`, read with pread from its start
// (the file offset is left alone). Blocks: only where blocking is allowed.
std::expected<std::string, std::string> verify_file(const PublicKey& key, int fd,
                                                    std::string_view signature);

}  // namespace velk::app_updates::minisign
