// The file tools judge credential locations against the user's home; an
// empty HOME names no home, so the account database's entry stands in and
// the keys under it stay out of reach of a grant of the whole home.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "assistant/tools/local_access.h"
#include "support/env_var.h"
#include "support/temp_home.h"

namespace velk::assistant::tools::local {
namespace {

namespace fs = std::filesystem;

TEST(FileAccessHome, AnEmptyHomeStillKeepsTheAccountsCredentialLocations) {
  const passwd* pw = ::getpwuid(::getuid());
  if (!pw || !pw->pw_dir || !*pw->pw_dir) GTEST_SKIP() << "no account entry";
  const fs::path home = pw->pw_dir;
  velk::testing::TempDir app("velk-empty-home");
  velk::testing::EnvVar velk_home("VELK_HOME", app.path().string());
  velk::testing::EnvVar empty("HOME", "");
  // Lexical only: nothing under the account's home is opened.
  const GrantList grants = {{home, FilesystemPathAccess::ReadWrite}};
  const fs::path key = home / ".ssh" / "id_ed25519";
  auto r = resolve_allowed_path(key.string(), grants, false);
  ASSERT_FALSE(r) << r->string();
  EXPECT_EQ(r.error(), credential_text(key, home / ".ssh"));
}

}  // namespace
}  // namespace velk::assistant::tools::local
