/*
 * Works out how this install may be updated, looks for a newer release and, where the install can
 * do it itself, downloads, installs and restarts into it. Facts about the machine become a support
 * status, and that status picks the route of a check: the Updater, the plain release manifest, or
 * just an error text. A check's result lands in the last-check slot and a finished download in the
 * package cache; whichever is written also brings the slot's downloaded flag up to date. An
 * install uses the cached package if it matches the last check, and otherwise checks and downloads
 * again.
 */
#include "updates/updates.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "app/app.h"
#include "app/app_info.h"
#include "config/paths.h"
#include "core/host_command.h"
#include "core/host_probe.h"
#include "core/ids.h"
#include "core/log.h"
#include "core/try.h"
#include "net/http.h"

namespace velk::app_updates {

namespace {

namespace asio = boost::asio;
namespace http = net::http;

constexpr const char* kUpdatesTarget = "velk_lib::app_updates";
constexpr const char* kUpdatesPoisoned = "app update state poisoned";
constexpr auto kUpdateRequestTimeout = std::chrono::seconds(20);
constexpr auto kInstallRequestTimeout = std::chrono::seconds(120);
// Bounds one whole package transfer in download_within_limit. The two limits above go to
// Updater::build instead, the shorter one for checks and background downloads, the longer one for
// installs.
constexpr auto kWholeDownloadLimit = std::chrono::seconds(600);
// 1,048,576 bytes; a manifest of exactly this size is still accepted.
constexpr std::size_t kManifestLimit = 1 << 20;

// The packaging step writes its code (DEB, RPM, APP, MSI or NSS) over the
// three characters after the prefix; an unpackaged build keeps "___".
// Read through a volatile so the compiler cannot fold the build's value in.
[[gnu::used]] volatile const char kVelkBundleMarker[] = "VELK-BUNDLE-TYPE:___";

// The prefix is 17 characters and the array 21 bytes with its terminating NUL, so the loop reads
// indexes 17 to 19: exactly the three code characters. An unpackaged build yields "___", which
// bundle_type_from_code maps to no type.
std::string packaged_bundle_code() {
  constexpr std::size_t prefix = sizeof("VELK-BUNDLE-TYPE:") - 1;
  std::string code;
  for (std::size_t i = prefix; i < sizeof(kVelkBundleMarker) - 1; ++i) code += kVelkBundleMarker[i];
  return code;
}

// Process-wide: the seams stand in for the executable's marker,
// /etc/os-release, the install path and the restart, which belong to the
// process; tests and the automation switch set them before any state
// exists.
std::mutex& seams_mutex() {
  // Function-local statics are built on first use, so the seams can be set or read at any point of
  // start-up without depending on static initialisation order.
  static std::mutex mu;
  return mu;
}
UpdateTestSeams& seams_value() {
  static UpdateTestSeams seams;
  return seams;
}

// A broken lock means a holder failed while copying a value: nothing sane
// is left to report, so it is fatal.
template <class F>
auto locked_or_die(F&& f) {
  // The callable returns an expected-like result whose failure means the lock was broken. The
  // plain auto return type hands the value out by value, or nothing at all when the result's
  // value_type is void, so one helper serves both reads and writes.
  auto r = std::forward<F>(f)();
  if (!r) throw std::logic_error(kUpdatesPoisoned);
  if constexpr (!std::is_void_v<typename decltype(r)::value_type>) return std::move(*r);
}

// Compares against fixed ASCII characters, so the result does not depend on the locale and bytes
// above 127 never count as blank.
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The result is a view into the caller's text, not a copy, and must not outlive it. Text of blanks
// alone gives an empty view.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Expects lower-cased words, as os_release_words gives them, and a bundle of "deb" or "rpm"; any
// other bundle would be looked up in the rpm family. Words must match whole: "opensuse-leap" is
// not in the list, but an ID_LIKE of "suse opensuse" beside it makes the install match.
bool matches_family(const std::vector<std::string>& words, const std::string& bundle) {
  static const std::vector<std::string> deb = {"debian", "ubuntu", "linuxmint", "pop",
                                               "elementary"};
  static const std::vector<std::string> rpm = {"fedora", "rhel", "centos", "suse", "opensuse"};
  const auto& family = bundle == "deb" ? deb : rpm;
  return std::ranges::any_of(
      words, [&](const std::string& w) { return std::ranges::find(family, w) != family.end(); });
}

}  // namespace

// ---- records -----------------------------------------------------------

Json install_started_event() { return Json{{"type", "started"}}; }

Json install_progress_event(std::uint64_t downloaded, std::optional<std::uint64_t> total) {
  Json message = Json::object();
  message["type"] = "progress";
  message["downloaded"] = downloaded;
  // An unknown size is sent as an explicit null, so the key is present in each progress message.
  message["total"] = total ? Json(*total) : Json(nullptr);
  return message;
}

Json install_download_finished_event() { return Json{{"type", "downloadFinished"}}; }
Json install_installing_event() { return Json{{"type", "installing"}}; }

// ---- support detection ---------------------------------------------------

std::optional<std::string> bundle_type_from_code(std::string_view code) {
  static constexpr std::pair<std::string_view, std::string_view> kCodes[] = {
      {"DEB", "deb"}, {"RPM", "rpm"}, {"APP", "appimage"}, {"MSI", "msi"}, {"NSS", "nsis"}};
  for (const auto& [c, type] : kCodes)
    if (c == code) return std::string(type);
  return std::nullopt;
}

// Walks the text line by line and collects words from both keys in file order, duplicates
// included. For example, ID=linuxmint followed by ID_LIKE="ubuntu debian" gives linuxmint, ubuntu,
// debian.
std::vector<std::string> os_release_words(std::string_view text) {
  std::vector<std::string> words;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Without a newline this was the last line, and the emptied text ends the loop. The text moves
    // on before the checks below, so their continue cannot loop on the same line.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    auto key = line.substr(0, eq);
    // The key is compared as written, so VERSION_ID or an indented ID is passed over.
    if (key != "ID" && key != "ID_LIKE") continue;
    // Blanks go before quotes, otherwise a space after the closing quote would keep that quote in
    // the last word. Double quotes are stripped before single ones, and backslash escapes are left
    // as they are.
    auto value = trim_blanks(line.substr(eq + 1));
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    while (!value.empty() && value.front() == '\'') value.remove_prefix(1);
    while (!value.empty() && value.back() == '\'') value.remove_suffix(1);
    std::size_t i = 0;
    while (i < value.size()) {
      while (i < value.size() && is_blank(value[i])) ++i;
      std::size_t j = i;
      while (j < value.size() && !is_blank(value[j])) ++j;
      if (j > i) {
        std::string word(value.substr(i, j - i));
        // Lowers ASCII letters only, which is enough to compare with the plain lower-case family
        // names.
        for (auto& c : word)
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        words.push_back(std::move(word));
      }
      i = j;
    }
  }
  return words;
}

AppUpdateSupportStatus unsupported(const SupportFacts& facts, std::string channel,
                                   std::string reason) {
  // can_check decides whether check_for_update fetches the manifest or merely reports the reason
  // as its error, so a new channel that should be told about releases has to be added here.
  const bool can_check = channel == "linux_pkg" || channel == "flatpak";
  return AppUpdateSupportStatus{
      .supported = false,
      .can_check = can_check,
      .platform = "linux",
      .arch = "x86_64",
      .channel = std::move(channel),
      .bundle_type = facts.bundle_type,
      .reason = std::move(reason),
  };
}

// The order of the tests matters: Flatpak wins over whatever bundle code the executable carries. A
// deb bundle on ubuntu with dpkg present gives "linux_pkg", which can check; the same bundle on
// fedora gives "package_manager", which cannot. Each branch returns through unsupported(), so
// supported stays false here and is turned on only by force_supported in detect_support_status.
AppUpdateSupportStatus support_status_from(const SupportFacts& facts) {
  if (facts.flatpak)
    return unsupported(
        facts, "flatpak",
        "This Flatpak build updates through \"flatpak update\", not through VELK itself.");
  const auto& bundle = facts.bundle_type;
  if (bundle && (*bundle == "deb" || *bundle == "rpm")) {
    const std::string no_match =
        "This Linux install does not match a known package-manager distro.";
    // No readable os-release is treated like an unknown distro: the package manager is not named
    // as the way to update unless the family is confirmed.
    if (!facts.os_release) return unsupported(facts, "package_manager", no_match);
    if (!matches_family(os_release_words(*facts.os_release), *bundle))
      return unsupported(facts, "package_manager", no_match);
    // The bundle is "deb" or "rpm" at this point, so testing for one of them settles which tool is
    // needed.
    const bool tool = *bundle == "deb" ? facts.dpkg_found : facts.rpm_found;
    if (tool)
      return unsupported(facts, "linux_pkg",
                         "This Linux install should be updated by its package manager.");
    return unsupported(facts, "package_manager",
                       "This Linux install is missing its package-manager tooling.");
  }
  return unsupported(facts, "package_manager",
                     "This Linux install is not managed by a VELK self-updater bundle.");
}

AppUpdateSupportStatus detect_support_status() {
  // One copy of the seams serves the whole detection, so a change made meanwhile cannot mix old
  // and new values.
  const auto seams = update_seams();
  SupportFacts facts;
  facts.bundle_type =
      bundle_type_from_code(seams.bundle_code ? *seams.bundle_code : packaged_bundle_code());
  {
    std::ifstream in(
        seams.os_release_path ? *seams.os_release_path : std::filesystem::path("/etc/os-release"),
        std::ios::binary);
    if (in) {
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // A read error midway drops the partial text, since a cut-off file could lack the ID lines
      // and pass for another distro.
      if (!in.bad()) facts.os_release = std::move(text);
    }
  }
  facts.flatpak = host::in_flatpak();
  facts.dpkg_found = host::command_exists("dpkg");
  facts.rpm_found = host::command_exists("rpm");
  auto status = support_status_from(facts);
  // Applied after the choice, so channel, bundle type and can_check keep what the facts gave. The
  // reason is cleared because it explains why updating is not possible.
  if (seams.force_supported) {
    status.supported = true;
    status.reason.reset();
  }
  return status;
}

// ---- versions and the manifest --------------------------------------------

std::optional<std::vector<std::uint64_t>> parse_version_parts(std::string_view version) {
  auto text = trim_blanks(version);
  while (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  // Everything from the first '-' or '+' is cut off, so 1.2.0-rc1 and 1.2.0 have the same parts
  // and neither is newer than the other. With no suffix the search gives npos and the whole text
  // stays.
  text = text.substr(0, text.find_first_of("-+"));
  if (text.empty()) return std::nullopt;
  std::vector<std::uint64_t> parts;
  while (true) {
    auto dot = text.find('.');
    auto piece = text.substr(0, dot);
    if (piece.empty() || !std::ranges::all_of(piece, [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    std::uint64_t value = 0;
    // The digits were checked above, so what can still fail here is a value out of range.
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    parts.push_back(value);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts;
}

std::optional<bool> version_is_newer(std::string_view candidate, std::string_view current) {
  auto p = parse_version_parts(candidate);
  auto q = parse_version_parts(current);
  if (!p || !q) return std::nullopt;
  // Asks whether current sorts before candidate, number by number: 1.10.0 is newer than 1.9.9
  // because 10 > 9, which a text comparison would get wrong. When one list is the start of the
  // other, the longer one is greater, so 1.2.0 counts as newer than 1.2.
  return std::ranges::lexicographical_compare(*q, *p);
}

std::optional<AppUpdateInfo> notify_update_from_manifest(const std::string& current_version,
                                                         const UpdateManifest& manifest) {
  auto newer = version_is_newer(manifest.version, current_version);
  // A version that cannot be parsed, on either side, ends as "no update" and not as an error.
  if (!newer || !*newer) return std::nullopt;
  std::optional<std::string> body;
  if (manifest.notes) {
    auto trimmed = trim_blanks(*manifest.notes);
    if (!trimmed.empty()) body = std::string(trimmed);
  }
  // installable is false because a manifest only tells of a release; announce_check then sends the
  // notification and starts no download.
  return AppUpdateInfo{
      .current_version = current_version,
      .version = manifest.version,
      .date = manifest.pub_date,
      .body = std::move(body),
      .installable = false,
      .downloaded = false,
  };
}

// Turns the updater's handle into the record shown to the UI. The downloaded flag compares the
// version strings exactly, so "v1.3.0" and "1.3.0" are different packages here.
AppUpdateInfo update_info(const UpdateHandle& release,
                          const std::optional<std::string>& downloaded_version) {
  return AppUpdateInfo{
      .current_version = release.current_version,
      .version = release.version,
      .date = release.date,
      .body = release.body,
      .installable = true,
      .downloaded = downloaded_version && *downloaded_version == release.version,
  };
}

// Reads the first configured endpoint only; later ones are not tried when it fails. Each failure
// comes back as text that check_for_update stores as the check's error.
asio::awaitable<std::expected<UpdateManifest, std::string>> fetch_update_manifest() {
  const auto settings = updater_settings();
  if (settings.endpoints.empty())
    co_return std::unexpected(
        std::string("Failed to fetch the release manifest: no release feed is configured"));
  http::Request request;
  request.url = settings.endpoints.front();
  request.total_limit = kUpdateRequestTimeout;
  request.idle_limit = kUpdateRequestTimeout;
  request.max_redirects = 5;
  request.ca_file = settings.ca_file;
  VELK_CO_TRY_FMT(auto sent, co_await http::send(std::move(request)),
                  "Failed to fetch the release manifest");
  auto& response = *sent;
  if (!response.success())
    co_return std::unexpected(fmt::format("Release manifest request failed with status {}.",
                                          http::status_text(response.status())));
  std::string body;
  // An empty result marks the end of the body, while a present but failed one is a transfer that
  // broke off. The two must stay apart, or a truncated body would be parsed as if it were
  // complete.
  while (auto chunk = co_await response.next_chunk()) {
    if (!*chunk)
      co_return std::unexpected(
          fmt::format("Failed to parse the release manifest: {}", chunk->error()));
    body += **chunk;
    // Checked after each chunk, so an endless response is stopped as soon as it passes the limit
    // instead of being collected until the timeout.
    if (body.size() > kManifestLimit)
      co_return std::unexpected(
          std::string("Failed to parse the release manifest: the manifest is too large"));
  }
  VELK_CO_TRY_FMT(auto manifest, json::from_text<UpdateManifest>(body),
                  "Failed to parse the release manifest");
  co_return std::move(manifest);
}

// ---- runtime state ---------------------------------------------------------

AppUpdateRuntime::AppUpdateRuntime()
    : last_check_slot(std::make_shared<Guarded<std::optional<AppUpdateLastCheck>>>()),
      package_cache(std::make_shared<Guarded<PackageCache>>()),
      check_lock(std::make_shared<rt::AsyncMutex>()),
      install_lock(std::make_shared<rt::AsyncMutex>()) {}

std::optional<AppUpdateLastCheck> AppUpdateRuntime::last_check() const {
  // Returns a copy taken under the lock; later changes to the slot do not reach it.
  return locked_or_die([&] { return last_check_slot->with([](auto& slot) { return slot; }); });
}

std::optional<std::string> AppUpdateRuntime::downloaded_version() const {
  return locked_or_die([&] {
    // Copies just the version out, because the package has to stay in the cache as the owner of
    // its file.
    return package_cache->with([](PackageCache& cache) -> std::optional<std::string> {
      if (!cache.package) return std::nullopt;
      return cache.package->version;
    });
  });
}

AppUpdateLastCheck AppUpdateRuntime::record_check(AppUpdateLastCheck check) const {
  // Read before the slot is locked, which keeps the two locks from nesting. It is read again here
  // although update_info has already compared versions, because a background download holds only
  // install_lock and may have finished while the check was waiting on the network.
  auto cached = downloaded_version();
  if (check.update && cached && *cached == check.update->version) check.update->downloaded = true;
  locked_or_die([&] { return last_check_slot->with([&](auto& slot) { slot = check; }); });
  return check;
}

// Without a last check, or when that check found no update, the cache is left untouched. Otherwise
// it is emptied whether or not the version fits: with 1.3.0 cached and 1.4.0 wanted, the result is
// none and the old package goes away.
std::optional<DownloadedPackage> AppUpdateRuntime::take_downloaded_if_current() const {
  auto last = last_check();
  if (!last || !last->update) return std::nullopt;
  const std::string wanted = last->update->version;
  auto package = locked_or_die([&] {
    // Moving out of an optional leaves it holding a moved-from value; the exchange makes the cache
    // truly empty, so downloaded_version() stops reporting the package. A package that does not
    // fit is destroyed after the lock is released.
    return package_cache->with(
        [](PackageCache& cache) { return std::exchange(cache.package, std::nullopt); });
  });
  if (!package || package->version != wanted) return std::nullopt;
  return package;
}

void cache_downloaded_package(const AppHandle& app, const AppUpdateRuntime& runtime,
                              DownloadedPackage package) {
  // Copied first, because the package is moved away before the version is compared with the slot.
  const std::string version = package.version;
  // The package is cached before the slot is marked, so a record_check that starts between the two
  // steps already finds it. An older package in the cache is replaced.
  locked_or_die([&] {
    return runtime.package_cache->with(
        [&](PackageCache& cache) { cache.package = std::move(package); });
  });
  // The marked update is copied out so that the event is sent with no lock held. When the last
  // check is absent or names another version, nothing is marked or sent.
  auto marked = locked_or_die([&] {
    return runtime.last_check_slot->with([&](auto& slot) -> std::optional<AppUpdateInfo> {
      if (!slot || !slot->update || slot->update->version != version) return std::nullopt;
      slot->update->downloaded = true;
      return slot->update;
    });
  });
  if (marked) app.emit(kAppUpdateAvailableEvent, json::to_value(AppUpdateAvailableEvent{*marked}));
}

// ---- the check -------------------------------------------------------------

asio::awaitable<AppUpdateCheckResult> check_for_update(AppHandle app) {
  const auto& runtime = app.update_runtime();
  auto held = co_await runtime.check_lock->lock();
  // Detection runs on the blocking pool while this coroutine waits, still holding check_lock, so a
  // second check starts only after this one is recorded.
  auto support = co_await rt::blocking([] { return detect_support_status(); });
  AppUpdateLastCheck check{
      .checked_at = rfc3339_now(), .update = std::nullopt, .error = std::nullopt};
  if (support.supported) {
    auto updater = Updater::build(updater_settings(), support.bundle_type, kUpdateRequestTimeout);
    if (!updater) {
      check.error = format_updater_error(updater.error());
    } else {
      auto release = co_await updater->check();
      if (!release)
        check.error = format_updater_error(release.error());
      else if (*release)
        check.update = update_info(**release, runtime.downloaded_version());
    }
  } else if (support.can_check) {
    auto manifest = co_await fetch_update_manifest();
    if (!manifest)
      check.error = manifest.error();
    else
      check.update = notify_update_from_manifest(app_identity().version, *manifest);
  } else {
    // This install can neither update itself nor look for releases, so the reason from detection
    // serves as the error and no request is made.
    check.error = support.reason;
  }
  // Recorded before the lock is released, so results reach the slot in the order the checks ran.
  auto recorded = runtime.record_check(std::move(check));
  held.unlock();
  co_return AppUpdateCheckResult{std::move(support), std::move(recorded)};
}

// The result is taken by reference and this is a coroutine, so the caller must keep it alive until
// the awaitable has finished, as startup_check does with its local.
asio::awaitable<void> announce_check(AppHandle app, const AppUpdateCheckResult& result, bool wait) {
  const auto& update = result.last_check.update;
  if (!update) co_return;
  app.emit(kAppUpdateAvailableEvent, json::to_value(AppUpdateAvailableEvent{*update}));
  // The event above goes out for every update found; the download follows only for one this
  // install can put in place itself and does not already have.
  if (!result.support.supported || !update->installable || update->downloaded) co_return;
  if (wait)
    co_await download_update_in_background(std::move(app));
  else
    rt::spawn(download_update_in_background(std::move(app)), "background update download");
}

namespace {

// Keeps its own copy of the handle: the check outlives the caller.
asio::awaitable<void> startup_check(AppHandle app) {
  // With the default seams this is four seconds.
  co_await rt::sleep(update_seams().startup_delay);
  if (!app.state) co_return;
  // The handle is copied here because it is needed again for the announcement, where it is moved.
  auto result = co_await check_for_update(app);
  co_await announce_check(std::move(app), result, true);
}

// The download raced against its whole-download limit: none when the limit
// came first (the transfer is then dropped with its connection).
using DownloadOutcome = std::expected<PackageFile, UpdaterError>;

// Three outcomes: an empty optional for a timeout, an error inside for a failed download, or the
// package file. Updater and update are references and must stay alive while the caller awaits
// this.
asio::awaitable<std::optional<DownloadOutcome>> download_within_limit(const Updater& updater,
                                                                      const UpdateHandle& update,
                                                                      Updater::OnChunk on_chunk,
                                                                      Updater::OnFinish on_finish) {
  using namespace asio::experimental::awaitable_operators;
  // The operator finishes with the first side that completes without throwing and cancels the
  // other. A download error is a returned value, not an exception, so it ends the race at once
  // instead of waiting for the limit. Index 0 is the download, index 1 the timer.
  auto raced = co_await (
      updater.download(update, std::move(on_chunk), std::move(on_finish), update_package_dir()) ||
      rt::sleep(kWholeDownloadLimit));
  if (raced.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(raced));
}

std::optional<std::filesystem::path> install_destination() {
  if (auto seam = update_seams().install_path) return seam;
  // The AppImage runtime sets this variable to the path of the image file, which is the file to
  // replace. An empty value counts as unset, and with no destination install_app_update reports
  // that it cannot install.
  if (const char* appimage = std::getenv("APPIMAGE"); appimage && *appimage)
    return std::filesystem::path(appimage);
  return std::nullopt;
}

}  // namespace

std::filesystem::path update_package_dir() { return paths::velk_home() / "updates"; }

void spawn_startup_check(const AppHandle& app) {
  rt::spawn(startup_check(app), "start-up update check");
}

// ---- download and install ---------------------------------------------------

asio::awaitable<void> download_update_in_background(AppHandle app) {
  if (!app.state) co_return;
  // A copy of the shared handles, which keeps the lock and the cache alive for as long as this
  // coroutine uses them.
  const auto runtime = app.update_runtime();
  // Held until the coroutine ends, on each early return too, so a background download and an
  // install take turns.
  auto held = co_await runtime.install_lock->lock();
  auto support = co_await rt::blocking([] { return detect_support_status(); });
  auto updater = Updater::build(updater_settings(), support.bundle_type, kUpdateRequestTimeout);
  if (!updater) {
    log::warn(kUpdatesTarget, "Update auto-download check failed",
              {log::kv("error", format_updater_error(updater.error()))});
    co_return;
  }
  // The release is looked up again because the recorded check holds only display data, while
  // downloading needs the updater's own handle. The version found may therefore be newer than the
  // announced one.
  auto release = co_await updater->check();
  if (!release) {
    log::warn(kUpdatesTarget, "Update auto-download check failed",
              {log::kv("error", format_updater_error(release.error()))});
    co_return;
  }
  if (!*release) co_return;
  auto update = std::move(**release);
  // Tested once the lock is held, so of two downloads queued for the same version the second finds
  // the first one's package and stops.
  if (runtime.downloaded_version() == update.version) co_return;
  auto outcome = co_await download_within_limit(*updater, update, nullptr, nullptr);
  if (!outcome) {
    log::warn(kUpdatesTarget, "Update auto-download timed out");
    co_return;
  }
  if (!*outcome) {
    log::warn(kUpdatesTarget, "Update auto-download failed",
              {log::kv("error", format_updater_error(outcome->error()))});
    co_return;
  }
  log::info(kUpdatesTarget, "Update downloaded in the background",
            {log::kv("version", update.version)});
  // The version is copied before update is moved into the package, since it is read from that same
  // object.
  std::string version = update.version;
  cache_downloaded_package(
      app, runtime, DownloadedPackage{std::move(version), std::move(update), std::move(**outcome)});
}

// Sends started, then progress messages if it has to download, then downloadFinished and
// installing. With a cached package there is no progress message. Errors found before the install
// step end the call; those at the install step put the package back in the cache first.
asio::awaitable<std::expected<void, std::string>> install_app_update(
    AppHandle app, std::shared_ptr<Channel> channel) {
  const auto runtime = app.update_runtime();
  auto held = co_await runtime.install_lock->lock();
  auto support = co_await rt::blocking([] { return detect_support_status(); });
  if (!support.supported)
    co_return std::unexpected(support.reason.value_or("This VELK build cannot update itself."));
  auto send = [&channel](const Json& message) {
    try {
      if (channel) channel->send(message);
    } catch (...) {
      // Fire and forget: a lost message does not stop the install.
    }
  };
  send(install_started_event());

  // A failure to build the updater is not reported yet. With a cached package it surfaces at the
  // install step, where the package is returned to the cache; without one it is returned just
  // below.
  auto updater = Updater::build(updater_settings(), support.bundle_type, kInstallRequestTimeout);
  auto package = runtime.take_downloaded_if_current();
  if (package) {
    send(install_download_finished_event());
  } else {
    if (!updater) co_return std::unexpected(format_updater_error(updater.error()));
    VELK_CO_TRY_MAP(auto release, co_await updater->check(), format_updater_error);
    if (!release) co_return std::unexpected(std::string("No update is available."));
    auto update = std::move(*release);
    std::uint64_t counter = 0;
    // Both callbacks refer to locals of this coroutine, which stay alive because the download is
    // awaited here.
    auto on_chunk = [&](std::size_t length, std::optional<std::uint64_t> total) {
      const auto max = std::numeric_limits<std::uint64_t>::max();
      // Chunk lengths add up to a running total that stops at the largest 64-bit value. Comparing
      // with max - counter avoids the overflow that adding first could cause: near the top, with 5
      // left and a chunk of 8, the counter becomes max instead of wrapping to 2.
      counter = length > max - counter ? max : counter + length;
      send(install_progress_event(counter, total));
    };
    auto on_finish = [&] { send(install_download_finished_event()); };
    auto outcome = co_await download_within_limit(*updater, update, on_chunk, on_finish);
    if (!outcome)
      co_return std::unexpected(std::string("Timed out downloading the update package."));
    if (!*outcome) co_return std::unexpected(format_updater_error(outcome->error()));
    std::string version = update.version;
    package = DownloadedPackage{std::move(version), std::move(update), std::move(**outcome)};
  }

  send(install_installing_event());
  auto destination = install_destination();
  // A default-constructed value means success, so each branch below has to assign its own result.
  std::expected<void, UpdaterError> installed;
  if (!updater) {
    installed = std::unexpected(updater.error());
  } else if (!destination) {
    installed = std::unexpected(
        UpdaterError{UpdaterError::Kind::Other,
                     fmt::format("This VELK build cannot install {} packages by itself.",
                                 support.bundle_type.value_or("unpackaged")),
                     {}});
  } else {
    const Updater& u = *updater;
    const DownloadedPackage& p = *package;
    // The install runs on the blocking pool. Its references stay valid because this coroutine is
    // suspended, with its locals intact, until the call returns.
    installed = co_await rt::blocking(
        [&u, &p, &destination] { return u.install(p.update, p.file, *destination); });
  }
  if (!installed) {
    auto text = format_updater_error(installed.error());
    // Hands the package back so that another attempt can skip the download, provided the last
    // check still names its version. If it does, the update is marked downloaded and announced
    // again.
    cache_downloaded_package(app, runtime, std::move(*package));
    co_return std::unexpected(std::move(text));
  }
  // The seam is copied out and called without the seams lock. Success is returned only on this
  // path, since otherwise the process restarts.
  if (auto restart = update_seams().restart) {
    restart(*destination);
    co_return std::expected<void, std::string>{};
  }
  // Must not return: nothing follows that would give the coroutine a result.
  restart_into(*destination);
}

// ---- test seams ------------------------------------------------------------

void set_update_seams_for_testing(UpdateTestSeams seams) {
  std::lock_guard lock(seams_mutex());
  // Replaces the whole set, so a seam left out of the argument falls back to its default.
  seams_value() = std::move(seams);
}

// Restores the update seams only; the flatpak path and the updater settings that
// honour_update_test_environment may have changed are kept elsewhere and stay as they are.
void reset_update_seams_for_testing() { set_update_seams_for_testing({}); }

// Returns a copy, so callers can use paths and call the restart hook after the lock is released.
UpdateTestSeams update_seams() {
  std::lock_guard lock(seams_mutex());
  return seams_value();
}

void honour_update_test_environment() {
  // A variable set to an empty string counts as not set.
  auto var = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
  };
  UpdateTestSeams seams;
  seams.bundle_code = var("VELK_TEST_UPDATE_BUNDLE");
  // Just the exact value "1" switches this on; "true" or "yes" leaves it off.
  seams.force_supported = var("VELK_TEST_UPDATE_SUPPORTED") == "1";
  if (auto p = var("VELK_TEST_OS_RELEASE")) seams.os_release_path = *p;
  if (auto p = var("VELK_TEST_UPDATE_INSTALL_PATH")) seams.install_path = *p;
  if (auto p = var("VELK_TEST_FLATPAK_INFO")) host::set_flatpak_info_path_for_testing(*p);
  set_update_seams_for_testing(std::move(seams));

  auto feed = var("VELK_TEST_UPDATE_FEED");
  auto key = var("VELK_TEST_UPDATE_PUBKEY");
  auto ca = var("VELK_TEST_UPDATE_CA");
  // Settings are written back only when a variable asks for it, and start from the current ones,
  // so setting the feed alone keeps the key and the CA file. A given feed replaces the entire
  // endpoint list.
  if (feed || key || ca) {
    auto settings = updater_settings();
    if (feed) settings.endpoints = {*feed};
    if (key) settings.pubkey = *key;
    if (ca) settings.ca_file = *ca;
    set_updater_settings_for_testing(std::move(settings));
  }
}

}  // namespace velk::app_updates
