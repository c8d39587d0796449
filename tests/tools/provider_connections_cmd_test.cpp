// Provider connections driven end to end through velk-cmd, each step in a
// process of its own, with the desktop keyring a real gnome-keyring.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "core/json.h"
#include "support/keyring_session.h"
#include "support/temp_home.h"

namespace velk {
namespace {

using testing::KeyringSession;
using testing::run_velk_cmd;
using testing::TempHome;

// One connection is created, asked for its secret hint and deleted, with the id and secretRef of
// the first answer fed into the later steps. The temporary home and keyring outlive each process,
// so state passes between steps only through them. Both are inspected after the creation and after
// the deletion, the configuration being read afresh from disk each time.
std::string config_text(const TempHome& home) {
  std::ifstream in(home.velk_home() / "config.json");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ProviderConnectionsCmd, TheKeyLivesInTheKeyringAndLeavesWithItsConnection) {
  TempHome home;
  KeyringSession keyring;
  const auto env = keyring.env();
  auto created = run_velk_cmd(
      home,
      R"({"id":1,"cmd":"provider_connection_create","args":{"request":{"name":"Hosted","protocolId":"openai",)"
      R"("apiKey":" sk-e2e-12345678 ","baseUrl":"http://127.0.0.1:9/v1","modelId":"gpt-x"}}})"
      "\n",
      env);
  ASSERT_EQ(created.exit_code, 0) << created.stderr_text;
  const Json answer = created.answer(1);
  ASSERT_TRUE(answer.contains("ok")) << json::dump(answer);
  const std::string id = answer["ok"]["id"];
  const std::string ref = answer["ok"]["secretRef"];
  EXPECT_EQ(ref, "provider-connection::" + id);

  const std::string file = config_text(home);
  // The search string has a space after the colon, so this check also depends on how the file is
  // laid out.
  EXPECT_NE(file.find("\"secretRef\": \"" + ref + "\""), std::string::npos) << file;
  EXPECT_EQ(file.find("sk-e2e"), std::string::npos) << file;
  // The key was sent with a space at each end; what is stored is trimmed.
  EXPECT_EQ(keyring.lookup("local.velk.providers", ref), "sk-e2e-12345678");

  // Calls in one process run at once, so each step gets its own.
  auto hint = run_velk_cmd(
      home,
      "{\"id\":1,\"cmd\":\"provider_connection_secret_hint\",\"args\":{\"id\":\"" + id + "\"}}\n",
      env);
  ASSERT_EQ(hint.exit_code, 0) << hint.stderr_text;
  // The hint is the end of the trimmed key: "sk-e2e-12345678" gives "5678", where the untrimmed
  // key would end in "678 ".
  EXPECT_EQ(json::dump(hint.answer(1)), R"({"id":1,"ok":"5678"})");
  auto deleted = run_velk_cmd(
      home, "{\"id\":1,\"cmd\":\"provider_connection_delete\",\"args\":{\"id\":\"" + id + "\"}}\n",
      env);
  ASSERT_EQ(deleted.exit_code, 0) << deleted.stderr_text;
  EXPECT_EQ(json::dump(deleted.answer(1)), R"({"id":1,"ok":true})");
  EXPECT_EQ(config_text(home).find(id), std::string::npos);
  EXPECT_EQ(keyring.lookup("local.velk.providers", ref), std::nullopt);
}

}  // namespace
}  // namespace velk
