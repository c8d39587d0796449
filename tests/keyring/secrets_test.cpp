#include "keyring/secrets.h"

#include <gtest/gtest.h>

#include "support/env_var.h"
#include "support/keyring_session.h"

namespace velk::keyring {
namespace {

using testing::KeyringSession;

constexpr const char* kDismissed =
    "Couldn't access platform secure storage: no default keyring exists and the keyring creation "
    "dialog was dismissed. Retry and choose a password, or create a default keyring with Seahorse "
    "(\"Passwords and Keys\"). On autologin setups, enabling password login lets the system "
    "create and unlock the keyring automatically.";

TEST(Secrets, StoreReadReplaceClearThroughTheDaemon) {
  KeyringSession keyring;
  ProviderSecretStorage providers;
  McpSecretStorage mcp;
  const std::string account = "provider-connection::c1";

  // Never written: absent, and clearing it is no failure.
  ASSERT_EQ(providers.get_secret(account).value(), std::nullopt);
  ASSERT_TRUE(providers.clear_secret(account).has_value());

  ASSERT_TRUE(providers.set_secret(account, "sk-first").has_value());
  EXPECT_EQ(providers.get_secret(account).value(), "sk-first");
  EXPECT_EQ(keyring.lookup("local.velk.providers", account), "sk-first");

  // A second write replaces the first; other programs see the same item.
  ASSERT_TRUE(providers.set_secret(account, "sk-sëcond ✓").has_value());
  EXPECT_EQ(providers.get_secret(account).value(), "sk-sëcond ✓");
  EXPECT_EQ(keyring.lookup("local.velk.providers", account), "sk-sëcond ✓");

  // The same account under the other service is another secret.
  EXPECT_EQ(mcp.get_secret(account).value(), std::nullopt);
  ASSERT_TRUE(mcp.set_secret(account, "bearer").has_value());
  EXPECT_EQ(mcp.get_secret(account).value(), "bearer");
  EXPECT_EQ(providers.get_secret(account).value(), "sk-sëcond ✓");

  ASSERT_TRUE(providers.clear_secret(account).has_value());
  EXPECT_EQ(providers.get_secret(account).value(), std::nullopt);
  EXPECT_EQ(keyring.lookup("local.velk.providers", account), std::nullopt);
  EXPECT_EQ(mcp.get_secret(account).value(), "bearer");
}

TEST(Secrets, ReadsWhatAnotherProgramStoredEmptyIncluded) {
  KeyringSession keyring;
  keyring.store("local.velk.mcp", "mcp-server::s1::bearer", "from-outside");
  EXPECT_EQ(McpSecretStorage().get_secret("mcp-server::s1::bearer").value(), "from-outside");
  // An empty secret is a stored value, not an absent one.
  ASSERT_TRUE(McpSecretStorage().set_secret("empty", "").has_value());
  EXPECT_EQ(McpSecretStorage().get_secret("empty").value(), "");
}

TEST(Secrets, WithoutSecretServiceEveryCallFailsWithTheSameSentence) {
  constexpr const char* kText =
      "Platform secure storage failure: No DBus session or Secret Service provider found";
  auto check = [&](const char* where) {
    ProviderSecretStorage store;
    auto got = store.get_secret("a");
    ASSERT_FALSE(got.has_value()) << where;
    EXPECT_EQ(got.error().text(), kText) << where;
    auto set = store.set_secret("a", "secret-value");
    ASSERT_FALSE(set.has_value()) << where;
    EXPECT_EQ(set.error().text(), kText) << where;
    EXPECT_EQ(set.error().text().find("secret-value"), std::string::npos);
    auto cleared = store.clear_secret("a");
    ASSERT_FALSE(cleared.has_value()) << where;
    EXPECT_EQ(cleared.error().text(), kText) << where;
  };
  {
    KeyringSession bare(KeyringSession::Start::NoSecretService);
    check("bus without a keyring");
  }
  {
    testing::EnvVar bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velk-bus");
    check("no bus");
  }
}

TEST(Secrets, NoDefaultKeyringAndTheCreationDialogDismissed) {
  KeyringSession keyring(KeyringSession::Start::NoDefaultCollection);
  ASSERT_EQ(keyring.default_alias(), "/");
  ProviderSecretStorage store;
  // Reading and clearing find no item; that is not a failure.
  EXPECT_EQ(store.get_secret("provider-probe::p").value(), std::nullopt);
  EXPECT_TRUE(store.clear_secret("provider-probe::p").has_value());
  // Writing asks the service to create "Default keyring"; nobody can answer
  // the dialog here, so the daemon reports it dismissed.
  auto set = store.set_secret("provider-probe::p", "sk-probe");
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().kind, SecretError::Kind::NoStorageAccess);
  EXPECT_EQ(set.error().text(), kDismissed);
  EXPECT_EQ(keyring.default_alias(), "/");
  EXPECT_EQ(keyring.lookup("local.velk.providers", "provider-probe::p"), std::nullopt);
}

TEST(Secrets, LockedKeyringWithTheUnlockPromptDismissed) {
  KeyringSession keyring;
  ProviderSecretStorage store;
  ASSERT_TRUE(store.set_secret("k", "sk-locked").has_value());
  const std::string labels = keyring.collection_labels();
  keyring.lock_all();

  constexpr const char* kText =
      "Couldn't access platform secure storage: Secret Service: unlock prompt was dismissed";
  auto got = store.get_secret("k");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), kText);
  auto set = store.set_secret("k", "sk-new");
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().text(), kText);
  auto cleared = store.clear_secret("k");
  ASSERT_FALSE(cleared.has_value());
  EXPECT_EQ(cleared.error().text(), kText);
  // A failure other than a missing default keyring creates no collection.
  EXPECT_EQ(keyring.collection_labels(), labels);
}

TEST(Secrets, HintIsTheLastFourCharacters) {
  struct Case {
    const char* secret;
    std::optional<std::string> hint;
  };
  const Case cases[] = {
      {"", std::nullopt},        {"1234567", std::nullopt},
      {"12345678", "5678"},      {"sk-ant-abcdefWXYZ", "WXYZ"},
      {"abcdéèêë", "éèêë"},       // eight characters, more bytes
      {"ééééééé", std::nullopt},  // seven characters, fourteen bytes
      {"key-€€€€", "€€€€"},
  };
  for (const auto& c : cases) EXPECT_EQ(secret_hint(c.secret), c.hint) << c.secret;
}

}  // namespace
}  // namespace velk::keyring
