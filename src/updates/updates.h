// The self-updater: what this install may do about updates (support
// detection), the update records the backend and the UI exchange, the state
// kept for the life of the process (the last check's result, at most one
// downloaded package, and the two locks that keep checks, background
// downloads and installs from running over each other), the update check
// with its notification, and the signed download and install. Nothing of it
// is persisted.
//
// Locks: the slot and the cache are plain mutexes held only to copy or
// replace a value, never together and never across a wait. `check_lock` is
// held for a whole update check, `install_lock` for a whole background
// download or install; the two are never held together.
//
// Detection runs host probes (command lookups), so it never runs on the
// main thread or a run-time worker: the checks call it through the blocking
// pool, and `get_app_update_status` answers from there.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec.h"
#include "core/ipc.h"
#include "core/locks.h"
#include "core/runtime.h"
#include "updates/updater.h"

namespace velk {
struct AppHandle;
}

namespace velk::app_updates {

inline constexpr std::string_view kAppUpdateAvailableEvent = "app-updates://available";

// ---- records (every key written, null for an absent value) ---------------

struct AppUpdateSupportStatus {
  bool supported = false;
  bool can_check = false;
  std::string platform;
  std::string arch;
  std::string channel;
  std::optional<std::string> bundle_type;
  std::optional<std::string> reason;
  VELK_RECORD(AppUpdateSupportStatus, required("supported", &T::supported),
              required("canCheck", &T::can_check), required("platform", &T::platform),
              required("arch", &T::arch), required("channel", &T::channel),
              optional("bundleType", &T::bundle_type).written_as_null(),
              optional("reason", &T::reason).written_as_null());
};

// One newer release.
struct AppUpdateInfo {
  std::string current_version;
  std::string version;  // as the source gave it, not normalised
  std::optional<std::string> date;
  std::optional<std::string> body;
  bool installable = false;
  bool downloaded = false;
  VELK_RECORD(AppUpdateInfo, required("currentVersion", &T::current_version),
              required("version", &T::version), optional("date", &T::date).written_as_null(),
              optional("body", &T::body).written_as_null(),
              required("installable", &T::installable), required("downloaded", &T::downloaded));
};

// The outcome of one update check; `update` and `error` are never both set.
struct AppUpdateLastCheck {
  std::string checked_at;
  std::optional<AppUpdateInfo> update;
  std::optional<std::string> error;
  VELK_RECORD(AppUpdateLastCheck, required("checkedAt", &T::checked_at),
              optional("update", &T::update).written_as_null(),
              optional("error", &T::error).written_as_null());
};

struct AppUpdateStatus {
  AppUpdateSupportStatus support;
  std::optional<AppUpdateLastCheck> last_check;
  VELK_RECORD(AppUpdateStatus, required("support", &T::support),
              optional("lastCheck", &T::last_check).written_as_null());
};

struct AppUpdateCheckResult {
  AppUpdateSupportStatus support;
  AppUpdateLastCheck last_check;
  VELK_RECORD(AppUpdateCheckResult, required("support", &T::support),
              required("lastCheck", &T::last_check));
};

struct AppUpdateAvailableEvent {
  AppUpdateInfo update;
  VELK_RECORD(AppUpdateAvailableEvent, required("update", &T::update));
};

// The install channel's messages, {"type": ...} in the variant's key order.
Json install_started_event();
Json install_progress_event(std::uint64_t downloaded, std::optional<std::uint64_t> total);
Json install_download_finished_event();
Json install_installing_event();

// ---- support detection ------------------------------------------------------

// What detection found on the machine, before a channel is chosen.
struct SupportFacts {
  std::optional<std::string> bundle_type;  // "deb", "rpm", "appimage", "msi", "nsis"
  std::optional<std::string> os_release;   // the file's text; none when unreadable
  bool flatpak = false;
  bool dpkg_found = false;
  bool rpm_found = false;
};

// The package format of a packaging code ("DEB", "RPM", "APP", "MSI",
// "NSS"); anything else has none.
std::optional<std::string> bundle_type_from_code(std::string_view code);
// The lower-cased words of the ID and ID_LIKE keys of os-release text.
std::vector<std::string> os_release_words(std::string_view text);
// A status that cannot update itself: `canCheck` exactly for the channels
// "linux_pkg" and "flatpak".
AppUpdateSupportStatus unsupported(const SupportFacts& facts, std::string channel,
                                   std::string reason);
// The channel and reason the facts give.
AppUpdateSupportStatus support_status_from(const SupportFacts& facts);
// Reads the facts afresh (a file, two command lookups) and chooses. Blocks:
// only where blocking is allowed.
AppUpdateSupportStatus detect_support_status();

// ---- the update check ---------------------------------------------------

struct UpdateManifest {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  VELK_RECORD(UpdateManifest, required("version", &T::version), optional("notes", &T::notes),
              optional("pub_date", &T::pub_date));
};

std::optional<std::vector<std::uint64_t>> parse_version_parts(std::string_view version);
// Whether `candidate` is newer than `current`; none when either is not a version.
std::optional<bool> version_is_newer(std::string_view candidate, std::string_view current);
std::optional<AppUpdateInfo> notify_update_from_manifest(const std::string& current_version,
                                                         const UpdateManifest& manifest);
AppUpdateInfo update_info(const UpdateHandle& release,
                          const std::optional<std::string>& downloaded_version);
boost::asio::awaitable<std::expected<UpdateManifest, std::string>> fetch_update_manifest();

// ---- runtime state ---------------------------------------------------------

// A complete, signature-checked update package and the updater's handle
// that installs it. The package is a file of its own, never held in memory;
// the cache owns it until an install takes it.
template <class Handle>
struct BasicDownloadedPackage {
  std::string version;  // its identity, compared byte for byte
  Handle update{};
  PackageFile file;
};

template <class Handle>
struct BasicPackageCache {
  std::optional<BasicDownloadedPackage<Handle>> package;  // at most one
};

using DownloadedPackage = BasicDownloadedPackage<UpdateHandle>;
using PackageCache = BasicPackageCache<UpdateHandle>;

// Every member is a shared handle: copies of the runtime share its state.
struct AppUpdateRuntime {
  // The fresh state: no last check, no package, both locks free.
  AppUpdateRuntime();

  std::shared_ptr<Guarded<std::optional<AppUpdateLastCheck>>> last_check_slot;
  std::shared_ptr<Guarded<PackageCache>> package_cache;
  std::shared_ptr<rt::AsyncMutex> check_lock;
  std::shared_ptr<rt::AsyncMutex> install_lock;

  std::optional<AppUpdateLastCheck> last_check() const;
  std::optional<std::string> downloaded_version() const;
  // Stores the check, its update marked downloaded when the cached package
  // has that version, and returns what was stored.
  AppUpdateLastCheck record_check(AppUpdateLastCheck check) const;
  // The cached package when it belongs to the last check's update; a
  // package of another version is dropped.
  std::optional<DownloadedPackage> take_downloaded_if_current() const;
};

// Caches the package; when the last check reported its version, marks that
// update downloaded and announces it.
void cache_downloaded_package(const AppHandle& app, const AppUpdateRuntime& runtime,
                              DownloadedPackage package);

// One check under `check_lock`, recorded; never fails.
boost::asio::awaitable<AppUpdateCheckResult> check_for_update(AppHandle app);
// The check's announcement and background download, as the start-up check
// and the command share them: `wait` runs the download inside the caller.
boost::asio::awaitable<void> announce_check(AppHandle app, const AppUpdateCheckResult& result,
                                            bool wait);

// Starts the start-up update check as a task and returns at once; whatever
// fails stays inside that task.
void spawn_startup_check(const AppHandle& app);

// Where downloads keep their unnamed package files: <home>/updates.
std::filesystem::path update_package_dir();

// The quiet download of the last check's installable update into the cache.
boost::asio::awaitable<void> download_update_in_background(AppHandle app);

// Installs the cached package or a fresh download, messages on `channel`,
// then restarts; the error text when it cannot.
boost::asio::awaitable<std::expected<void, std::string>> install_app_update(
    AppHandle app, std::shared_ptr<Channel> channel);

// ---- test seams ------------------------------------------------------------

struct UpdateTestSeams {
  std::optional<std::string> bundle_code;                // in place of the executable's marker
  bool force_supported = false;                          // detection reports `supported`
  std::optional<std::filesystem::path> os_release_path;  // in place of /etc/os-release
  std::optional<std::filesystem::path> install_path;     // where an install writes the package
  std::chrono::seconds startup_delay{4};
  // In place of restarting into the installed program (in-process tests).
  std::function<void(const std::filesystem::path& installed)> restart;
};

void set_update_seams_for_testing(UpdateTestSeams seams);
void reset_update_seams_for_testing();
UpdateTestSeams update_seams();

// Under --automation only (the window's and velk-cmd's switch): reads the
// seams and the updater's settings from VELK_TEST_UPDATE_* variables (FEED,
// PUBKEY, CA, BUNDLE, SUPPORTED, OS_RELEASE, INSTALL_PATH, FLATPAK_INFO).
void honour_update_test_environment();

}  // namespace velk::app_updates
