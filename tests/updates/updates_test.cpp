// The self-updater: its runtime state, support detection, version order,
// package signatures, the update check against a loopback HTTPS feed, and
// the download and install through the test seams (forced bundle type and
// support, an install location in the test's own directory, a recorded
// restart).
#include "updates/updates.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include "app/app.h"
#include "app/app_info.h"
#include "app/app_state.h"
#include "commands/command_table.h"
#include "core/host_command.h"
#include "core/log.h"
#include "support/eventually.h"
#include "support/host_stubs.h"
#include "support/temp_home.h"
#include "support/update_feed.h"

namespace velk::testing {
namespace {

using namespace app_updates;
namespace fs = std::filesystem;

// Events by name, in order.
class UpdateEvents : public EventEmitter {
 public:
  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(std::string(event), payload);
  }
  std::vector<Json> payloads(std::string_view name) {
    std::lock_guard lock(mu_);
    std::vector<Json> out;
    for (const auto& [n, p] : events_)
      if (n == name) out.push_back(p);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, Json>> events_;
};

class UpdateInstallChannel : public Channel {
 public:
  void send(const Json& message) override {
    std::lock_guard lock(mu_);
    messages_.push_back(message);
  }
  std::vector<Json> messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }
  std::vector<std::string> types() {
    std::vector<std::string> out;
    for (const auto& m : messages()) out.push_back(m["type"].get<std::string>());
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<Json> messages_;
};

std::string read_update_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

AppUpdateLastCheck update_check_reporting(std::optional<std::string> version) {
  AppUpdateLastCheck check{.checked_at = "2026-12-16T10:00:00+00:00"};
  if (version)
    check.update =
        AppUpdateInfo{.current_version = "26.8.14", .version = *version, .installable = true};
  return check;
}

PackageFile package_holding(const std::string& text) {
  auto file = PackageFile::create(fs::temp_directory_path());
  EXPECT_TRUE(file) << file.error();
  EXPECT_TRUE(file->append(text));
  return std::move(*file);
}

std::string package_text(const PackageFile& file) {
  std::string text(file.size(), '\0');
  EXPECT_EQ(::pread(file.fd(), text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  return text;
}

DownloadedPackage update_package_of(std::string version) {
  return DownloadedPackage{.version = std::move(version), .file = package_holding("\x01\x02\x03")};
}

TEST(AppUpdateRuntime, StartsEmptyWithFreeLocksAndCopiesShareIt) {
  AppUpdateRuntime runtime;
  EXPECT_EQ(runtime.last_check_slot->with([](auto& slot) { return slot.has_value(); }), false);
  EXPECT_EQ(
      runtime.package_cache->with([](PackageCache& cache) { return cache.package.has_value(); }),
      false);
  EXPECT_FALSE(runtime.last_check());
  EXPECT_FALSE(runtime.downloaded_version());
  EXPECT_FALSE(runtime.take_downloaded_if_current());
  auto check = runtime.check_lock->try_lock();
  auto install = runtime.install_lock->try_lock();
  EXPECT_TRUE(check);
  EXPECT_TRUE(install);  // the two locks are distinct

  AppUpdateRuntime copy = runtime;
  ASSERT_TRUE(copy.package_cache->with([](PackageCache& cache) {
    cache.package = DownloadedPackage{.version = "2.0.0", .file = package_holding("\x01\x02\x03")};
  }));
  EXPECT_EQ(runtime.package_cache->with([](PackageCache& cache) { return cache.package->version; }),
            "2.0.0");
  EXPECT_FALSE(copy.check_lock->try_lock());

  // Each fresh runtime has state of its own.
  AppUpdateRuntime other;
  EXPECT_EQ(
      other.package_cache->with([](PackageCache& cache) { return cache.package.has_value(); }),
      false);
}

TEST(AppUpdateRuntime, RecordingMarksOnlyTheCachedVersionDownloaded) {
  struct Case {
    std::optional<std::string> cached;
    bool downloaded;
  };
  for (const auto& c : {Case{"2.0.0", true}, Case{"1.9.0", false}, Case{std::nullopt, false}}) {
    AppUpdateRuntime runtime;
    if (c.cached) {
      AppHandle none;
      cache_downloaded_package(none, runtime, update_package_of(*c.cached));
    }
    auto stored = runtime.record_check(update_check_reporting("2.0.0"));
    EXPECT_EQ(stored.update->downloaded, c.downloaded) << c.cached.value_or("empty");
    EXPECT_EQ(runtime.last_check()->update->downloaded, c.downloaded);
  }
  // Never set back to false.
  AppUpdateRuntime runtime;
  auto already = update_check_reporting("2.0.0");
  already.update->downloaded = true;
  EXPECT_TRUE(runtime.record_check(already).update->downloaded);
}

TEST(AppUpdateRuntime, TakingHandsOutOnlyThePackageOfTheLastCheck) {
  AppHandle none;
  AppUpdateRuntime runtime;
  cache_downloaded_package(none, runtime, update_package_of("2.0.0"));

  // A check without an update leaves the cache alone.
  runtime.record_check(update_check_reporting(std::nullopt));
  EXPECT_FALSE(runtime.take_downloaded_if_current());
  EXPECT_EQ(runtime.downloaded_version(), "2.0.0");

  runtime.record_check(update_check_reporting("2.0.0"));
  auto taken = runtime.take_downloaded_if_current();
  ASSERT_TRUE(taken);
  EXPECT_EQ(package_text(taken->file), "\x01\x02\x03");
  EXPECT_FALSE(runtime.take_downloaded_if_current());

  // A package of another version is dropped, not kept.
  cache_downloaded_package(none, runtime, update_package_of("2.0.0"));
  runtime.record_check(update_check_reporting("2.1.0"));
  EXPECT_FALSE(runtime.take_downloaded_if_current());
  EXPECT_FALSE(runtime.downloaded_version());
}

TEST(AppUpdateRuntime, CachingTheReportedVersionMarksItAndAnnouncesItOnce) {
  auto events = std::make_shared<UpdateEvents>();
  AppHandle app{nullptr, events};
  AppUpdateRuntime runtime;

  cache_downloaded_package(app, runtime, update_package_of("2.0.0"));  // nothing reported yet
  runtime.record_check(update_check_reporting("2.1.0"));
  cache_downloaded_package(app, runtime, update_package_of("2.0.0"));  // another version
  EXPECT_TRUE(events->payloads(kAppUpdateAvailableEvent).empty());

  cache_downloaded_package(app, runtime, update_package_of("2.1.0"));
  EXPECT_EQ(runtime.downloaded_version(), "2.1.0");  // the second replaced the first
  EXPECT_TRUE(runtime.last_check()->update->downloaded);
  auto announced = events->payloads(kAppUpdateAvailableEvent);
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(
      json::dump(announced[0]),
      R"({"update":{"currentVersion":"26.8.14","version":"2.1.0","date":null,"body":null,"installable":true,"downloaded":true}})");
}

// ---- support detection -----------------------------------------------------

TEST(AppUpdateSupport, OsReleaseWords) {
  struct Case {
    const char* text;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"ID=ubuntu\n", {"ubuntu"}},
      {"NAME=Mint\nID=linuxmint\nID_LIKE=\"ubuntu debian\"\r\n", {"linuxmint", "ubuntu", "debian"}},
      {"ID=Debian\n", {"debian"}},
      {"id=debian\n ID=debian\nID_LIKE\n", {}},  // keys are verbatim
      {"ID=\"'fedora'\"\n", {"fedora"}},         // double, then single quotes
      {"ID='\"fedora\"'\n", {"\"fedora\""}},     // the other way round: left on
      {"ID=  \t\nID_LIKE=\"\"\n", {}},
      {"ID=arch=linux\nID=debian\nID=debian\n", {"arch=linux", "debian", "debian"}},
  };
  for (const auto& c : cases) EXPECT_EQ(os_release_words(c.text), c.words) << c.text;
}

// Detection as a whole: the packaging code, /etc/os-release (by the seam),
// the Flatpak marker and the two command lookups, with stubs on PATH.
TEST(AppUpdateSupport, DetectionTable) {
  TempHome home;
  HostStubs stubs;
  TempDir dir("velk-os-release");
  const fs::path flatpak_info = dir.path() / "flatpak-info";
  std::ofstream(flatpak_info) << "[Application]\n";
  const std::string pkg = "This Linux install should be updated by its package manager.";
  const std::string no_match = "This Linux install does not match a known package-manager distro.";
  const std::string no_tool = "This Linux install is missing its package-manager tooling.";
  const std::string no_bundle = "This Linux install is not managed by a VELK self-updater bundle.";
  const std::string flatpak =
      "This Flatpak build updates through \"flatpak update\", not through VELK itself.";
  struct Case {
    const char* name;
    std::optional<std::string> code;
    std::optional<std::string> os_release;  // none: the file is missing
    std::vector<std::string> tools;         // stubs on PATH
    bool in_flatpak;
    std::string channel;
    std::string reason;
  };
  const Case cases[] = {
      {"flatpak wins", "RPM", "ID=debian\n", {"dpkg"}, true, "flatpak", flatpak},
      {"deb on ubuntu", "DEB", "ID=ubuntu\n", {"dpkg"}, false, "linux_pkg", pkg},
      {"deb on mint by ID_LIKE",
       "DEB",
       "ID=linuxmint\nID_LIKE=\"ubuntu debian\"\n",
       {"dpkg"},
       false,
       "linux_pkg",
       pkg},
      {"rpm on fedora", "RPM", "ID=\"fedora\"\n", {"rpm"}, false, "linux_pkg", pkg},
      {"rpm on debian", "RPM", "ID=debian\n", {"rpm", "dpkg"}, false, "package_manager", no_match},
      {"deb without dpkg", "DEB", "ID=Debian\n", {"rpm"}, false, "package_manager", no_tool},
      {"deb without os-release", "DEB", std::nullopt, {"dpkg"}, false, "package_manager", no_match},
      {"appimage", "APP", "ID=debian\n", {"dpkg"}, false, "package_manager", no_bundle},
      {"unpackaged", std::nullopt, "ID=debian\n", {"dpkg"}, false, "package_manager", no_bundle},
      {"unknown code", "ZIP", "ID=debian\n", {"dpkg"}, false, "package_manager", no_bundle},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path os_release = dir.path() / "os-release";
    fs::remove(os_release);
    if (c.os_release) std::ofstream(os_release) << *c.os_release;
    for (const char* tool : {"dpkg", "rpm"})
      fs::remove(fs::path(stubs.search_path().substr(0, stubs.search_path().find(':'))) / tool);
    for (const auto& tool : c.tools) stubs.install(tool);
    // Inside the sandbox the lookups go to the host through flatpak-spawn,
    // which finds nothing here.
    stubs.install("flatpak-spawn", "exit 1\n");
    if (c.in_flatpak) host::set_flatpak_info_path_for_testing(flatpak_info);
    set_update_seams_for_testing({.bundle_code = c.code, .os_release_path = os_release});
    stubs.clear_calls();

    auto status = detect_support_status();
    host::set_flatpak_info_path_for_testing(dir.path() / "no-flatpak-info");
    reset_update_seams_for_testing();

    EXPECT_EQ(status.channel, c.channel);
    EXPECT_EQ(status.reason, c.reason);
    EXPECT_EQ(status.can_check, c.channel != "package_manager");
    EXPECT_FALSE(status.supported);
    EXPECT_EQ(status.platform, "linux");
    EXPECT_EQ(status.arch, "x86_64");
    EXPECT_EQ(status.bundle_type, c.code ? bundle_type_from_code(*c.code) : std::nullopt);
    // Both commands are looked up every time, dpkg first; nothing is run.
    std::vector<std::string> calls;
    for (const auto& call : stubs.calls())
      if (call.find("which ") != std::string::npos) calls.push_back(call);
    const std::vector<std::string> expected_lookups =
        c.in_flatpak ? std::vector<std::string>{"flatpak-spawn --host which dpkg",
                                                "flatpak-spawn --host which rpm"}
                     : std::vector<std::string>{"which dpkg", "which rpm"};
    EXPECT_EQ(calls, expected_lookups);
  }
  EXPECT_EQ(
      json::dump(json::to_value(unsupported({}, "package_manager", no_bundle))),
      R"({"supported":false,"canCheck":false,"platform":"linux","arch":"x86_64","channel":"package_manager","bundleType":null,"reason":")" +
          no_bundle + "\"}");
}

// ---- versions --------------------------------------------------------------

TEST(AppUpdateVersions, PartsAndTheManifestsNewerRelease) {
  using Parts = std::optional<std::vector<std::uint64_t>>;
  EXPECT_EQ(parse_version_parts(" vV26.08.15-beta+7 "),
            Parts(std::vector<std::uint64_t>{26, 8, 15}));
  EXPECT_EQ(parse_version_parts("18446744073709551615"),
            Parts(std::vector<std::uint64_t>{18446744073709551615ull}));
  for (const char* bad :
       {"latest", "26..1", "", "-1", "+1", "v", "18446744073709551616", "1. 2", "1.2."})
    EXPECT_EQ(parse_version_parts(bad), std::nullopt) << bad;

  struct Case {
    const char* manifest;
    bool newer;
  };
  for (const auto& c : {Case{"v26.9.0", true}, Case{"26.8.14", false},
                        Case{"26.8.14-beta.1", false}, Case{"26.8.14.1", true}, Case{"26.8", false},
                        Case{"26.08.15", true}, Case{"26.10.0", true}, Case{"latest", false}}) {
    auto found = notify_update_from_manifest("26.8.14", UpdateManifest{.version = c.manifest});
    EXPECT_EQ(found.has_value(), c.newer) << c.manifest;
    if (found) {
      EXPECT_EQ(found->version, c.manifest);
      EXPECT_FALSE(found->installable);
      EXPECT_FALSE(found->downloaded);
    }
  }
  auto notes = [](std::optional<std::string> text) {
    return notify_update_from_manifest("26.8.14",
                                       UpdateManifest{.version = "27", .notes = std::move(text)})
        ->body;
  };
  EXPECT_EQ(notes("  \n\t "), std::nullopt);
  EXPECT_EQ(notes("  fixes \n"), "fixes");
  EXPECT_EQ(notes(std::nullopt), std::nullopt);
  EXPECT_FALSE(notify_update_from_manifest("current", UpdateManifest{.version = "27"}));
}

// ---- signatures ------------------------------------------------------------

TEST(AppUpdateSignatures, OnlyThePackageSignedByTheKeyVerifies) {
  UpdateFeed feed;
  auto key = minisign::read_public_key(feed.public_key_base64());
  ASSERT_TRUE(key) << key.error();
  EXPECT_TRUE(minisign::read_public_key(feed.public_key()));
  EXPECT_FALSE(minisign::read_public_key("not a key"));

  const std::string package = "#!/bin/sh\necho new version\n";
  const std::vector<std::uint8_t> bytes(package.begin(), package.end());
  const auto signature = feed.sign(package);
  EXPECT_TRUE(minisign::verify(*key, bytes, signature));

  // Legacy "Ed" signatures, written by minisign -l.
  {
    std::ofstream(feed.dir() / "legacy") << package;
    proc::Command cmd{.program = "/usr/bin/minisign",
                      .args = {"-S", "-l", "-s", "feed.sec", "-m", "legacy", "-t", "legacy"},
                      .cwd = feed.dir()};
    ASSERT_TRUE(proc::run_blocking(std::move(cmd)));
    EXPECT_TRUE(minisign::verify(*key, bytes, read_update_file(feed.dir() / "legacy.minisig")));
  }

  auto tampered = bytes;
  tampered.back() ^= 1;
  std::string comment_changed = signature;
  comment_changed.replace(comment_changed.find("velk test package"), 4, "VELK");
  struct Case {
    const char* name;
    std::vector<std::uint8_t> message;
    std::string signature;
  };
  const Case refused[] = {
      {"other bytes", tampered, signature},
      {"other key", bytes, feed.sign(package, true)},
      {"altered trusted comment", bytes, comment_changed},
      {"not a signature", bytes, "untrusted comment: x\nnonsense\n"},
      {"empty", bytes, ""},
  };
  for (const auto& c : refused)
    EXPECT_FALSE(minisign::verify(*key, c.message, c.signature)) << c.name;
}

// ---- the check and the install ------------------------------------------------

class AppUpdatesFlow : public ::testing::Test {
 protected:
  AppUpdatesFlow() {
    auto manager = ConfigManager::create();
    EXPECT_TRUE(manager);
    app.state = std::make_shared<AppState>(std::move(*manager), WorkspaceIndex{});
    app.events = events;
    std::ofstream(os_release()) << "ID=debian\n";
    set_updater_settings_for_testing(feed.settings());
  }
  ~AppUpdatesFlow() override {
    reset_update_seams_for_testing();
    reset_updater_settings_for_testing();
  }

  fs::path os_release() const { return install_dir.path() / "os-release"; }
  fs::path installed() const { return install_dir.path() / "velk"; }

  // A deb install on Debian with dpkg: only the manifest is read.
  void as_package_install() {
    stubs.install("dpkg");
    set_update_seams_for_testing({.bundle_code = "DEB", .os_release_path = os_release()});
  }
  // An install forced to update itself, installing into the test's directory.
  void as_self_updating(std::optional<fs::path> destination = std::nullopt) {
    set_update_seams_for_testing({.bundle_code = "APP",
                                  .force_supported = true,
                                  .os_release_path = os_release(),
                                  .install_path = destination.value_or(installed()),
                                  .startup_delay = std::chrono::seconds(0),
                                  .restart = [this](const fs::path& p) {
                                    std::lock_guard lock(mu);
                                    restarts.push_back(p);
                                  }});
  }
  std::vector<fs::path> restarted() {
    std::lock_guard lock(mu);
    return restarts;
  }

  AppUpdateCheckResult check() { return rt::block_on(check_for_update(app)); }
  std::expected<void, std::string> install(const std::shared_ptr<UpdateInstallChannel>& channel) {
    return rt::block_on(install_app_update(app, channel));
  }
  std::vector<Json> announced() { return events->payloads(kAppUpdateAvailableEvent); }

  TempHome home;
  HostStubs stubs;
  UpdateFeed feed;
  TempDir install_dir{"velk-update-install"};
  std::shared_ptr<UpdateEvents> events = std::make_shared<UpdateEvents>();
  AppHandle app;
  std::mutex mu;
  std::vector<fs::path> restarts;
  const std::string package = "#!/bin/sh\necho 26.9.0\n";
};

TEST_F(AppUpdatesFlow, ManifestCheckOutcomes) {
  as_package_install();
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::optional<std::string> version;  // the update found
    std::string error_prefix;            // or the error's beginning ("" for none)
  };
  const Case cases[] = {
      {"newer with v", 200,
       R"({"version":"v26.9.0","notes":"  Faster.  ","pub_date":"2026-09-01T00:00:00Z"})",
       "v26.9.0", ""},
      {"equal", 200, R"({"version":"26.8.14"})", std::nullopt, ""},
      {"unparsable", 200, R"({"version":"latest"})", std::nullopt, ""},
      {"404", 404, "gone", std::nullopt,
       "Release manifest request failed with status 404 Not Found."},
      {"not JSON", 200, "<html>", std::nullopt, "Failed to parse the release manifest: "},
      {"no version", 200, R"({"notes":"x"})", std::nullopt,
       "Failed to parse the release manifest: "},
      {"wrong type", 200, R"({"version":27})", std::nullopt,
       "Failed to parse the release manifest: "},
  };
  std::size_t events_before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    feed.serve("latest.json", c.status, c.body);
    auto result = check();
    EXPECT_TRUE(result.support.can_check);
    const auto& last = result.last_check;
    EXPECT_EQ(last.update.has_value(), c.version.has_value());
    if (c.version) {
      EXPECT_EQ(last.update->version, *c.version);
      EXPECT_EQ(last.update->body, "Faster.");
      EXPECT_EQ(last.update->date, "2026-09-01T00:00:00Z");
      EXPECT_FALSE(last.update->installable);
    }
    if (c.error_prefix.empty())
      EXPECT_EQ(last.error, std::nullopt);
    else
      EXPECT_TRUE(last.error && last.error->starts_with(c.error_prefix))
          << last.error.value_or("none");
    EXPECT_EQ(json::dump(json::to_value(*app.state->app_updates.last_check())),
              json::dump(json::to_value(last)));
    rt::block_on(announce_check(app, result, true));
    EXPECT_EQ(announced().size(), events_before + (c.version ? 1 : 0));
    events_before = announced().size();
  }

  // Redirects are followed, to https only.
  feed.serve("latest.json", 302, "", UpdateFeed::Length::Exact,
             {{"Location", feed.url("moved.json")}});
  feed.serve("moved.json", 200, R"({"version":"27.0.0"})");
  EXPECT_EQ(check().last_check.update->version, "27.0.0");
  feed.serve("latest.json", 302, "", UpdateFeed::Length::Exact,
             {{"Location", "http://127.0.0.1:1/latest.json"}});
  EXPECT_TRUE(check().last_check.error->starts_with("Failed to fetch the release manifest: "));

  // Nothing listening.
  auto settings = feed.settings();
  settings.endpoints = {"https://127.0.0.1:1/latest.json"};
  set_updater_settings_for_testing(settings);
  auto offline = check().last_check;
  EXPECT_TRUE(offline.error->starts_with("Failed to fetch the release manifest: "))
      << *offline.error;
  EXPECT_FALSE(offline.update);
}

TEST_F(AppUpdatesFlow, StatusCarriesTheLastCheckWithoutStartingOne) {
  as_package_install();
  auto status = [&] {
    std::promise<CallResult> answer;
    auto future = answer.get_future();
    EXPECT_TRUE(dispatch(app, Call{"get_app_update_status",
                                   Json::object(),
                                   [&answer](CallResult r) { answer.set_value(std::move(r)); },
                                   {}}));
    auto r = future.get();
    EXPECT_TRUE(r) << r.error();
    return r ? *r : Json();
  };
  feed.serve("latest.json", 404, "gone");
  auto before = status();
  EXPECT_TRUE(before["lastCheck"].is_null());
  EXPECT_EQ(before["support"]["channel"], "linux_pkg");
  EXPECT_EQ(before["support"]["bundleType"], "deb");
  EXPECT_FALSE(app.state->app_updates.last_check());

  auto checked = check();
  auto after = status();
  EXPECT_EQ(after["lastCheck"]["error"],
            "Release manifest request failed with status 404 Not Found.");
  EXPECT_EQ(after["lastCheck"]["checkedAt"], checked.last_check.checked_at);
  EXPECT_TRUE(after["lastCheck"]["checkedAt"].get<std::string>().find("+00:00") !=
              std::string::npos);
}

TEST_F(AppUpdatesFlow, AnInstallThatCannotCheckRecordsItsReasonAndCannotInstall) {
  set_update_seams_for_testing({.bundle_code = std::nullopt, .install_path = installed()});
  feed.serve_manifest(
      "26.9.0", {{"linux-x86_64", feed.publish_package("pkg", package, "26.9.0", "linux-x86_64")}});
  auto result = check();
  EXPECT_EQ(result.last_check.error,
            "This Linux install is not managed by a VELK self-updater bundle.");
  EXPECT_FALSE(result.last_check.update);

  auto channel = std::make_shared<UpdateInstallChannel>();
  EXPECT_EQ(install(channel).error(),
            "This Linux install is not managed by a VELK self-updater bundle.");
  EXPECT_TRUE(channel->messages().empty());
  EXPECT_FALSE(fs::exists(installed()));
}

TEST_F(AppUpdatesFlow, StartupCheckAnnouncesDownloadsAndTheInstallTakesTheCachedPackage) {
  as_self_updating();
  feed.serve_manifest("26.9.0",
                      {{"linux-x86_64-appimage",
                        feed.publish_package("pkg", package, "26.9.0", "linux-x86_64-appimage")}},
                      {{"notes", "New."}, {"pub_date", "2026-09-01T12:30:00Z"}});
  spawn_startup_check(app);
  ASSERT_TRUE(eventually([&] { return announced().size() == 2; }));
  auto first = announced()[0]["update"];
  EXPECT_EQ(
      json::dump(first),
      R"({"currentVersion":"26.8.14","version":"26.9.0","date":"2026-09-01 12:30:00 +00:00","body":"New.","installable":true,"downloaded":false})");
  EXPECT_TRUE(announced()[1]["update"]["downloaded"]);
  EXPECT_EQ(app.state->app_updates.downloaded_version(), "26.9.0");

  // The feed is gone: the cached package installs without a request.
  feed.serve("latest.json", 500, "down");
  auto channel = std::make_shared<UpdateInstallChannel>();
  ASSERT_TRUE(install(channel));
  EXPECT_EQ(channel->types(),
            (std::vector<std::string>{"started", "downloadFinished", "installing"}));
  EXPECT_EQ(restarted(), std::vector<fs::path>{installed()});
  EXPECT_EQ(read_update_file(installed()), package);
  EXPECT_EQ(fs::status(installed()).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);

  // A check finding the version already cached starts no download.
  app.state->app_updates.record_check(update_check_reporting(std::nullopt));
}

TEST_F(AppUpdatesFlow, FreshDownloadStreamsProgressWithOrWithoutItsSize) {
  as_self_updating();
  const std::string big(300000, 'x');
  for (auto length : {UpdateFeed::Length::Exact, UpdateFeed::Length::None}) {
    feed.serve_manifest(
        "26.9.0",
        {{"linux-x86_64", feed.publish_package("pkg", big, "26.9.0", "linux-x86_64", length)}});
    fs::remove(installed());
    auto channel = std::make_shared<UpdateInstallChannel>();
    ASSERT_TRUE(install(channel));
    auto messages = channel->messages();
    ASSERT_GE(messages.size(), 4u);
    EXPECT_EQ(messages.front()["type"], "started");
    EXPECT_EQ(messages[messages.size() - 2]["type"], "downloadFinished");
    EXPECT_EQ(messages.back()["type"], "installing");
    std::uint64_t last = 0;
    for (std::size_t i = 1; i + 2 < messages.size(); ++i) {
      const auto& m = messages[i];
      EXPECT_EQ(m["type"], "progress");
      EXPECT_GT(m["downloaded"].get<std::uint64_t>(), last);
      last = m["downloaded"].get<std::uint64_t>();
      if (length == UpdateFeed::Length::Exact)
        EXPECT_EQ(m["total"], big.size());
      else
        EXPECT_TRUE(m["total"].is_null());
    }
    EXPECT_EQ(last, big.size());
    EXPECT_EQ(json::dump(messages[1]).substr(0, 24), R"({"type":"progress","down)");
    EXPECT_EQ(read_update_file(installed()), big);
  }
}

TEST_F(AppUpdatesFlow, RefusedPackagesInstallNothing) {
  as_self_updating();
  const std::string target = "linux-x86_64-appimage";
  struct Case {
    const char* name;
    std::function<void()> serve;
    std::string error;
  };
  const Case cases[] = {
      {"bad signature",
       [&] {
         feed.serve("pkg", 200, package);
         feed.serve_manifest(
             "26.9.0", {{target, {{"url", feed.url("pkg")}, {"signature", feed.sign("other")}}}});
       },
       "The update package was refused: the package's signature does not verify."},
      {"wrong key",
       [&] {
         feed.serve("pkg", 200, package);
         feed.serve_manifest(
             "26.9.0",
             {{target, {{"url", feed.url("pkg")}, {"signature", feed.sign(package, true)}}}});
       },
       "The update package was refused: the package was signed with another key."},
      {"truncated body",
       [&] {
         feed.serve_cut_short("pkg", package.substr(0, 10), package.size());
         feed.serve_manifest(
             "26.9.0", {{target, {{"url", feed.url("pkg")}, {"signature", feed.sign(package)}}}});
       },
       "Failed to download the update package: "},
      {"no package for the target",
       [&] {
         feed.serve_manifest("26.9.0",
                             {{"windows-x86_64",
                               feed.publish_package("pkg", package, "26.9.0", "windows-x86_64")}});
       },
       "No updater release is available for this build target (tried linux-x86_64-appimage, "
       "linux-x86_64)."},
      {"nothing newer", [&] { feed.serve_manifest("26.8.14"); }, "No update is available."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.serve();
    auto channel = std::make_shared<UpdateInstallChannel>();
    auto result = install(channel);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
    EXPECT_EQ(channel->types().front(), "started");
    EXPECT_NE(channel->types().back(), "installing");
    EXPECT_FALSE(fs::exists(installed()));
    EXPECT_FALSE(app.state->app_updates.downloaded_version());
  }
  EXPECT_TRUE(restarted().empty());

  // No key, no install.
  auto settings = feed.settings();
  settings.pubkey.clear();
  set_updater_settings_for_testing(settings);
  feed.serve_manifest("26.9.0", {{target, feed.publish_package("pkg", package, "26.9.0", target)}});
  EXPECT_EQ(install(std::make_shared<UpdateInstallChannel>()).error(),
            "The updater has no public key configured.");
  EXPECT_FALSE(fs::exists(installed()));
}

TEST_F(AppUpdatesFlow, APackageMustBeTheAnnouncedReleaseOfABoundedSize) {
  as_self_updating();
  const std::string target = "linux-x86_64-appimage";
  const std::string release = "VELK 26.9.0 " + target;
  auto entry = [&](const std::string& signature, Json extra = Json::object()) {
    Json e = extra;
    e["url"] = feed.url("pkg");
    e["signature"] = signature;
    return e;
  };
  const std::string huge = std::to_string((std::uint64_t{512} << 20) + 1);
  struct Case {
    const char* name;
    std::function<void()> serve;
    std::string error;
  };
  const Case cases[] = {
      {"the feed's version with a v, signed without",
       [&] {
         feed.serve("pkg", 200, package);
         feed.serve_manifest("v26.9.0", {{target, entry(feed.sign(package, false, release))}});
       },
       ""},
      {"signed with blanks around its words",
       [&] {
         feed.serve("pkg", 200, package);
         feed.serve_manifest(
             "26.9.0", {{target, entry(feed.sign(package, false, "VELK  26.9.0\t" + target))}});
       },
       ""},
      {"signed for a pre-release of the version",
       [&] {
         feed.serve("pkg", 200, package);
         feed.serve_manifest(
             "26.9.0", {{target, entry(feed.sign(package, false, "VELK 26.9.0-rc1 " + target))}});
       },
       "The update package was refused: its signature is for \"VELK 26.9.0-rc1 " + target +
           "\", not for \"" + release + "\" as the release feed announces."},
      {"signed for more than the release",
       [&] {
         feed.serve("pkg", 200, package);
         feed.serve_manifest("26.9.0",
                             {{target, entry(feed.sign(package, false, release + " extra"))}});
       },
       "The update package was refused: its signature is for \"" + release + " extra\""},
      {"legacy signature over the whole package",
       [&] {
         feed.serve("pkg", 200, package);
         std::ofstream(feed.dir() / "legacy") << package;
         proc::Command cmd{.program = "/usr/bin/minisign",
                           .args = {"-S", "-l", "-s", "feed.sec", "-m", "legacy", "-t", release},
                           .cwd = feed.dir()};
         ASSERT_TRUE(proc::run_blocking(std::move(cmd)));
         feed.serve_manifest("26.9.0",
                             {{target, entry(read_update_file(feed.dir() / "legacy.minisig"))}});
       },
       "The update package was refused: the package is signed in minisign's legacy form"},
      {"the feed announces more than the limit",
       [&] {
         feed.serve("pkg", 200, package);
         feed.serve_manifest(
             "26.9.0",
             {{target, entry(feed.sign(package, false, release), {{"size", std::stoull(huge)}})}});
       },
       "The update package is too large: " + huge +
           " bytes announced, at most 512 MiB are accepted."},
      {"the server announces more than the limit",
       [&] {
         feed.serve("pkg", 200, package, UpdateFeed::Length::None, {{"Content-Length", huge}});
         feed.serve_manifest("26.9.0", {{target, entry(feed.sign(package, false, release))}});
       },
       "The update package is too large: " + huge +
           " bytes announced, at most 512 MiB are accepted."},
      {"the server and the feed disagree on the size",
       [&] {
         feed.serve("pkg", 200, package);
         feed.serve_manifest("26.9.0",
                             {{target, entry(feed.sign(package, false, release), {{"size", 3}})}});
       },
       fmt::format("The update package's server announces {} bytes, the release feed 3 bytes.",
                   package.size())},
      {"fewer bytes than the feed announces",
       [&] {
         feed.serve("pkg", 200, package, UpdateFeed::Length::None);
         feed.serve_manifest(
             "26.9.0",
             {{target, entry(feed.sign(package, false, release), {{"size", package.size() + 1}})}});
       },
       fmt::format("The update package is incomplete: {} of {} bytes arrived.", package.size(),
                   package.size() + 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(installed());
    c.serve();
    auto result = install(std::make_shared<UpdateInstallChannel>());
    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error();
      EXPECT_EQ(read_update_file(installed()), package);
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
    EXPECT_FALSE(fs::exists(installed()));
    EXPECT_FALSE(app.state->app_updates.downloaded_version());
  }

  // A handle whose version is not newer than this build, signed for what
  // it is, is refused once its signature verified.
  feed.serve("pkg", 200, package);
  auto updater = Updater::build(feed.settings(), "appimage", std::chrono::seconds(20));
  ASSERT_TRUE(updater);
  UpdateHandle same{.version = "26.8.14",
                    .current_version = "26.8.14",
                    .target = target,
                    .url = feed.url("pkg"),
                    .signature = feed.sign(package, false, "VELK 26.8.14 " + target)};
  auto refused =
      rt::block_on(updater->download(same, nullptr, nullptr, home.velk_home() / "updates"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(format_updater_error(refused.error()),
            "The update package was refused: version 26.8.14 is not newer than the running version "
            "26.8.14.");
}

TEST_F(AppUpdatesFlow, AFailedInstallKeepsThePackageForTheRetry) {
  as_self_updating(install_dir.path() / "missing-dir" / "velk");
  feed.serve_manifest(
      "26.9.0", {{"linux-x86_64", feed.publish_package("pkg", package, "26.9.0", "linux-x86_64")}});
  // Recorded without the background download (the check alone).
  ASSERT_TRUE(check().last_check.update);

  auto channel = std::make_shared<UpdateInstallChannel>();
  auto failed = install(channel);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Failed to install VELK v26.9.0: ")) << failed.error();
  EXPECT_EQ(channel->types().back(), "installing");
  EXPECT_EQ(app.state->app_updates.downloaded_version(), "26.9.0");
  ASSERT_EQ(announced().size(), 1u);
  EXPECT_TRUE(announced()[0]["update"]["downloaded"]);

  fs::create_directories(install_dir.path() / "missing-dir");
  feed.serve("pkg", 404, "gone");  // the retry must not download
  auto retry = std::make_shared<UpdateInstallChannel>();
  ASSERT_TRUE(install(retry));
  EXPECT_EQ(retry->types(),
            (std::vector<std::string>{"started", "downloadFinished", "installing"}));
  EXPECT_EQ(read_update_file(install_dir.path() / "missing-dir" / "velk"), package);
}

TEST(AppUpdates, StartupCheckWithoutAStateEndsSilently) {
  set_update_seams_for_testing({.startup_delay = std::chrono::seconds(0)});
  log::Capture capture;
  auto events = std::make_shared<UpdateEvents>();
  spawn_startup_check(AppHandle{nullptr, events});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(events->payloads(kAppUpdateAvailableEvent).empty());
  EXPECT_TRUE(capture.find("Update").empty());
  reset_update_seams_for_testing();
}

}  // namespace
}  // namespace velk::testing
