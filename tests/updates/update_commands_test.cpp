// The four update commands through velk-cmd, whose --automation switch
// (like the window's) reads the updater's test seams from the environment:
// the check and its announcement, the signed install with progress on its
// channel and the restart into the installed program; and without the
// switch the same environment changes nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/cmd_session.h"
#include "support/host_stubs.h"
#include "support/temp_home.h"
#include "support/update_feed.h"

namespace velk::testing {
namespace {

namespace fs = std::filesystem;

class UpdateCommands : public ::testing::Test {
 protected:
  UpdateCommands() { std::ofstream(os_release()) << "ID=ubuntu\n"; }

  fs::path os_release() const { return dir.path() / "os-release"; }
  fs::path installed() const { return dir.path() / "velk-installed"; }
  fs::path marker() const { return dir.path() / "restarted-with"; }

  std::map<std::string, std::string> seams(const std::string& bundle, bool supported) const {
    return {{"VELK_TEST_UPDATE_FEED", feed.url("latest.json")},
            {"VELK_TEST_UPDATE_PUBKEY", feed.public_key_base64()},
            {"VELK_TEST_UPDATE_CA", feed.ca_file().string()},
            {"VELK_TEST_UPDATE_BUNDLE", bundle},
            {"VELK_TEST_UPDATE_SUPPORTED", supported ? "1" : "0"},
            {"VELK_TEST_OS_RELEASE", os_release().string()},
            {"VELK_TEST_UPDATE_INSTALL_PATH", installed().string()}};
  }

  static std::vector<Json> lines_with(const CmdRun& run, const std::string& key,
                                      const std::string& name) {
    std::vector<Json> out;
    for (const auto& line : run.lines)
      if (line.contains(key) && line[key] == name) out.push_back(line);
    return out;
  }

  TempHome home;
  HostStubs stubs;
  UpdateFeed feed;
  TempDir dir{"velk-update-commands"};
};

TEST_F(UpdateCommands, PackageInstallChecksTheManifestAndCannotInstall) {
  stubs.install("dpkg");
  feed.serve_manifest("v26.9.0", {}, {{"notes", "Notes."}});
  auto run = run_velk_cmd(home,
                          R"({"id":1,"cmd":"app_version_detail"}
{"id":2,"cmd":"check_for_app_update"}
{"id":3,"cmd":"install_app_update","args":{"onEvent":{"$channel":"install"}}}
)",
                          seams("DEB", false), 120, {"--automation"});
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  EXPECT_EQ(run.answer(1)["ok"], "26.8.14");
  const auto checked = run.answer(2)["ok"];
  EXPECT_EQ(checked["support"]["channel"], "linux_pkg");
  EXPECT_EQ(checked["support"]["canCheck"], true);
  EXPECT_EQ(checked["lastCheck"]["update"]["version"], "v26.9.0");
  EXPECT_EQ(checked["lastCheck"]["update"]["installable"], false);
  EXPECT_TRUE(checked["lastCheck"]["error"].is_null());
  auto announced = lines_with(run, "event", "app-updates://available");
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0]["payload"]["update"], checked["lastCheck"]["update"]);

  EXPECT_EQ(run.answer(3)["err"], "This Linux install should be updated by its package manager.");
  EXPECT_TRUE(lines_with(run, "channel", "install").empty());
  EXPECT_FALSE(fs::exists(installed()));
}

TEST_F(UpdateCommands, SelfUpdatingInstallDownloadsVerifiesInstallsAndRestarts) {
  const std::string program = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + marker().string() + "'\n";
  feed.serve_manifest(
      "26.9.0", {{"linux-x86_64-appimage", feed.publish_package("velk.AppImage", program, "26.9.0",
                                                                "linux-x86_64-appimage")}});
  auto run = run_velk_cmd(
      home, R"({"id":1,"cmd":"install_app_update","args":{"onEvent":{"$channel":"install"}}}
)",
      seams("APP", true), 120, {"--automation"});
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  // The restarted program answers nothing: it is the script.
  EXPECT_TRUE(run.answers().empty());
  std::vector<std::string> types;
  for (const auto& line : lines_with(run, "channel", "install"))
    types.push_back(line["message"]["type"]);
  ASSERT_GE(types.size(), 4u);
  EXPECT_EQ(types.front(), "started");
  EXPECT_EQ(types[1], "progress");
  EXPECT_EQ(types[types.size() - 2], "downloadFinished");
  EXPECT_EQ(types.back(), "installing");
  std::ifstream in(marker());
  std::stringstream args;
  args << in.rdbuf();
  EXPECT_EQ(args.str(), "--automation\n");
}

// The largest resident size the process has had, in KiB (VmHWM).
std::uint64_t peak_resident_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
  ADD_FAILURE() << "no VmHWM for " << pid;
  return 0;
}

TEST_F(UpdateCommands, APackageSignedForAnotherReleaseIsRefusedAfterItVerified) {
  // What a mirror could offer: an old build, signed for what it is, under a
  // feed entry that calls it new.
  const std::string old_build = "#!/bin/sh\necho 0.0.1\n";
  const std::string target = "linux-x86_64-appimage";
  feed.serve("velk.AppImage", 200, old_build);
  struct Case {
    const char* name;
    std::string comment;
  };
  const Case cases[] = {
      {"older version", "VELK 0.0.1 " + target},
      {"older version, no target", "VELK 0.0.1"},
      {"same version, other target", "VELK 99.0.0 linux-x86_64-deb"},
      {"no release named", "velk test package"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    feed.serve_manifest("99.0.0", {{target,
                                    {{"url", feed.url("velk.AppImage")},
                                     {"signature", feed.sign(old_build, false, c.comment)}}}});
    auto run = run_velk_cmd(
        home, R"({"id":1,"cmd":"install_app_update","args":{"onEvent":{"$channel":"install"}}}
)",
        seams("APP", true), 120, {"--automation"});
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    EXPECT_EQ(run.answer(1)["err"], "The update package was refused: its signature is for \"" +
                                        c.comment + "\", not for \"VELK 99.0.0 " + target +
                                        "\" as the release feed announces.");
    EXPECT_FALSE(fs::exists(installed()));
    EXPECT_FALSE(fs::exists(marker()));
  }
}

TEST_F(UpdateCommands, ALargePackageStreamsToDiskAndABogusSignatureFreesIt) {
  constexpr std::uint64_t kSize = std::uint64_t{192} << 20;
  feed.serve_large("velk.AppImage", kSize);
  feed.serve_manifest(
      "26.9.0",
      {{"linux-x86_64-appimage",
        {{"url", feed.url("velk.AppImage")}, {"signature", feed.sign("something else")}}}});
  auto env = seams("APP", true);
  CmdSession cmd(home, env, {"--automation"});
  cmd.send(1, "app_version_detail", Json::object());
  ASSERT_TRUE(cmd.answer(1).contains("ok"));
  const std::uint64_t before = peak_resident_kib(cmd.pid());
  cmd.send(2, "install_app_update", {{"onEvent", {{"$channel", "install"}}}});
  const Json answer = cmd.answer(2, std::chrono::seconds(240));
  EXPECT_EQ(answer["err"],
            "The update package was refused: the package's signature does not verify.");
  // Every byte arrived: the refusal is the signature's, after the download.
  std::uint64_t downloaded = 0;
  for (const auto& line : cmd.lines())
    if (line.contains("channel") && line["message"]["type"] == "progress")
      downloaded = line["message"]["downloaded"].get<std::uint64_t>();
  EXPECT_EQ(downloaded, kSize);
  const std::uint64_t after = peak_resident_kib(cmd.pid());
  RecordProperty("peak_resident_kib_before", std::to_string(before));
  RecordProperty("peak_resident_kib_after", std::to_string(after));
  EXPECT_LT(after, before + 64 * 1024)
      << "peak resident size before " << before << " KiB, after " << after << " KiB";
  EXPECT_EQ(cmd.finish(), 0);
  EXPECT_FALSE(fs::exists(installed()));
  // The unnamed package file left nothing behind.
  const auto updates = home.velk_home() / "updates";
  EXPECT_TRUE(!fs::exists(updates) || fs::is_empty(updates));
}

TEST_F(UpdateCommands, WithoutAutomationTheEnvironmentChangesNothing) {
  feed.serve_manifest(
      "26.9.0",
      {{"linux-x86_64-appimage",
        feed.publish_package("velk.AppImage", "#!/bin/sh\n", "26.9.0", "linux-x86_64-appimage")}});
  auto run = run_velk_cmd(home,
                          R"({"id":1,"cmd":"check_for_app_update"}
{"id":2,"cmd":"install_app_update","args":{"onEvent":{"$channel":"install"}}}
{"id":3,"cmd":"get_app_update_status"}
)",
                          seams("APP", true));
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  const std::string reason = "This Linux install is not managed by a VELK self-updater bundle.";
  EXPECT_EQ(run.answer(1)["ok"]["lastCheck"]["error"], reason);
  EXPECT_TRUE(run.answer(1)["ok"]["support"]["bundleType"].is_null());
  EXPECT_EQ(run.answer(2)["err"], reason);
  EXPECT_EQ(run.answer(3)["ok"]["support"]["supported"], false);
  EXPECT_TRUE(lines_with(run, "channel", "install").empty());
  EXPECT_TRUE(lines_with(run, "event", "app-updates://available").empty());
  EXPECT_FALSE(fs::exists(installed()));
}

}  // namespace
}  // namespace velk::testing
