/*
 * Checks how the home, the configuration paths and the tilde are worked out from the environment,
 * and when two paths count as the same. VELK_HOME wins when it is not empty; otherwise the result
 * is .velk under the user's home. Each EnvVar sets or clears a variable before the calls that
 * follow it in its scope.
 */
#include "config/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "support/env_var.h"

namespace velk {
namespace {

using testing::EnvVar;

TEST(Paths, HomeDirectoryResolution) {
  EnvVar home("HOME", "/home/a");
  {
    EnvVar v("VELK_HOME", "/tmp/x");
    EXPECT_EQ(paths::velk_home(), "/tmp/x");
    EXPECT_EQ(paths::config_file(), "/tmp/x/config.json");
    EXPECT_EQ(paths::velk_cache_skill_sources_root(), "/tmp/x/cache/skill-sources");
  }
  {
    EnvVar v("VELK_HOME", "");  // empty is ignored
    EXPECT_EQ(paths::velk_home(), "/home/a/.velk");
  }
  {
    EnvVar v("VELK_HOME", "~/x");  // used literally, no expansion
    EXPECT_EQ(paths::velk_home(), "~/x");
  }
  {
    EnvVar v("VELK_HOME", "rel/dir");  // relative stays relative
    EXPECT_EQ(paths::velk_home(), "rel/dir");
  }
  EnvVar v("VELK_HOME", std::nullopt);
  EXPECT_EQ(paths::velk_home(), "/home/a/.velk");
}

TEST(Paths, TildeExpansion) {
  EnvVar home("HOME", "/home/a");
  // In the last case the text after "~/" is "/srv", which is absolute, so joining it to the home
  // replaces the home. A tilde counts only as the whole first component.
  const std::pair<const char*, const char*> cases[] = {
      {"~", "/home/a"}, {"~/ws", "/home/a/ws"}, {"~x/ws", "~x/ws"}, {"/srv/ws", "/srv/ws"},
      {"", ""},         {"a/~/b", "a/~/b"},     {"~//srv", "/srv"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(paths::expand_tilde(in), out) << in;
}

TEST(Paths, EmptyHomeFallsBackToTheAccountDatabase) {
  EnvVar home("HOME", "");
  EnvVar v("VELK_HOME", std::nullopt);
  auto h = paths::user_home();
  ASSERT_TRUE(h.has_value());  // the test user has an account entry
  EXPECT_EQ(paths::velk_home(), *h / ".velk");
}

TEST(Paths, PathEquality) {
  // Repeated slashes, a trailing slash and inner dots are ignored, but ".." is not resolved and a
  // leading "./" still counts.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"/home/a/ws", "/home/a/ws/", true},
      {"/home//a/ws", "/home/a/ws", true},
      {"/home/./a/ws", "/home/a/ws", true},
      {"/home/a/../a/ws", "/home/a/ws", false},
      {"/home/A/ws", "/home/a/ws", false},
      {"./ws", "ws", false},
      {"ws/.", "ws", true},
  };
  for (auto [a, b, eq] : cases) EXPECT_EQ(paths::same_path(a, b), eq) << a << " vs " << b;
}

}  // namespace
}  // namespace velk
