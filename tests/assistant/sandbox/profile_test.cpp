/*
 * Checks what goes into a sandbox profile before any command runs: the filtered environment, the
 * path arithmetic behind it, and the profile that profile::build assembles from them. The
 * environment and path tests are tables of inputs and exact expected results. The ProfileBuild
 * tests create real directories under a temporary home, because building a profile can also create
 * a scratch directory on disk.
 */
#include "assistant/sandbox/profile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "assistant/sandbox/scratch.h"
#include "support/env_var.h"
#include "support/temp_home.h"

namespace velk::assistant::sandbox {
namespace {

namespace fs = std::filesystem;
using testing::EnvVar;
using Pairs = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kDefaultPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

TEST(SandboxEnv, FiltersByExactNamesAndFillsPathAndHome) {
  struct Case {
    const char* what;
    Pairs in;
    bool bus;
    std::map<std::string, std::string> out;
  };
  // Near misses sit beside names that pass: TERMINFO next to TERM, LANGUAGE next to LANG, and
  // "path" and "Lc_ALL" in the wrong case. A filter that matched loosely or ignored case would let
  // them through and fail the comparison.
  const Pairs host = {{"SSH_AUTH_SOCK", "/a"},
                      {"DISPLAY", ":0"},
                      {"WAYLAND_DISPLAY", "w"},
                      {"LC_ALL", "C"},
                      {"LC_TIME", "de_DE"},
                      {"LANGUAGE", "de"},
                      {"TERMINFO", "/t"},
                      {"path", "/x"},
                      {"Lc_ALL", "C"},
                      {"LANG", "C.UTF-8"},
                      {"TERM", "xterm"},
                      {"TZ", "UTC"},
                      {"HOME", "/elsewhere"},
                      {"XDG_RUNTIME_DIR", "/run/user/1"},
                      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1/bus"},
                      {"SECRET", "s"}};
  // PATH is absent from the input under its exact name, so the default appears here, and HOME is
  // the argument rather than the host's "/elsewhere".
  const std::map<std::string, std::string> kept = {
      {"LC_ALL", "C"}, {"LC_TIME", "de_DE"},   {"LANG", "C.UTF-8"}, {"TERM", "xterm"},
      {"TZ", "UTC"},   {"PATH", kDefaultPath}, {"HOME", "/home/u"}};
  // Allowing the bus adds exactly these two variables; DISPLAY and SSH_AUTH_SOCK stay out even
  // then.
  auto with_bus = kept;
  with_bus["XDG_RUNTIME_DIR"] = "/run/user/1";
  with_bus["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/run/user/1/bus";

  const std::vector<Case> cases = {
      {"bus denied", host, false, kept},
      {"bus allowed", host, true, with_bus},
      {"PATH passed unchanged; a later value replaces an earlier one",
       {{"PATH", "/a"}, {"PATH", "/b:/c"}},
       false,
       {{"PATH", "/b:/c"}, {"HOME", "/home/u"}}},
      {"nothing at all", {}, false, {{"PATH", kDefaultPath}, {"HOME", "/home/u"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SandboxEnv::filtered_from_iter(c.in, "/home/u", c.bus).vars, c.out) << c.what;
  }
}

TEST(SandboxEnv, FromCurrentSkipsNonUtf8) {
  // The byte 0xff never occurs in valid UTF-8. The variable must be skipped although its LC_ name
  // would pass, without losing the valid one set next to it.
  EnvVar lc("LC_PAPER", std::string("a\xff"));
  EnvVar ok("LC_NAME", std::string("fine"));
  auto env = SandboxEnv::filtered_from_current("/h", false);
  EXPECT_EQ(env.get("LC_PAPER"), nullptr);
  ASSERT_NE(env.get("LC_NAME"), nullptr);
  EXPECT_EQ(*env.get("LC_NAME"), "fine");
  EXPECT_EQ(*env.get("HOME"), "/h");
}

TEST(SandboxPaths, NormaliseCompareAndMask) {
  using profile::normalize_path;
  // A ".." that would climb above the start is dropped, also for a relative path: "../x" becomes
  // "x", where lexically_normal would keep the "..". A trailing slash goes too, since fs::path
  // treats "a/b/c/" and "a/b/c" as different.
  EXPECT_EQ(normalize_path("/../etc"), fs::path("/etc"));
  EXPECT_EQ(normalize_path("a//b/./c/"), fs::path("a/b/c"));
  EXPECT_EQ(normalize_path("/a/b/../../.."), fs::path("/"));
  EXPECT_EQ(normalize_path("../x"), fs::path("x"));

  // Prefixes are compared by whole components after normalising, so "/w/ws1" does not contain
  // "/w/ws10/x" although the text matches.
  EXPECT_TRUE(profile::starts_with("/home/ann/x", "/home/ann/"));
  EXPECT_TRUE(profile::starts_with("/home/ann", "/home/./ann"));
  EXPECT_FALSE(profile::starts_with("/home/ann", "/home/an"));
  EXPECT_FALSE(profile::starts_with("/w/ws10/x", "/w/ws1"));

  struct Case {
    const char* ws;
    std::optional<fs::path> root;
    std::optional<fs::path> mask;
  };
  // The mask is the workspace's parent, and exists only when that parent lies strictly below the
  // home.
  const std::vector<Case> cases = {
      {"/home/ann/Work/ws1", fs::path("/home/ann"), fs::path("/home/ann/Work")},
      {"/home/ann/Work/ws1/", fs::path("/home/ann/"), fs::path("/home/ann/Work")},
      {"/home/ann/ws1", fs::path("/home/ann"), std::nullopt},  // parent is the home itself
      {"/srv/ws1", fs::path("/home/ann"), std::nullopt},       // outside the home
      {"/home/ann/Work/ws1", std::nullopt, std::nullopt},
      {"/home/ann/Work/ws1", fs::path(""), std::nullopt},  // an empty HOME names nothing
      {"/", fs::path("/"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(profile::workspace_mask(c.ws, c.root), c.mask) << c.ws;
}

class ProfileBuild : public ::testing::Test {
 protected:
  // Prepared scratch state outlives a single profile, so it is cleared to keep one test from
  // relying on another's.
  void SetUp() override { scratch::forget_prepared_for_testing(); }
  testing::TempHome home;
};

TEST_F(ProfileBuild, WorkspaceGrantIsDroppedAndSettingsAreRead) {
  auto ws = home.user_home() / "projects" / "ws1";
  fs::create_directories(ws);
  // The workspace is listed twice, once with a trailing slash and with different access; both must
  // go. The home, which merely contains the workspace, must stay, and the order of the rest is
  // kept.
  std::vector<SandboxPathGrant> grants = {
      {ws.string() + "/", FilesystemPathAccess::ReadOnly},
      {home.user_home() / "docs", FilesystemPathAccess::ReadWrite},
      {ws, FilesystemPathAccess::ReadWrite},
      {home.user_home(), FilesystemPathAccess::ReadOnly},
  };
  ExecutionSandboxConfig settings{SandboxNetworkConfig::Disabled, SandboxSessionBusConfig::Deny};
  auto p = profile::build(ws, grants, settings);
  EXPECT_EQ(p.workspace, ws);
  ASSERT_EQ(p.grants.size(), 2u);
  EXPECT_EQ(p.grants[0], grants[1]);
  EXPECT_EQ(p.grants[1], grants[3]);
  EXPECT_FALSE(p.network_enabled);
  EXPECT_FALSE(p.session_bus_allowed);
  EXPECT_EQ(*p.env.get("HOME"), home.user_home().string());

  ASSERT_TRUE(p.scratch);
  EXPECT_EQ(p.scratch->parent_path(), home.user_home() / "projects" / ".scratch");
  EXPECT_TRUE(fs::is_directory(*p.scratch));
  // Exactly 0700: the owner has full access, group and others none.
  EXPECT_EQ(fs::status(*p.scratch).permissions() & fs::perms::all, fs::perms::owner_all);

  auto open = profile::build(ws, {}, ExecutionSandboxConfig{});
  EXPECT_TRUE(open.network_enabled);
  EXPECT_TRUE(open.session_bus_allowed);
}

TEST_F(ProfileBuild, NoScratchWithoutAMask) {
  auto direct = home.user_home() / "ws1";
  auto outside = home.root() / "elsewhere" / "ws1";
  fs::create_directories(direct);
  fs::create_directories(outside);
  EXPECT_FALSE(profile::build(direct, {}, {}).scratch);
  EXPECT_FALSE(profile::build(outside, {}, {}).scratch);
  // An unset path in the profile is not enough; nothing may have been created beside the workspace
  // either.
  EXPECT_FALSE(fs::exists(home.user_home() / ".scratch"));

  // This workspace would have a mask with HOME set, as "projects" lies below the home. Without
  // HOME there is no mask, hence no scratch, and the sandbox's HOME falls back to the workspace.
  EnvVar no_home("HOME", std::nullopt);
  auto nested = home.user_home() / "projects" / "ws2";
  fs::create_directories(nested);
  auto p = profile::build(nested, {}, {});
  EXPECT_FALSE(p.scratch);
  EXPECT_EQ(*p.env.get("HOME"), nested.string());
}

}  // namespace
}  // namespace velk::assistant::sandbox
