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
// {"url", "signature", optionally "size" in bytes}, the signature being the
// .minisig file's text (or that text in base64).
//
// The feed itself is not signed, so the package's signature must say what
// it is: its trusted comment is "VELK <version> <target>" (minisign -t),
// and a package whose comment names another version or target than the
// feed's entry, or a version not newer than this build, is refused after
// its signature verified. Whoever controls the feed or a mirror can then
// offer only what was signed for that very release.
//
// The package streams into an unnamed temporary file below the application
// home, at most kPackageLimit bytes (the announced sizes are checked before
// a byte is read), and is verified and installed from there: nothing of it
// is held whole in memory.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/app_info.h"
#include "core/fd.h"
#include "updates/minisign.h"

namespace velk::app_updates {

struct UpdaterError {
  enum class Kind { TargetNotFound, TargetsNotFound, Other };
  Kind kind = Kind::Other;
  std::string text;                  // Other: the updater's own text
  std::vector<std::string> targets;  // the target, or every target tried
};

// The text shown to the user for an updater error.
std::string format_updater_error(const UpdaterError& error);

// The largest package the updater takes: a self-contained build of the
// application with its web view libraries is well under half of it.
inline constexpr std::uint64_t kPackageLimit = std::uint64_t{512} << 20;

// What the signature's trusted comment must be for `version` and `target`.
std::string package_trusted_comment(std::string_view version, std::string_view target);

// A package on its way in, then verified: a temporary file with no name
// (O_TMPFILE, or a name removed at once where the file system has none),
// so no other path reaches it and nothing is left behind however the
// process ends. Move-only; dropping it frees the space.
class PackageFile {
 public:
  PackageFile() = default;
  // In `dir`, created when missing. "Failed to store the update package:
  // {}" on failure.
  static std::expected<PackageFile, std::string> create(const std::filesystem::path& dir);
  std::expected<void, std::string> append(std::string_view bytes);
  std::uint64_t size() const { return size_; }
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  std::uint64_t size_ = 0;
};

// A release the feed offered, and what downloads and installs it.
struct UpdateHandle {
  std::string version;
  std::string current_version;
  std::optional<std::string> date;  // "2026-09-01 12:00:00 +00:00"
  std::optional<std::string> body;
  std::string target;
  std::string url;
  std::string signature;
  std::optional<std::uint64_t> size;  // as the feed announces it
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
  // The package in a file of its own below `dir`, its signature and its
  // trusted comment verified after `on_finish`.
  boost::asio::awaitable<std::expected<PackageFile, UpdaterError>> download(
      const UpdateHandle& update, OnChunk on_chunk, OnFinish on_finish,
      std::filesystem::path dir) const;

  // Writes the verified package in place of the installed program at
  // `destination`: a new file beside it, renamed over it, so a failure
  // leaves the old program whole. Blocks.
  std::expected<void, UpdaterError> install(const UpdateHandle& update, const PackageFile& package,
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
