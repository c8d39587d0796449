// The stored forms of the configuration records: keys and their case,
// defaults, omitted absent values, tagged unions and the readers' error
// texts.
#include <gtest/gtest.h>

#include <string>

#include "config/app_config.h"
#include "config/config_home.h"
#include "config/execution.h"
#include "config/mcp_server.h"
#include "config/provider_connection.h"
#include "config/skill_source.h"
#include "config/system_apps.h"
#include "core/codec.h"

namespace velk {
namespace {

// One table serves both outcomes: a successful read is compared as rewritten text, a failed one as
// its message after "error: ".
struct Case {
  std::string input;
  std::string expected;  // error text, or the text written back
};

// Reads `input` as T and writes it back compact; a failure yields its text.
template <class T>
std::string reread(const std::string& input) {
  // The text becomes a Json value before it is read as T, so these messages carry no line or
  // column. Tests that need positions call the text readers directly.
  auto r = json::from_value<T>(Json::parse(input));
  if (!r) return "error: " + r.error();
  return json::to_text(*r);
}

// T cannot be deduced from the braced list, so callers name it. EXPECT_EQ lets the remaining cases
// run after a mismatch, and the printed input tells which one failed.
template <class T>
void expect_cases(std::initializer_list<Case> cases) {
  for (const auto& c : cases) EXPECT_EQ(reread<T>(c.input), c.expected) << "input: " << c.input;
}

// The member is private because the tests don't use it directly; it only has to live as long as
// each test.
class Records : public ::testing::Test {
  testing::ConfigHome home_;
};

// ---- MCP servers --------------------------------------------------------

constexpr const char* kServerTail = R"(,"created_at":"t1","updated_at":"t2"})";

// `middle` must begin with its own comma, since the text before it ends in a complete member and
// kServerTail brings the next comma. The id, name and both times are always supplied, so a case is
// left to vary the other members.
std::string server(const std::string& middle) {
  return R"({"id":"s1","name":"Files")" + middle + kServerTail;
}

// Key case is mixed within this one record: the times and the auth members use snake case, while
// an env or header entry uses secretRef. A misspelled optional key is dropped in silence, so these
// rewritten texts are what shows a change in spelling.
TEST_F(Records, McpServerDefaultsTagsAndOmittedValues) {
  // In the third case, entry A has a null value, which reads as absent and is not written. Entry C
  // gives secret_ref, which is not the key an entry knows, so it vanishes while the value stays.
  // An absent secret is written as false. Absent args, env, headers and scopes come back as empty
  // arrays, but an absent client_id is left out.
  expect_cases<McpServerConfig>({
      // Absent enabled and auth read as enabled and None, and are written.
      {server(R"(,"transport":{"type":"stdio","command":"npx"})"),
       R"({"id":"s1","name":"Files","enabled":true,"transport":{"type":"stdio","command":"npx","args":[],"env":[]},"auth":{"type":"none"},"created_at":"t1","updated_at":"t2"})"},
      // The tag may come last; keys of another variant are dropped.
      {server(
           R"(,"transport":{"url":"https://x/mcp","type":"http"},"auth":{"type":"none","secret_ref":"r"})"),
       R"({"id":"s1","name":"Files","enabled":true,"transport":{"type":"http","url":"https://x/mcp","headers":[]},"auth":{"type":"none"},"created_at":"t1","updated_at":"t2"})"},
      {server(
           R"(,"enabled":false,"transport":{"type":"stdio","command":"c","args":["-y"],"env":[{"key":"A","value":null},{"key":"B","secretRef":"mcp-server::s1::env::B","secret":true},{"key":"C","secret_ref":"x","value":"v"}]},"auth":{"type":"bearer_token","secret_ref":"mcp-server::s1::bearer"})"),
       R"({"id":"s1","name":"Files","enabled":false,"transport":{"type":"stdio","command":"c","args":["-y"],"env":[{"key":"A","secret":false},{"key":"B","secretRef":"mcp-server::s1::env::B","secret":true},{"key":"C","value":"v","secret":false}]},"auth":{"type":"bearer_token","secret_ref":"mcp-server::s1::bearer"},"created_at":"t1","updated_at":"t2"})"},
      {server(
           R"(,"transport":{"type":"http","url":"u","headers":[{"key":"H","value":"1"}]},"auth":{"credential_ref":"c","type":"oauth","client_id":null})"),
       R"({"id":"s1","name":"Files","enabled":true,"transport":{"type":"http","url":"u","headers":[{"key":"H","value":"1","secret":false}]},"auth":{"type":"oauth","credential_ref":"c","scopes":[]},"created_at":"t1","updated_at":"t2"})"},
      {server(
           R"(,"transport":{"type":"http","url":"u"},"auth":{"type":"oauth","credential_ref":"c","authorization_server_issuer":"i","client_id":"id","client_metadata_url":"m","scopes":["a","b"]})"),
       R"({"id":"s1","name":"Files","enabled":true,"transport":{"type":"http","url":"u","headers":[]},"auth":{"type":"oauth","credential_ref":"c","authorization_server_issuer":"i","client_id":"id","client_metadata_url":"m","scopes":["a","b"]},"created_at":"t1","updated_at":"t2"})"},
  });
}

// An absent member and a null one are different here: leaving out auth gives None, yet "auth":null
// is an error, and so is null for args. The tag is matched with its case, so OAuth is refused.
TEST_F(Records, McpServerReaderErrors) {
  const std::string http = R"(,"transport":{"type":"http","url":"u"})";
  // When several members are missing, the first in record order is named: the second case lacks
  // the id and both times but reports `id`. Giving createdAt does not stand in for created_at. Two
  // possible variants are listed with "or", three with "one of".
  expect_cases<McpServerConfig>({
      {R"({"id":"s1","name":"n","transport":{"type":"http","url":"u"},"createdAt":"t","updated_at":"t"})",
       "error: missing field `created_at`"},
      {R"({"name":"n","transport":{"type":"http","url":"u"}})", "error: missing field `id`"},
      {R"({"id":"s1","name":"n","created_at":"t","updated_at":"t"})",
       "error: missing field `transport`"},
      {server(R"(,"transport":{"type":"sse","url":"u"})"),
       "error: unknown variant `sse`, expected `stdio` or `http`"},
      {server(http + R"(,"auth":{"type":"OAuth","credential_ref":"c"})"),
       "error: unknown variant `OAuth`, expected one of `none`, `bearer_token`, `oauth`"},
      {server(R"(,"transport":{"url":"u"})"), "error: missing field `type`"},
      {server(R"(,"transport":{"type":5})"),
       "error: invalid type: integer `5`, expected variant identifier"},
      {server(R"(,"transport":{"type":"stdio"})"), "error: missing field `command`"},
      {server(http + R"(,"auth":{"type":"bearer_token"})"), "error: missing field `secret_ref`"},
      {server(http + R"(,"auth":{"type":"oauth"})"), "error: missing field `credential_ref`"},
      {server(http + R"(,"enabled":"true")"),
       "error: invalid type: string \"true\", expected a boolean"},
      {server(http + R"(,"auth":null)"),
       "error: invalid type: null, expected internally tagged enum McpServerAuth"},
      {server(R"(,"transport":{"type":"stdio","command":"c","args":null})"),
       "error: invalid type: null, expected a sequence"},
      {server(R"(,"transport":{"type":"stdio","command":"c","env":[{"key":"K","secret":"yes"}]})"),
       "error: invalid type: string \"yes\", expected a boolean"},
      {server(R"(,"transport":{"type":"stdio","command":"c","env":[{"value":"v"}]})"),
       "error: missing field `key`"},
  });
  // A key given twice is refused by the reader of the text.
  auto dup = json::from_text<McpServerConfig>(server(R"(,"name":"Again")" + http));
  // ASSERT rather than EXPECT, because the next line takes the error, which exists only after a
  // failed read.
  ASSERT_FALSE(dup.has_value());
  // Only the start is compared, so the column that follows in the message is left open.
  EXPECT_TRUE(dup.error().starts_with("duplicate field `name` at line 1")) << dup.error();
}

TEST_F(Records, McpServerCreateAndEquality) {
  auto a = McpServerConfig::create("Files", mcp_transport::Stdio{"npx", {"-y"}, {}});
  auto b = McpServerConfig::create("Files", mcp_transport::Stdio{"npx", {"-y"}, {}});
  // Equal arguments still give different ids, so two servers with the same name and command remain
  // distinct.
  EXPECT_NE(a.id, b.id);
  // 36 characters is the length of a UUID in its hyphenated form: 32 hex digits and 4 hyphens.
  EXPECT_EQ(a.id.size(), 36u);
  // Both times must be the same text; two separate clock readings could differ here.
  EXPECT_EQ(a.created_at, a.updated_at);
  // The offset is written as "+00:00" and not as "Z", which matters because the times are kept and
  // compared as text.
  EXPECT_TRUE(a.created_at.ends_with("+00:00")) << a.created_at;
  EXPECT_TRUE(a.enabled);
  EXPECT_TRUE(std::holds_alternative<mcp_auth::None>(a.auth));

  auto c = a;
  EXPECT_EQ(c, a);
  c.updated_at += "x";
  EXPECT_NE(c, a);  // the times count
  // Going back to a drops the changed time, so in the next comparison only the env entry can make
  // a difference.
  c = a;
  std::get<mcp_transport::Stdio>(c.transport).env.push_back({"K", "", std::nullopt, false});
  auto d = a;
  std::get<mcp_transport::Stdio>(d.transport)
      .env.push_back({"K", std::nullopt, std::nullopt, false});
  EXPECT_NE(c, d);  // an empty value is not an absent one
  // Both hold "npx" as their first string, but different alternatives of the variant are never
  // equal.
  EXPECT_NE(McpServerTransport(mcp_transport::Http{"npx", {}}), a.transport);
}

// ---- execution capabilities -------------------------------------------

constexpr const char* kBlocked =
    R"(["rm","sudo","chmod","chown","dd","mkfs","mount","umount","shutdown","reboot"])";

// Every group may be missing, and each then takes its own default. The blocklist is the one list
// that isn't empty by default: it holds its ten commands even while the shell mode is off. The
// allowed prefixes stay empty, unlike those of a new agent.
TEST_F(Records, EmptyExecutionReadsAsTheRecordDefault) {
  auto r = json::from_text<ExecutionCapabilityConfig>("{}");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, ExecutionCapabilityConfig::defaults());
  EXPECT_EQ(
      json::to_text(*r),
      std::string(
          R"({"sandbox":{"network":"enabled","sessionBus":"allow"},"filesystem":{"extraPaths":[]},)") +
          R"("shell":{"mode":"off","allowedCommandPrefixes":[],"blockedCommandPrefixes":)" +
          kBlocked + R"(},"web":{"enabled":false}})");
  // The record default and the shared blocklist function must agree, or a record read from "{}"
  // would block other commands than code that asks for the list directly.
  EXPECT_EQ(ShellCapabilityConfig::defaults().blocked_command_prefixes,
            types::default_restricted_shell_blocklist());
}

// A default fills only the member that is missing and leaves its neighbours alone. This makes an
// absent blocklist and an empty one mean different things: the first gets the ten default
// commands, the second blocks nothing by prefix. A writer that left out empty lists would
// therefore turn the second into the first on the next read.
TEST_F(Records, ExecutionMembersDefaultOneByOne) {
  expect_cases<ShellCapabilityConfig>({
      {R"({"mode":"restricted","allowedCommandPrefixes":["ls"]})",
       std::string(
           R"({"mode":"restricted","allowedCommandPrefixes":["ls"],"blockedCommandPrefixes":)") +
           kBlocked + "}"},
      // A present empty blocklist stays empty.
      {R"({"mode":"restricted","allowedCommandPrefixes":["ls"],"blockedCommandPrefixes":[]})",
       R"({"mode":"restricted","allowedCommandPrefixes":["ls"],"blockedCommandPrefixes":[]})"},
      // Stored as given: no trimming or deduplication; unknown keys go.
      {R"({"mode":"full","allowedCommandPrefixes":[" ls","ls"],"blockedCommandPrefixes":["x"],"extra":{"a":1}})",
       R"({"mode":"full","allowedCommandPrefixes":[" ls","ls"],"blockedCommandPrefixes":["x"]})"},
  });
  expect_cases<ExecutionSandboxConfig>({
      {R"({"sessionBus":"deny"})", R"({"network":"enabled","sessionBus":"deny"})"},
      {R"({"network":"disabled"})", R"({"network":"disabled","sessionBus":"allow"})"},
  });
  // The path is kept as text, so "~/x/../y" is neither expanded nor normalised. A null origin
  // reads as absent and is not written. Members that don't belong to the origin's kind are lost,
  // as the reason is for "manual", while an approval keeps both of its members, even a time before
  // 1970 such as -5.
  expect_cases<FilesystemPathGrant>({
      {R"({"path":"/srv/data","access":"read_write","origin":null})",
       R"({"path":"/srv/data","access":"read_write"})"},
      {R"({"path":"~/x/../y","access":"read_only","origin":{"grantedAtUnixMs":-5,"reason":"why","kind":"approval"}})",
       R"({"path":"~/x/../y","access":"read_only","origin":{"kind":"approval","reason":"why","grantedAtUnixMs":-5}})"},
      {R"({"path":"p","access":"read_only","origin":{"kind":"manual","reason":"dropped"}})",
       R"({"path":"p","access":"read_only","origin":{"kind":"manual"}})"},
      {R"({"path":"p","access":"read_only","origin":{"kind":"credentialsPreset"}})",
       R"({"path":"p","access":"read_only","origin":{"kind":"credentialsPreset"}})"},
  });
}

// Messages name the innermost value that failed and not the path to it, so a bad access reads the
// same wherever the grant stands in the list.
TEST_F(Records, ExecutionReaderErrors) {
  // A record can also be given as an array of its members in order. For "filesystem":[1] the 1 is
  // therefore read as extraPaths, and the complaint is about a sequence, while a plain 7 is
  // refused as the struct itself. For the origin ["approval"] the first element is the tag;
  // nothing is left for the two members of an approval, hence length 0 against 2 elements.
  expect_cases<ExecutionCapabilityConfig>({
      {R"({"shell":{"mode":"Restricted"}})",
       "error: unknown variant `Restricted`, expected one of `off`, `restricted`, `full`"},
      {R"({"sandbox":{"network":"allow"}})",
       "error: unknown variant `allow`, expected `enabled` or `disabled`"},
      {R"({"sandbox":{"sessionBus":"enabled"}})",
       "error: unknown variant `enabled`, expected `deny` or `allow`"},
      {R"({"filesystem":{"extraPaths":[{"path":"p"}]}})", "error: missing field `access`"},
      {R"({"filesystem":{"extraPaths":[{}]}})", "error: missing field `path`"},
      {R"({"filesystem":{"extraPaths":[{"path":"p","access":"rw"}]}})",
       "error: unknown variant `rw`, expected `read_only` or `read_write`"},
      {R"({"filesystem":{"extraPaths":[{"path":"p","access":"read_only","origin":{"kind":"approval","reason":"r"}}]}})",
       "error: missing field `grantedAtUnixMs`"},
      {R"({"filesystem":{"extraPaths":[{"path":"p","access":"read_only","origin":{"reason":"r"}}]}})",
       "error: missing field `kind`"},
      {R"({"filesystem":{"extraPaths":[{"path":"p","access":"read_only","origin":{"kind":"Manual"}}]}})",
       "error: unknown variant `Manual`, expected one of `manual`, `credentialsPreset`, "
       "`approval`"},
      {R"({"filesystem":{"extraPaths":[{"path":"p","access":"read_only","origin":5}]}})",
       "error: invalid type: integer `5`, expected internally tagged enum GrantOrigin"},
      {R"({"filesystem":{"extraPaths":[{"path":"p","access":"read_only","origin":["approval"]}]}})",
       "error: invalid length 0, expected struct variant GrantOrigin::Approval with 2 elements"},
      {R"({"sandbox":null})", "error: invalid type: null, expected struct ExecutionSandboxConfig"},
      {R"({"filesystem":{"extraPaths":null}})", "error: invalid type: null, expected a sequence"},
      {R"({"filesystem":[1]})", "error: invalid type: integer `1`, expected a sequence"},
      {R"({"shell":"off"})",
       "error: invalid type: string \"off\", expected struct ShellCapabilityConfig"},
      {R"({"web":{"enabled":"true"}})", "error: invalid type: string \"true\", expected a boolean"},
      {R"({"web":null})", "error: invalid type: null, expected struct WebCapabilityConfig"},
      {R"({"filesystem":{"extraPaths":["p"]}})",
       "error: invalid type: string \"p\", expected struct FilesystemPathGrant"},
      {R"({"filesystem":7})",
       "error: invalid type: integer `7`, expected struct FilesystemCapabilityConfig"},
  });
}

// Equality is exact, member by member. Code that compares records to find changes will see a
// reordered list or a new grant time as a change.
TEST_F(Records, ExecutionEqualityIsOrderAndOriginSensitive) {
  auto a = ExecutionCapabilityConfig::defaults();
  a.shell.allowed_command_prefixes = {"ls", "pwd"};
  auto b = a;
  b.shell.allowed_command_prefixes = {"pwd", "ls"};
  EXPECT_NE(a, b);

  a.filesystem.extra_paths = {
      {"/p", FilesystemPathAccess::ReadOnly, grant_origin::Approval{"r", 1}}};
  // From here a and b hold the same grant, so each later inequality comes from the origin alone:
  // first its time, then its absence.
  b = a;
  EXPECT_EQ(a, b);
  // The dereference needs an origin that is present and std::get needs it to hold an Approval;
  // both follow from the grant set above.
  std::get<grant_origin::Approval>(*b.filesystem.extra_paths[0].origin).granted_at_unix_ms = 2;
  EXPECT_NE(a, b);
  b.filesystem.extra_paths[0].origin.reset();
  EXPECT_NE(a, b);
}

// ---- skill sources ------------------------------------------------------

constexpr const char* kTimes = R"("createdAt":"c","updatedAt":"u")";

// The record's own times are in camel case, but the git source uses local_path.
TEST_F(Records, SkillSourceFormsAndDefaults) {
  // The kind comes after the path on purpose: the tag has to be found wherever it stands, and it
  // is written first.
  const std::string local =
      std::string(R"({"id":"k","name":"Mine","source":{"path":"~/skills","kind":"local"},)") +
      kTimes + "}";
  // In the second case localPath is an unknown key and path belongs to the local kind, so both go,
  // and the null reference is left out; only the uri remains. The third case shows that the times
  // are not parsed: "not a time" is stored and written back.
  expect_cases<SkillSourceConfig>({
      {local,
       std::string(
           R"({"id":"k","name":"Mine","enabled":true,"source":{"kind":"local","path":"~/skills"},)") +
           kTimes + "}"},
      {std::string(
           R"({"id":"k","name":"G","enabled":false,"source":{"kind":"git","uri":"https://h/r.git","reference":null,"localPath":"/x","path":"ignored"},)") +
           kTimes + "}",
       std::string(
           R"({"id":"k","name":"G","enabled":false,"source":{"kind":"git","uri":"https://h/r.git"},)") +
           kTimes + "}"},
      {std::string(
           R"({"id":"k","name":"G","source":{"kind":"git","uri":"u","local_path":"/c/k","reference":"main"},"createdAt":"not a time","updatedAt":"u"})"),
       R"({"id":"k","name":"G","enabled":true,"source":{"kind":"git","uri":"u","reference":"main","local_path":"/c/k"},"createdAt":"not a time","updatedAt":"u"})"},
  });
}

TEST_F(Records, SkillSourceReaderErrors) {
  // `source` is pasted in as raw JSON, so a case can also pass something that is not an object,
  // such as the quoted string "git".
  auto with = [](const std::string& source) {
    return std::string(R"({"id":"k","name":"n","source":)") + source + "," + kTimes + "}";
  };
  // A bare "git" is refused although it names a valid kind, since the kind must come inside the
  // source. "enabled":null fails too: only a missing key gives the default of true.
  expect_cases<SkillSourceConfig>({
      {with(R"({"kind":"Local","path":"p"})"),
       "error: unknown variant `Local`, expected `local` or `git`"},
      {with(R"({"path":"p"})"), "error: missing field `kind`"},
      {with(R"({"kind":"local"})"), "error: missing field `path`"},
      {with(R"({"kind":"git","uri":5})"), "error: invalid type: integer `5`, expected a string"},
      {with(R"("git")"),
       "error: invalid type: string \"git\", expected internally tagged enum SkillSourceKind"},
      {R"({"id":"k","name":"n","source":{"kind":"local","path":"p"},"updatedAt":"u"})",
       "error: missing field `createdAt`"},
      {R"({"id":"k","name":"n","createdAt":"c","updatedAt":"u"})", "error: missing field `source`"},
      {R"({"id":"k","name":"n","enabled":null,"source":{"kind":"local","path":"p"},"createdAt":"c","updatedAt":"u"})",
       "error: invalid type: null, expected a boolean"},
  });
}

TEST_F(Records, SkillSourceConstructors) {
  // The two optional arguments are the reference and the local path; with neither, the source
  // holds the uri alone.
  auto a = SkillSourceConfig::new_git("A", "https://h/a.git", std::nullopt, std::nullopt);
  auto b = SkillSourceConfig::new_git("B", "https://h/b.git", "main", "/cache/b");
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.created_at, a.updated_at);
  EXPECT_TRUE(a.enabled);
  // The braces fill uri, reference and local path in that order. The last two are both optional
  // text, so swapping them would still compile and only this comparison would tell.
  EXPECT_EQ(std::get<skill_source_kind::Git>(b.source),
            (skill_source_kind::Git{"https://h/b.git", "main", "/cache/b"}));
  auto l = SkillSourceConfig::new_local("L", "~/x");
  // The constructor keeps the tilde as given, as the reader does.
  EXPECT_EQ(std::get<skill_source_kind::Local>(l.source).path, "~/x");
}

// ---- provider connections and system applications ---------------------

constexpr const char* kConnection =
    R"({"id":"p1","name":"Work","authMode":"developer_api_key","secretRef":"provider-connection::p1","modelId":"m","enabled":true,"createdAt":1,"updatedAt":2})";

// The times are signed integers here, not text as in the MCP server and skill source records, so
// "2024" in quotes is refused. A missing protocolId or providerId reads as empty text and is then
// written, while an absent baseUrl or accountLabel is left out.
TEST_F(Records, ProviderConnectionStoredForm) {
  // authMode may be a plain name or an object with that name as its only key and null as the
  // value; both are written as the plain name. The array form takes the twelve members in written
  // order, with null in the sixth place for no baseUrl. Five elements are too few, and no defaults
  // fill the rest.
  expect_cases<ProviderConnection>({
      {kConnection,
       R"({"id":"p1","name":"Work","protocolId":"","providerId":"","authMode":"developer_api_key","secretRef":"provider-connection::p1","modelId":"m","enabled":true,"createdAt":1,"updatedAt":2})"},
      {R"({"id":"p1","name":"W","protocolId":"openai","providerId":"x","authMode":{"subscription_login":null},"baseUrl":"http://l","secretRef":"s","modelId":"m","accountLabel":null,"enabled":false,"createdAt":-1,"updatedAt":2})",
       R"({"id":"p1","name":"W","protocolId":"openai","providerId":"x","authMode":"subscription_login","baseUrl":"http://l","secretRef":"s","modelId":"m","enabled":false,"createdAt":-1,"updatedAt":2})"},
      {R"(["p1","W","codex","codex","workspace_token",null,"s","m","acct",true,1,2])",
       R"({"id":"p1","name":"W","protocolId":"codex","providerId":"codex","authMode":"workspace_token","secretRef":"s","modelId":"m","accountLabel":"acct","enabled":true,"createdAt":1,"updatedAt":2})"},
      {R"({"id":"p1","name":"W","authMode":"DeveloperApiKey","secretRef":"s","modelId":"m","enabled":true,"createdAt":1,"updatedAt":2})",
       "error: unknown variant `DeveloperApiKey`, expected one of `subscription_login`, "
       "`subscription_api_key`, `developer_api_key`, `workspace_token`"},
      {R"({"id":"p1","name":"W","authMode":"workspace_token","secretRef":"s","enabled":true,"createdAt":1,"updatedAt":2})",
       "error: missing field `modelId`"},
      {R"({"id":"p1","name":"W","authMode":"workspace_token","secretRef":"s","modelId":"m","enabled":true,"createdAt":"2024","updatedAt":2})",
       "error: invalid type: string \"2024\", expected i64"},
      {R"(["p1","W","codex","codex","workspace_token"])",
       "error: invalid length 5, expected struct ProviderConnection with 12 elements"},
  });
  // This name is not the stored form: the reader refuses "DeveloperApiKey" and accepts
  // "developer_api_key". It must not be written to a configuration.
  EXPECT_EQ(auth_mode_name(AuthMode::DeveloperApiKey), "DeveloperApiKey");
}

// Absent values are written as null here, where the other records leave them out. The array form
// follows the same order, so the "t" in fourth place becomes terminalCustomCommand.
TEST_F(Records, SystemAppsAlwaysWriteTheirFourKeys) {
  expect_cases<SystemAppsConfig>({
      {"{}",
       R"({"editor":null,"editorCustomCommand":null,"terminal":null,"terminalCustomCommand":null})"},
      {R"({"terminal":"custom","terminalCustomCommand":"kitty --dir {dir}","x":1})",
       R"({"editor":null,"editorCustomCommand":null,"terminal":"custom","terminalCustomCommand":"kitty --dir {dir}"})"},
      {R"(["code",null,null,"t"])",
       R"({"editor":"code","editorCustomCommand":null,"terminal":null,"terminalCustomCommand":"t"})"},
      {R"({"editor":5})", "error: invalid type: integer `5`, expected a string"},
  });
}

// ---- the global configuration -----------------------------------------

constexpr const char* kDefaultText = R"({
  "version": 1,
  "workspaceDirs": [
    "~/.velk/workspaces"
  ],
  "mcpServers": [],
  "skillSources": [],
  "providerConnections": [],
  "systemApps": {
    "editor": null,
    "editorCustomCommand": null,
    "terminal": null,
    "terminalCustomCommand": null
  },
  "schedulerPaused": false
})";

TEST_F(Records, EmptyObjectIsTheDefaultConfiguration) {
  // Blanks around the object are accepted, including a line end after it.
  auto r = app_config_from_text(" {} \n");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, AppConfig::defaults());
  // The text is compared to the byte: two spaces of indent, empty arrays on one line and no line
  // end after the last brace. There is no aiProvider key, since its default is absent.
  EXPECT_EQ(app_config_to_text(*r), kDefaultText);
  EXPECT_EQ(app_config_to_text(AppConfig::defaults()), kDefaultText);
}

// The version is carried through as read: 2 is neither refused nor set back to 1, and 4294967295
// is the largest value a u32 holds.
TEST_F(Records, AppConfigKeys) {
  // An empty workspaceDirs stays empty, and only a missing one gets the default directory. Of the
  // provider's members the type decides which are kept: custom gains an empty args list, while
  // gemini loses the args it was given.
  expect_cases<AppConfig>({
      {R"({"version":2,"workspaceDirs":[],"aiProvider":null,"future":{"x":[1]},"schedulerPaused":true})",
       R"({"version":2,"workspaceDirs":[],"mcpServers":[],"skillSources":[],"providerConnections":[],"systemApps":{"editor":null,"editorCustomCommand":null,"terminal":null,"terminalCustomCommand":null},"schedulerPaused":true})"},
      {R"({"aiProvider":{"command":"my-agent","type":"custom"},"workspaceDirs":["/w","~/x"]})",
       R"({"version":1,"workspaceDirs":["/w","~/x"],"aiProvider":{"type":"custom","command":"my-agent","args":[]},"mcpServers":[],"skillSources":[],"providerConnections":[],"systemApps":{"editor":null,"editorCustomCommand":null,"terminal":null,"terminalCustomCommand":null},"schedulerPaused":false})"},
      {R"({"version":4294967295,"aiProvider":{"type":"gemini","model":"g","args":["dropped"]}})",
       R"({"version":4294967295,"workspaceDirs":["~/.velk/workspaces"],"aiProvider":{"type":"gemini","model":"g"},"mcpServers":[],"skillSources":[],"providerConnections":[],"systemApps":{"editor":null,"editorCustomCommand":null,"terminal":null,"terminalCustomCommand":null},"schedulerPaused":false})"},
  });
}

// These texts go through app_config_from_text, which adds the line and column that reread() does
// not have. Changing how far the reader has got when it reports an error changes the expected
// text.
TEST_F(Records, AppConfigReaderErrorsCarryTheirPosition) {
  // Lines count from 1 and the column is the number of characters already read on that line. For
  // {"version":1.5} the number takes columns 12 to 14, so the error stands at 14. The unknown type
  // "llama" ends at column 29 but is reported at 30, the brace closing its object, because the tag
  // is judged once the whole object is read.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"[]", "invalid type: sequence, expected struct AppConfig at line 1 column 0"},
      {"null", "invalid type: null, expected struct AppConfig at line 1 column 4"},
      {R"({"version":1,"version":1})", "duplicate field `version` at line 1 column 22"},
      {R"({"version":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 13"},
      {R"({"version":1.5})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 14"},
      {R"({"version":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {R"({"workspaceDirs":null})", "invalid type: null, expected a sequence at line 1 column 21"},
      {R"({"schedulerPaused":"yes"})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 24"},
      {R"({"systemApps":null})",
       "invalid type: null, expected struct SystemAppsConfig at line 1 column 18"},
      {R"({"aiProvider":{"type":"custom"}})", "missing field `command` at line 1 column 31"},
      {R"({"aiProvider":{"type":"llama"}})",
       "unknown variant `llama`, expected one of `opencode`, `claude`, `gemini`, `codex`, `custom` "
       "at line 1 column 30"},
      {R"({"aiProvider":{"model":"m"}})", "missing field `type` at line 1 column 27"},
      // One bad member record fails the whole file.
      {"{\n  \"mcpServers\": [\n    {\"id\": \"a\"}\n  ]\n}",
       "missing field `name` at line 3 column 15"},
  };
  for (const auto& c : cases) {
    auto r = app_config_from_text(c.input);
    // An input that reads successfully ends the whole test here, since there would be no error to
    // compare; a wrong message only fails its own case.
    ASSERT_FALSE(r.has_value()) << c.input;
    EXPECT_EQ(r.error(), c.expected) << "input: " << c.input;
  }
}

TEST_F(Records, NonAsciiIsWrittenAsUtf8) {
  auto c = AppConfig::defaults();
  c.workspace_dirs = {"/home/zoë/工作"};
  const std::string text = app_config_to_text(c);
  EXPECT_NE(text.find("\"/home/zoë/工作\""), std::string::npos) << text;
  // Reading the text back must give an equal record, so writing loses nothing.
  EXPECT_EQ(app_config_from_text(text).value(), c);
}

TEST_F(Records, ExpandedWorkspaceDirs) {
  // HOME must be set when this runs, because a path cannot be built from a null pointer.
  const char* home = std::getenv("HOME");
  auto c = AppConfig::defaults();
  c.workspace_dirs = {"~/.velk/workspaces", "/srv/ws", "~x/ws", "~"};
  // Only a tilde that is the whole first component is replaced: "~" gives the home itself, while
  // "~x/ws" stays as it is. The order and number of the entries are kept.
  const std::vector<std::filesystem::path> expected = {
      std::filesystem::path(home) / ".velk/workspaces", "/srv/ws", "~x/ws", home};
  EXPECT_EQ(c.expanded_workspace_dirs(), expected);
  EXPECT_EQ(c.workspace_dirs[0], "~/.velk/workspaces");  // the record keeps the text
}

}  // namespace
}  // namespace velk
