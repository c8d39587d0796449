/*
 * Finds a newer release in the feed, fetches its package, checks that it is the one offered, puts
 * it in place of the program and restarts. An Updater from build holds the settings and the parsed
 * key; check turns the feed into an UpdateHandle, download turns that handle into a verified
 * PackageFile, and install copies that file over the program, after which restart_into replaces
 * the process. install does not verify the signature again, so it must be given only what download
 * returned. Failures travel as UpdaterError values, which format_updater_error turns into text.
 */
#include "updates/updater.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <utility>

#include "core/codec.h"
#include "core/files.h"
#include "core/ids.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/try.h"
#include "net/http.h"
#include "updates/updates.h"

namespace velk::app_updates {

namespace {

namespace http = net::http;

constexpr const char* kUpdaterTarget = "velk_lib::app_updates";
constexpr std::size_t kFeedLimit = 1 << 20;
constexpr long kUpdaterRedirects = 5;

struct FeedPlatform {
  std::string url;
  std::string signature;
  std::optional<std::uint64_t> size;
  VELK_RECORD(FeedPlatform, required("url", &T::url), required("signature", &T::signature),
              optional("size", &T::size));
};

struct UpdaterFeed {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::map<std::string, FeedPlatform> platforms;
  VELK_RECORD(UpdaterFeed, required("version", &T::version), optional("notes", &T::notes),
              optional("pub_date", &T::pub_date), defaulted("platforms", &T::platforms));
};

UpdaterError updater_failure(std::string text) {
  return UpdaterError{UpdaterError::Kind::Other, std::move(text), {}};
}

// "2026-09-01 12:00:00 +00:00" from the feed's RFC 3339 date; none when it
// is not one.
std::optional<std::string> updater_date(const std::optional<std::string>& pub_date) {
  if (!pub_date) return std::nullopt;
  auto ns = parse_rfc3339(*pub_date);
  if (!ns) return std::nullopt;
  // Cutting the part below one second keeps the text in the 25 character form, so date, time and
  // offset sit at 0, 11 and 19.
  auto text = rfc3339_from_ns(*ns - *ns % 1'000'000'000);  // "YYYY-MM-DDTHH:MM:SS+00:00"
  if (text.size() < 25) return std::nullopt;
  return fmt::format("{} {} {}", text.substr(0, 10), text.substr(11, 8), text.substr(19));
}

// The most specific name comes first, and check takes the first one the feed has: "deb" gives
// "linux-x86_64-deb", then "linux-x86_64". The number of names also decides which error kind check
// reports.
std::vector<std::string> updater_targets(const std::optional<std::string>& bundle_type) {
  const std::string base = "linux-x86_64";
  if (bundle_type) return {base + "-" + *bundle_type, base};
  return {base};
}

// A version as the feed or a comment writes it, without a leading "v".
std::string_view bare_version(std::string_view version) {
  if (!version.empty() && (version.front() == 'v' || version.front() == 'V'))
    version.remove_prefix(1);
  return version;
}

// The blank-separated words of a trusted comment.
std::vector<std::string_view> comment_words(std::string_view comment) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < comment.size()) {
    const auto start = comment.find_first_not_of(" \t", at);
    if (start == std::string_view::npos) break;
    const auto end = std::min(comment.find_first_of(" \t", start), comment.size());
    words.push_back(comment.substr(start, end - start));
    at = end;
  }
  return words;
}

// Whether the verified comment names the release the feed offered.
bool comment_names_release(std::string_view comment, const UpdateHandle& update) {
  const auto words = comment_words(comment);
  // Versions are compared as text, apart from one leading "v": for 1.4.0 on linux-x86_64, "VELK
  // v1.4.0 linux-x86_64" passes, while "VELK 1.4 linux-x86_64" and a comment for linux-x86_64-deb
  // do not.
  return words.size() == 3 && words[0] == "VELK" && !words[1].empty() &&
         bare_version(words[1]) == bare_version(update.version) && words[2] == update.target;
}

std::string package_size_text(std::uint64_t bytes) { return fmt::format("{} bytes", bytes); }

UpdaterError package_too_large(std::uint64_t announced) {
  return updater_failure(
      fmt::format("The update package is too large: {} announced, at most {} MiB are accepted.",
                  package_size_text(announced), kPackageLimit >> 20));
}

// `timeout` limits only how long the transfer may stand idle. check adds a total limit for the
// small feed; download sets none, so that a large package can take longer while data keeps coming.
http::Request updater_request(const UpdaterSettings& settings, std::string url,
                              std::chrono::seconds timeout) {
  http::Request request;
  request.url = std::move(url);
  request.max_redirects = kUpdaterRedirects;
  request.ca_file = settings.ca_file;
  request.idle_limit = timeout;
  return request;
}

}  // namespace

std::string package_trusted_comment(std::string_view version, std::string_view target) {
  return fmt::format("VELK {} {}", version, target);
}

std::expected<PackageFile, std::string> PackageFile::create(const std::filesystem::path& dir) {
  auto failed = [](int err) {
    return std::unexpected(
        fmt::format("Failed to store the update package: {}", files::os_error(err)));
  };
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return failed(ec.value());
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // These errors can mean that the file system or kernel does not support O_TMPFILE; others, such
  // as a full disk, are reported as they are.
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    std::string name = (dir / ".package-XXXXXX").string();
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(name.c_str());
  }
  if (fd < 0) return failed(errno);
  PackageFile file;
  file.fd_ = UniqueFd(fd);
  return file;
}

// write may take only part of the bytes, so the loop goes on with the rest. `size_` grows by what
// was really written; download and install both compare against it.
std::expected<void, std::string> PackageFile::append(std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      return std::unexpected(fmt::format("Failed to store the update package: {}",
                                         files::os_error(n < 0 ? errno : EIO)));
    bytes.remove_prefix(static_cast<std::size_t>(n));
    size_ += static_cast<std::uint64_t>(n);
  }
  return {};
}

std::string format_updater_error(const UpdaterError& error) {
  auto joined = [&] {
    std::string out;
    for (const auto& t : error.targets) out += (out.empty() ? "" : ", ") + t;
    return out;
  };
  switch (error.kind) {
    case UpdaterError::Kind::TargetNotFound:
      return fmt::format("No updater release is available for this build target ({}).", joined());
    case UpdaterError::Kind::TargetsNotFound:
      return fmt::format("No updater release is available for this build target (tried {}).",
                         joined());
    case UpdaterError::Kind::Other:
      break;
  }
  return error.text;
}

std::expected<Updater, UpdaterError> Updater::build(const UpdaterSettings& settings,
                                                    std::optional<std::string> bundle_type,
                                                    std::chrono::seconds request_timeout) {
  // Only the first endpoint is used; later ones are neither checked nor tried.
  if (settings.endpoints.empty() || settings.endpoints.front().empty())
    return std::unexpected(updater_failure("The updater has no release feed configured."));
  if (!settings.endpoints.front().starts_with("https://"))
    return std::unexpected(updater_failure("The updater's release feed must be an https address."));
  if (settings.pubkey.empty())
    return std::unexpected(updater_failure("The updater has no public key configured."));
  auto key = minisign::read_public_key(settings.pubkey);
  if (!key)
    return std::unexpected(
        updater_failure(fmt::format("The updater's public key is unusable: {}.", key.error())));
  Updater updater;
  updater.settings_ = settings;
  updater.key_ = *key;
  updater.bundle_type_ = std::move(bundle_type);
  updater.timeout_ = request_timeout;
  return updater;
}

boost::asio::awaitable<std::expected<std::optional<UpdateHandle>, UpdaterError>> Updater::check()
    const {
  auto request = updater_request(settings_, settings_.endpoints.front(), timeout_);
  request.total_limit = timeout_;
  auto sent = co_await http::send(std::move(request));
  if (!sent)
    co_return std::unexpected(
        updater_failure(fmt::format("Failed to reach the release feed: {}", sent.error())));
  auto& response = **sent;
  if (!response.success())
    co_return std::unexpected(updater_failure(fmt::format(
        "The release feed answered with status {}.", http::status_text(response.status()))));
  std::string body;
  while (auto chunk = co_await response.next_chunk()) {
    if (!*chunk)
      co_return std::unexpected(
          updater_failure(fmt::format("Failed to read the release feed: {}", chunk->error())));
    body += **chunk;
    // Tested after each piece, so the body can pass 1 MiB by at most one piece before it is given
    // up.
    if (body.size() > kFeedLimit)
      co_return std::unexpected(updater_failure("The release feed is too large."));
  }
  auto feed = json::from_text<UpdaterFeed>(body);
  if (!feed)
    co_return std::unexpected(
        updater_failure(fmt::format("Failed to read the release feed: {}", feed.error())));

  const auto& current = app_identity().version;
  auto newer = version_is_newer(feed->version, current);
  if (!newer)
    co_return std::unexpected(updater_failure(
        fmt::format("The release feed's version {} is not a version.", feed->version)));
  // No newer release is a success with an empty handle. It is answered before the platforms are
  // looked at, so an up-to-date build never gets a missing target error.
  if (!*newer) co_return std::optional<UpdateHandle>();

  auto targets = updater_targets(bundle_type_);
  for (const auto& target : targets) {
    auto it = feed->platforms.find(target);
    if (it == feed->platforms.end()) continue;
    UpdateHandle handle{
        .version = feed->version,
        .current_version = current,
        .date = updater_date(feed->pub_date),
        .body = feed->notes,
        .target = target,
        .url = it->second.url,
        .signature = it->second.signature,
        .size = it->second.size,
    };
    co_return std::optional<UpdateHandle>(std::move(handle));
  }
  if (targets.size() == 1)
    co_return std::unexpected(
        UpdaterError{UpdaterError::Kind::TargetNotFound, {}, std::move(targets)});
  co_return std::unexpected(
      UpdaterError{UpdaterError::Kind::TargetsNotFound, {}, std::move(targets)});
}

// Address and announced sizes are checked first, then the file is created, filled and measured.
// Signature, comment and version follow in that order, because the comment means something only
// once its signature holds.
boost::asio::awaitable<std::expected<PackageFile, UpdaterError>> Updater::download(
    const UpdateHandle& update, OnChunk on_chunk, OnFinish on_finish,
    std::filesystem::path dir) const {
  if (!update.url.starts_with("https://"))
    co_return std::unexpected(
        updater_failure("The update package's address must be an https address."));
  if (update.size && *update.size > kPackageLimit)
    co_return std::unexpected(package_too_large(*update.size));
  auto sent = co_await http::send(updater_request(settings_, update.url, timeout_));
  if (!sent)
    co_return std::unexpected(
        updater_failure(fmt::format("Failed to download the update package: {}", sent.error())));
  auto& response = **sent;
  if (!response.success())
    co_return std::unexpected(
        updater_failure(fmt::format("The update package download failed with status {}.",
                                    http::status_text(response.status()))));

  std::optional<std::uint64_t> total;
  if (auto length = response.header("content-length")) {
    std::uint64_t value = 0;
    bool digits = !length->empty();
    for (char c : *length) {
      // value * 10 + digit must fit 64 bits, which is tested by dividing so that the test itself
      // cannot overflow. At 1844674407370955161, a 5 still fits and gives the maximum, a 6 does
      // not. A header that is no plain number counts as no announced size.
      if (c < '0' || c > '9' ||
          value > (std::numeric_limits<std::uint64_t>::max() - (c - '0')) / 10) {
        digits = false;
        break;
      }
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (digits) total = value;
  }
  // Refused before a byte of the body is read.
  if (total && *total > kPackageLimit) co_return std::unexpected(package_too_large(*total));
  // When both sizes are known they must agree, so later code can use either.
  if (total && update.size && *total != *update.size)
    co_return std::unexpected(updater_failure(
        fmt::format("The update package's server announces {}, the release feed {}.",
                    package_size_text(*total), package_size_text(*update.size))));

  VELK_CO_TRY_MAP(auto created, PackageFile::create(dir), updater_failure);
  PackageFile package = std::move(created);
  while (auto chunk = co_await response.next_chunk()) {
    if (!*chunk)
      co_return std::unexpected(updater_failure(
          fmt::format("Failed to download the update package: {}", chunk->error())));
    const auto& piece = **chunk;
    // The stored size never passes the limit, so the subtraction cannot wrap. With 536870000 of
    // 536870912 bytes stored, 912 remain and a piece of 1000 is refused before it is written.
    if (piece.size() > kPackageLimit - package.size())
      co_return std::unexpected(updater_failure(fmt::format(
          "The update package is too large: more than {} MiB arrived.", kPackageLimit >> 20)));
    if (auto stored = package.append(piece); !stored)
      co_return std::unexpected(updater_failure(std::move(stored.error())));
    if (on_chunk) on_chunk(piece.size(), total);
  }
  // With neither size known, the length goes unchecked here and the signature over the whole file
  // has to catch a cut transfer.
  const std::optional<std::uint64_t> expected_size = total ? total : update.size;
  if (expected_size && package.size() != *expected_size)
    co_return std::unexpected(
        updater_failure(fmt::format("The update package is incomplete: {} of {} bytes arrived.",
                                    package.size(), *expected_size)));
  // This says that the bytes have arrived, not that they were accepted; the package can still be
  // refused below.
  if (on_finish) on_finish();

  const auto& key = key_;
  const auto& signature = update.signature;
  const int fd = package.fd();
  // Hashing up to 512 MiB blocks, so it runs through rt::blocking. The lambda borrows the key, the
  // signature and the descriptor, so the Updater, `update` and `package` must stay alive until it
  // ends.
  auto verified = co_await rt::blocking(
      [&key, &signature, fd] { return minisign::verify_file(key, fd, signature); });
  if (!verified)
    co_return std::unexpected(
        updater_failure(fmt::format("The update package was refused: {}.", verified.error())));
  if (!comment_names_release(*verified, update))
    co_return std::unexpected(updater_failure(fmt::format(
        "The update package was refused: its signature is for \"{}\", not for \"{}\" as the "
        "release feed "
        "announces.",
        *verified, package_trusted_comment(bare_version(update.version), update.target))));
  const auto& running = app_identity().version;
  // A genuine signature also fits old releases: with 1.5.0 running, a properly signed 1.4.0 gets
  // this far and is refused here. check compares versions too, but this method takes whatever
  // handle it is given.
  if (auto newer = version_is_newer(update.version, running); !newer || !*newer)
    co_return std::unexpected(updater_failure(fmt::format(
        "The update package was refused: version {} is not newer than the running version {}.",
        update.version, running)));
  co_return package;
}

std::expected<void, UpdaterError> Updater::install(const UpdateHandle& update,
                                                   const PackageFile& package,
                                                   const std::filesystem::path& destination) const {
  auto fail = [&](std::string_view what, int err) {
    return std::unexpected(
        updater_failure(fmt::format("Failed to install VELK v{}: {} {}: {}", update.version, what,
                                    destination.string(), files::os_error(err))));
  };
  // The new file sits in the destination's directory, because rename replaces a file in one step
  // only within one file system: /opt/velk is written as /opt/.velk.update.
  const auto temp = destination.parent_path() / ("." + destination.filename().string() + ".update");
  // O_TRUNC clears what an interrupted earlier run left, and O_NOFOLLOW makes a symbolic link of
  // that name an error instead of writing through it.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0755);
  if (fd < 0) return fail("cannot write beside", errno);
  auto abandon = [&](int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return fail("cannot write beside", err);
  };
  std::vector<char> buffer(1 << 20);
  off_t offset = 0;
  for (;;) {
    // Reading starts at an explicit offset 0, since append left the file's own position at its
    // end.
    const auto got = ::pread(package.fd(), buffer.data(), buffer.size(), offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return abandon(errno);
    if (got == 0) break;
    std::size_t written = 0;
    while (written < static_cast<std::size_t>(got)) {
      const auto n = ::write(fd, buffer.data() + written, static_cast<std::size_t>(got) - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return abandon(n < 0 ? errno : EIO);
      written += static_cast<std::size_t>(n);
    }
    offset += got;
  }
  // A copy shorter or longer than what append counted must not replace the program.
  if (static_cast<std::uint64_t>(offset) != package.size()) return abandon(EIO);
  // The mode given to open is narrowed by the umask, so it is set again here. fsync comes before
  // the rename, or a power cut could leave the new name on a file whose data never reached the
  // disk.
  if (::fchmod(fd, 0755) != 0 || ::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return fail("cannot finish the new program beside", err);
  }
  ::close(fd);
  // Until this call the old program is untouched. A process still running from it keeps the old
  // file, so the updater can replace the very program it runs from.
  if (::rename(temp.c_str(), destination.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return fail("cannot replace", err);
  }
  log::info(kUpdaterTarget,
            fmt::format("Installed VELK v{} at {}", update.version, destination.string()));
  return {};
}

void restart_into(const std::filesystem::path& installed) {
  std::vector<std::string> args;
  {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t start = 0;
    // Arguments end in a NUL byte, and empty ones are kept in their place: "a\0\0b\0" gives "a",
    // "" and "b".
    while (start < all.size()) {
      auto end = all.find('\0', start);
      if (end == std::string::npos) end = all.size();
      args.push_back(all.substr(start, end - start));
      start = end + 1;
    }
  }
  if (args.empty()) args.push_back(installed.string());
  args.front() = installed.string();
  std::vector<char*> argv;
  // The pointers lead into the strings of `args`, which must not change from here on; execv also
  // needs the null pointer that ends the list.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  log::info(kUpdaterTarget, "Restarting into the installed update");
  // A successful execv discards unwritten stdio buffers, so they are flushed first.
  std::fflush(stdout);
  std::fflush(stderr);
  ::execv(installed.c_str(), argv.data());
  // Reached only when execv failed. _Exit then ends the process without running exit handlers or
  // static destructors.
  const int err = errno;
  std::fprintf(stderr, "Failed to restart into %s: %s\n", installed.c_str(), std::strerror(err));
  std::_Exit(1);
}

}  // namespace velk::app_updates
