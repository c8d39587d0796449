// The four update commands through velk-cmd, whose --automation switch
// (like the window's) reads the updater's test seams from the environment:
// the check and its announcement, the signed install with progress on its
// channel and the restart into the installed program; and without the
// switch the same environment changes nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/host_stubs.h"
#include "support/temp_home.h"
#include "support/update_feed.h"

namespace velk::testing {
namespace {

namespace fs = std::filesystem;

class UpdateCommands : public ::testing::Test {
 protected:
  // Gives the tests a distribution of their own through a file, so the result does not depend on
  // the machine they run on.
  UpdateCommands() { std::ofstream(os_release()) << "ID=ubuntu\n"; }

  fs::path os_release() const { return dir.path() / "os-release"; }
  fs::path installed() const { return dir.path() / "velk-installed"; }
  fs::path marker() const { return dir.path() / "restarted-with"; }

  // The environment for one run: it points the updater at the local feed with its key and
  // certificate, and at files in the test's directory. Only the bundle type and the supported flag
  // differ between the tests.
  std::map<std::string, std::string> seams(const std::string& bundle, bool supported) const {
    return {{"VELK_TEST_UPDATE_FEED", feed.url("latest.json")},
            {"VELK_TEST_UPDATE_PUBKEY", feed.public_key_base64()},
            {"VELK_TEST_UPDATE_CA", feed.ca_file().string()},
            {"VELK_TEST_UPDATE_BUNDLE", bundle},
            {"VELK_TEST_UPDATE_SUPPORTED", supported ? "1" : "0"},
            {"VELK_TEST_OS_RELEASE", os_release().string()},
            {"VELK_TEST_UPDATE_INSTALL_PATH", installed().string()}};
  }

  // Filters the output by one key and its value and keeps the order of the lines, which the
  // install test relies on for its sequence of messages.
  static std::vector<Json> lines_with(const CmdRun& run, const std::string& key, const std::string& name) {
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
  // The manifest lists no package at all, so the newer version can be announced but not installed.
  feed.serve_manifest("v26.9.0", {}, {{"notes", "Notes."}});
  // Three requests go to one process, one on each line, and the answers are found again by their
  // id.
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
  // The announcement must carry the same update as the answer, so a listener and the caller see
  // the same thing.
  EXPECT_EQ(announced[0]["payload"]["update"], checked["lastCheck"]["update"]);

  EXPECT_EQ(run.answer(3)["err"], "This Linux install should be updated by its package manager.");
  // The refusal comes before any work: no progress message was sent and no file written.
  EXPECT_TRUE(lines_with(run, "channel", "install").empty());
  EXPECT_FALSE(fs::exists(installed()));
}

TEST_F(UpdateCommands, SelfUpdatingInstallDownloadsVerifiesInstallsAndRestarts) {
  // The package is a shell script that writes each of its arguments on a line of the marker file.
  // The doubled backslash leaves \n for the shell's printf to turn into a line end.
  const std::string program = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + marker().string() + "'\n";
  feed.serve_manifest("26.9.0", {{"linux-x86_64-appimage", feed.publish_package("velk.AppImage", program)}});
  auto run = run_velk_cmd(home, R"({"id":1,"cmd":"install_app_update","args":{"onEvent":{"$channel":"install"}}}
)",
                          seams("APP", true), 120, {"--automation"});
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  // The restarted program answers nothing: it is the script.
  EXPECT_TRUE(run.answers().empty());
  std::vector<std::string> types;
  for (const auto& line : lines_with(run, "channel", "install")) types.push_back(line["message"]["type"]);
  // The number of progress messages can vary, so only the first two and the last two are checked.
  // Four messages at least keep these positions apart.
  ASSERT_GE(types.size(), 4u);
  EXPECT_EQ(types.front(), "started");
  EXPECT_EQ(types[1], "progress");
  EXPECT_EQ(types[types.size() - 2], "downloadFinished");
  EXPECT_EQ(types.back(), "installing");
  std::ifstream in(marker());
  std::stringstream args;
  args << in.rdbuf();
  // The marker proves that the installed program was started, and that it was given the same
  // switch and nothing else.
  EXPECT_EQ(args.str(), "--automation\n");
}

TEST_F(UpdateCommands, WithoutAutomationTheEnvironmentChangesNothing) {
  // The feed offers a complete, newer package, so the refusals below can't come from a lack of
  // something to install.
  feed.serve_manifest("26.9.0", {{"linux-x86_64-appimage", feed.publish_package("velk.AppImage", "#!/bin/sh\n")}});
  auto run = run_velk_cmd(home,
                          R"({"id":1,"cmd":"check_for_app_update"}
{"id":2,"cmd":"install_app_update","args":{"onEvent":{"$channel":"install"}}}
{"id":3,"cmd":"get_app_update_status"}
)",
                          seams("APP", true));
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  const std::string reason = "This Linux install is not managed by a VELK self-updater bundle.";
  // The check itself succeeds and carries the reason inside its result, while the install below
  // fails with the same text as its error.
  EXPECT_EQ(run.answer(1)["ok"]["lastCheck"]["error"], reason);
  EXPECT_TRUE(run.answer(1)["ok"]["support"]["bundleType"].is_null());
  EXPECT_EQ(run.answer(2)["err"], reason);
  EXPECT_EQ(run.answer(3)["ok"]["support"]["supported"], false);
  EXPECT_TRUE(lines_with(run, "channel", "install").empty());
  // No announcement either, although the feed has a newer version: the address in the environment
  // was not used.
  EXPECT_TRUE(lines_with(run, "event", "app-updates://available").empty());
  EXPECT_FALSE(fs::exists(installed()));
}

}  // namespace
}  // namespace velk::testing
