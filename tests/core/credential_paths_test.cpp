// The credential locations under a home directory, and which grants cover
// them only from above.
#include "core/credential_paths.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace velk {
namespace {

namespace fs = std::filesystem;

TEST(CredentialPaths, LocationsContainingAPathAndGrantsFromAbove) {
  const fs::path home = "/home/ann";
  // This location lies inside the user's home; the checks after the table use one outside it and
  // one equal to it.
  const std::optional<fs::path> app = fs::path("/home/ann/.velk");
  struct Case {
    fs::path path;
    std::optional<fs::path> location;
  };
  // The result is the listed location, not the path asked about. Directory entries such as .ssh
  // cover everything beneath them, while file entries such as .docker/config.json leave their
  // neighbours free. /proc is covered although it lies outside the home.
  const Case cases[] = {
      {"/home/ann/.ssh", "/home/ann/.ssh"},
      {"/home/ann/.ssh/id_ed25519", "/home/ann/.ssh"},
      {"/home/ann/.ssh/", "/home/ann/.ssh"},
      {"/home/ann/.sshx/key", std::nullopt},  // whole components only
      {"/home/ann/.ss", std::nullopt},
      {"/home/ann/.local/share/keyrings/login.keyring", "/home/ann/.local/share/keyrings"},
      {"/home/ann/.local/share/other", std::nullopt},
      {"/home/ann/.docker/config.json", "/home/ann/.docker/config.json"},
      {"/home/ann/.docker/other.json", std::nullopt},
      {"/home/ann/.netrc", "/home/ann/.netrc"},
      {"/home/ann/.config/google-chrome/Default/Login Data", "/home/ann/.config/google-chrome"},
      {"/home/ann/.velk/config.json", "/home/ann/.velk"},
      {"/home/ann/notes.txt", std::nullopt},
      {"/home/ann", std::nullopt},
      {"/home/bob/.ssh/id_rsa", std::nullopt},  // another user's home is not this list's
      {"/home/ann/.claude/.credentials.json", "/home/ann/.claude/.credentials.json"},
      {"/home/ann/.claude/settings.json", std::nullopt},
      {"/home/ann/.config/gh/hosts.yml", "/home/ann/.config/gh"},
      {"/home/ann/.config/velk/tmp/claude-mcp-1.json", "/home/ann/.config/velk"},
      {"/home/ann/.cargo/credentials.toml", "/home/ann/.cargo/credentials.toml"},
      {"/proc/1/environ", "/proc"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(credential_paths::containing(c.path, home, app), c.location) << c.path;

  // VELK's home outside the user's home is still protected; one equal to the
  // home itself is not added (it would cover everything).
  EXPECT_EQ(credential_paths::containing("/srv/velk/x", home, fs::path("/srv/velk")),
            fs::path("/srv/velk"));
  // Passes the home as both arguments, the case in which the second must not become an entry.
  const auto listed = credential_paths::under_home(home, home);
  EXPECT_EQ(std::count(listed.begin(), listed.end(), home), 0);
  EXPECT_EQ(credential_paths::containing("/home/ann/x", home, home), std::nullopt);

  struct Grant {
    fs::path granted, location;
    bool only_above;
  };
  // True only for a grant strictly above the location; the location itself, something inside it or
  // an unrelated directory gives false. A trailing slash adds an empty last component to a
  // std::filesystem path, so comparing raw components would stop matching at "/home/ann/" and take
  // "/home/ann/.ssh/" for a different path from the location.
  const Grant grants[] = {
      {"/home/ann", "/home/ann/.ssh", true},
      {"/", "/home/ann/.ssh", true},
      {"/home/ann/", "/home/ann/.ssh", true},
      {"/home/ann/.ssh", "/home/ann/.ssh", false},
      {"/home/ann/.ssh/", "/home/ann/.ssh", false},
      {"/home/ann/.ssh/id_ed25519", "/home/ann/.ssh", false},
      {"/home/ann/work", "/home/ann/.ssh", false},
  };
  for (const auto& g : grants)
    EXPECT_EQ(credential_paths::covers_only_as_ancestor(g.granted, g.location), g.only_above)
        << g.granted;
}

}  // namespace
}  // namespace velk
