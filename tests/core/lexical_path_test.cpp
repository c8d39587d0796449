// The one lexical normaliser and containment check. The sandbox mounts, the
// file tools' grants and the workspace file rules all decide through these,
// so every row here is a path someone could hand them.
#include "core/lexical_path.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <string>

#include "core/file_names.h"
#include "core/host_probe.h"
#include "support/env_var.h"

namespace velk {
namespace {

namespace fs = std::filesystem;
using lexical_path::Dots;

TEST(LexicalPath, Normalize) {
  struct Case {
    std::string in;
    std::string resolved;
    std::string as_written;
  };
  const Case cases[] = {
      {"", "", ""},
      {"/", "/", "/"},
      {"//", "/", "/"},
      {"/a//b/", "/a/b", "/a/b"},
      {"/a/./b/.", "/a/b", "/a/b"},
      {"/../etc", "/etc", "/../etc"},
      {"/a/b/../../..", "/", "/a/b/../../.."},
      {"/a/../b/", "/b", "/a/../b"},
      {"../x", "x", "../x"},
      {"a/../..", "", "a/../.."},
      {".", "", "."},
      {"./a/./b", "a/b", "./a/b"},
      {"a/\xff/../b", "a/b", "a/\xff/../b"},
      {"/w/\xff\xfe/", "/w/\xff\xfe", "/w/\xff\xfe"},
      // A NUL stays where it was, so the NUL refusal still sees it after
      // normalising.
      {std::string("/w/a\0b/../c", 11), "/w/c", std::string("/w/a\0b/../c", 11)},
      {std::string("/w/a\0b/", 7), std::string("/w/a\0b", 6), std::string("/w/a\0b", 6)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lexical_path::normalize(c.in).native(), c.resolved) << c.in;
    EXPECT_EQ(lexical_path::normalize(c.in, Dots::AsWritten).native(), c.as_written) << c.in;
  }
  EXPECT_TRUE(files::has_nul(lexical_path::normalize(std::string("/w/a\0b/", 7)).native()));
}

TEST(LexicalPath, Same) {
  struct Case {
    const char* a;
    const char* b;
    bool resolved;
    bool as_written;
  };
  const Case cases[] = {
      {"/home/a/ws", "/home/a/ws/", true, true},
      {"/home//a/ws", "/home/a/ws", true, true},
      {"/home/./a/ws", "/home/a/ws", true, true},
      {"/home/a/../a/ws", "/home/a/ws", true, false},  // a link at "a" could tell them apart
      {"./ws", "ws", true, false},
      {"ws/.", "ws", true, true},
      {"/ws", "ws", false, false},
      {"/home/A/ws", "/home/a/ws", false, false},
      {"/", "//", true, true},
      {"\xff/x", "\xff//x/", true, true},
      {"\xff", "\xfe", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lexical_path::same(c.a, c.b), c.resolved) << c.a << " vs " << c.b;
    EXPECT_EQ(lexical_path::same(c.a, c.b, Dots::AsWritten), c.as_written) << c.a << " vs " << c.b;
  }
}

TEST(LexicalPath, IsInside) {
  struct Case {
    const char* path;
    const char* root;
    bool inside;
  };
  const Case cases[] = {
      {"/w/ws", "/w/ws", true},
      {"/w/ws/a", "/w/ws/", true},
      {"/w/ws/", "/w/ws", true},
      {"/w/ws/a", "/w/./ws", true},
      {"/w/ws2", "/w/ws", false},  // whole components only
      {"/a/bc", "/a/b", false},
      {"/w", "/w/ws", false},
      {"/w/ws/../etc", "/w/ws", false},  // ".." climbs out before the test
      {"/w/ws/../ws/a", "/w/ws", true},
      {"/w/ws/a/..", "/w/ws", true},
      {"/w/ws", "/w/ws/sub/..", true},
      {"/..", "/", true},
      {"/etc", "/", true},
      {"//etc", "//", true},
      // A root that names nothing contains nothing, not everything.
      {"/w/ws/a", "", false},
      {"a", "", false},
      {"a", ".", false},
      {"a", "x/..", false},
      {"ws/a", "ws", true},
      {"./ws/a", "ws/", true},
      {"../ws/a", "ws", false},  // a relative ".." above its start leaves the tree
      {"ws/a", "../ws", false},
      {"x/../../ws/a", "ws", false},
      {"/ws/a", "ws", false},  // absolute against relative, either way
      {"ws/a", "/ws", false},
      {"/w/\xff/a", "/w/\xff", true},
      {"/w/\xff\xfe", "/w/\xff", false},
      {"/W/ws", "/w/ws", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(lexical_path::is_inside(c.path, c.root), c.inside) << c.path << " in " << c.root;
}

// The home every module uses, when HOME names no directory: the account
// database's entry, not an empty path (which would make the file tools
// protect no credential location and mask no sibling workspace).
TEST(HostHome, EmptyHomeFallsBackToTheAccountDatabase) {
  velk::testing::EnvVar home("HOME", "");
  passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  ASSERT_TRUE(host::home().has_value());
  EXPECT_EQ(*host::home(), fs::path(pw->pw_dir));
}

}  // namespace
}  // namespace velk
