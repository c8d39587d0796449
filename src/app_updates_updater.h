// The updater the self-update uses in place of a shell plugin: built from
// the updater settings (the release feed's manifest address, the minisign
// public key, optionally a trusted CA) with a request timeout; it asks the
// feed for a release newer than this build that has a package for the
// build's target, downloads that package over HTTPS (redirects: at most 5,
// https only) and verifies its minisign signature before anything sees the
// bytes, writes a verified package in place of the installed program, and
// restarts into it.
//
// The feed is the release manifest with one more key: "platforms", an
// object from target name ("linux-x86_64-deb", then "linux-x86_64") to
// {"url", "signature"}, the signature being the .minisig file's text (or
// that text in base64).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app_info.h"
#include "app_updates_minisign.h"

namespace velk::app_updates {

struct UpdaterError {
  enum class Kind { TargetNotFound, TargetsNotFound, Other };
  Kind kind = Kind::Other;
  std::string text;                  // Other: the updater's own text
  std::vector<std::string> targets;  // the target, or every target tried
};

// The text shown to the user for an updater error.
std::string format_updater_error(const UpdaterError& error);

// A release the feed offered, and what downloads and installs it.
struct UpdateHandle {
  std::string version;
  std::string current_version;
  std::optional<std::string> date;  // "2026-09-01 12:00:00 +00:00"
  std::optional<std::string> body;
  std::string target;
  std::string url;
  std::string signature;
};

class Updater {
 public:
  // The settings' feed and key; an error when either is missing or the key
  // is no minisign key (no key, no install).
  static std::expected<Updater, UpdaterError> build(const UpdaterSettings& settings,
                                                    std::optional<std::string> bundle_type,
                                                    std::chrono::seconds request_timeout);

  // A newer release with a package for this build's target, or none.
  boost::asio::awaitable<std::expected<std::optional<UpdateHandle>, UpdaterError>> check() const;

  using OnChunk = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;
  using OnFinish = std::function<void()>;
  // The package, its signature verified after `on_finish`.
  boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, UpdaterError>> download(
      const UpdateHandle& update, OnChunk on_chunk, OnFinish on_finish) const;

  // Writes the verified package in place of the installed program at
  // `destination`: a new file beside it, renamed over it, so a failure
  // leaves the old program whole. Blocks.
  std::expected<void, UpdaterError> install(const UpdateHandle& update, std::span<const std::uint8_t> bytes,
                                            const std::filesystem::path& destination) const;

 private:
  UpdaterSettings settings_;
  minisign::PublicKey key_;
  std::optional<std::string> bundle_type_;
  std::chrono::seconds timeout_{20};
};

// Ends this process and starts the installed program in its place, with
// this process's arguments. Does not return.
[[noreturn]] void restart_into(const std::filesystem::path& installed);

}  // namespace velk::app_updates
