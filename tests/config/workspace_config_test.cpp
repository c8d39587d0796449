// A workspace's config.json: its stored form, the reader's and the writer's
// failures, the one load-modify-save operation and its lock, and the edits
// other subsystems run through it.
#include "config/workspace_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/codec.h"
#include "support/workspace_fixture.h"

namespace velk {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Adds nothing to the shared workspace fixture; it only gives these tests a suite name of their
// own.
class WorkspaceConfigFile : public testing::WorkspaceTest {};

// An update that changes nothing: the file as `save` writes what `load` read.
std::string resave(const std::filesystem::path& root) {
  // The edit returns nothing, which update accepts, and the file is still written again. A caller
  // that passes a broken file gets the load error behind "error: ", the prefix
  // ReaderRulesAndErrors uses to tell the two outcomes apart.
  auto r = config::workspace_config::update(root, [](WorkspaceConfig&) {});
  return r ? config::workspace_config::to_text(r->config) : "error: " + r.error();
}

// The expected text pins key order, two-space indentation and the defaults. The optional
// preferredProviderConnectionId and nextRunAtUnixMs are left out when unset, while an empty roster
// is still written as [].
TEST_F(WorkspaceConfigFile, RequiredKeysOnlyLoadWithDefaultsAndSaveEveryWrittenKey) {
  const auto root = ws("w");
  write_raw(root, minimal("w"));
  auto loaded = config::workspace_config::load(root);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->version, 1u);
  EXPECT_EQ(loaded->last_run_completed_at, 0);
  EXPECT_EQ(loaded->schedule, WorkspaceSchedule{});
  EXPECT_TRUE(loaded->agents.empty());

  EXPECT_EQ(resave(root), R"({
  "version": 1,
  "id": "w",
  "title": "T",
  "createdAt": 1,
  "updatedAt": 2,
  "lastRunCompletedAt": 0,
  "lastOpenedAt": 0,
  "starredAt": 0,
  "defaultAgentId": "m",
  "schedule": {
    "enabled": false,
    "paused": false,
    "kind": {
      "type": "interval",
      "intervalMinutes": 0
    }
  },
  "agents": []
})");
  // Compares the bytes on disk with to_text, so a stray trailing newline would fail. The order in
  // which the two arguments are evaluated does not matter: the file was already rewritten above,
  // and another save gives the same bytes.
  EXPECT_EQ(read_raw(root), resave(root));
  EXPECT_FALSE(std::filesystem::exists(root / ".velk" / "config.json.tmp"));
}

// Every key present, in an order other than the written one: read and written
// back in the Part's order with nothing lost.
TEST_F(WorkspaceConfigFile, FullFileRoundTripsInWrittenOrder) {
  // The input lists keys nearly backwards and also shuffles them inside the nested objects, so an
  // order copied from the input could not pass.
  const auto root = ws("w");
  write_raw(root,
            R"({"agents":[{"updatedAt":6,"createdAt":5,"id":"a1","name":"Ann","description":"",
    "enabled":false,"selectedSkills":[{"slug":"pdf","source":"bundled"},{"source":"personal","slug":"n"},
    {"source":"remote","url":"https://x/r.git","slug":"lint"}],
    "selectedMcpServers":[{"id":"s1"},{"id":"s2","disabled":true},{"id":"s3","disabled":false}],
    "providerConnectionIds":["c1","c2"],"execution":{"shell":{"mode":"full"}}}],
    "schedule":{"nextRunAtUnixMs":99,"kind":{"timezone":"Europe/Oslo","type":"cron","expression":"0 9 * * 1"},
    "paused":true,"enabled":true},
    "defaultAgentId":"a1","preferredProviderConnectionId":"c1","starredAt":4,"lastOpenedAt":3,
    "lastRunCompletedAt":2,"updatedAt":1,"createdAt":1,"title":"Ws","id":"w","version":7})");
  const std::string text = resave(root);
  auto json = Json::parse(text);
  std::vector<std::string> keys;
  // This check needs Json to iterate keys in the order of the text. A map sorted by name would put
  // "agents" first and hide what the writer did.
  for (const auto& [k, v] : json.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "id", "title", "createdAt", "updatedAt",
                                            "lastRunCompletedAt", "lastOpenedAt", "starredAt",
                                            "preferredProviderConnectionId", "defaultAgentId",
                                            "schedule", "agents"}));
  // The version is carried through as read, not reset to the 1 that a missing key gives.
  EXPECT_EQ(json["version"], 7);
  // The kind object arrived as timezone, type, expression and leaves with type first.
  // nextRunAtUnixMs appears here because it holds a value.
  EXPECT_EQ(
      json::dump(json["schedule"]),
      R"({"enabled":true,"paused":true,"kind":{"type":"cron","expression":"0 9 * * 1","timezone":"Europe/Oslo"},"nextRunAtUnixMs":99})");
  const auto& agent = json["agents"][0];
  EXPECT_EQ(
      json::dump(agent["selectedSkills"]),
      R"([{"source":"bundled","slug":"pdf"},{"source":"personal","slug":"n"},{"source":"remote","url":"https://x/r.git","slug":"lint"}])");
  // `disabled` is written only when true.
  EXPECT_EQ(json::dump(agent["selectedMcpServers"]),
            R"([{"id":"s1"},{"id":"s2","disabled":true},{"id":"s3"}])");
  // The input's shell object holds only "mode", so its other keys in the output come from defaults
  // filled in on load.
  EXPECT_EQ(agent["execution"]["shell"]["mode"], "full");
  // Absent execution keys take the record default, blocklist included.
  EXPECT_EQ(agent["execution"]["shell"]["blockedCommandPrefixes"].size(), 10u);
  // A second pass changes nothing.
  EXPECT_EQ(resave(root), text);
}

// Each case goes through a load and a save by way of resave, so one table covers both rejected
// files and the text written back for accepted ones.
TEST_F(WorkspaceConfigFile, ReaderRulesAndErrors) {
  struct Case {
    std::string file;
    std::string expected;  // part of the error text, or of the text written back
  };
  // Left without its closing brace on purpose: a case appends further keys and then closes the
  // object itself.
  const std::string agent =
      R"({"id":"a","name":"n","description":"","enabled":true,"createdAt":1,"updatedAt":1)";
  // The third argument of minimal is spliced into the object as extra keys, which is how a second
  // "title" becomes a duplicate. The interval cases -1 and 4294967296 lie one step outside each
  // end of the u32 range, 0 to 4294967295. "Title" and "DefaultAgentId" differ from the real keys
  // in case, so they count as unknown keys, not as duplicates or overrides.
  const Case cases[] = {
      {R"({"id":"w","title":"T","createdAt":1,"updatedAt":2})",
       "missing field `defaultAgentId` at line 1"},
      {minimal("w", 2, R"(,"schedule":{"kind":{"type":"weekly"}})"),
       "unknown variant `weekly`, expected `interval` or `cron`"},
      {minimal("w", 2, R"(,"schedule":{"kind":{"type":"cron","expression":"* * * * *"}})"),
       "missing field `timezone`"},
      {minimal("w", 2, R"(,"schedule":{"kind":{"intervalMinutes":5}})"), "missing field `type`"},
      {minimal("w", 2, R"(,"schedule":{"kind":{"type":"interval","intervalMinutes":-1}})"),
       "invalid value: integer `-1`, expected u32"},
      {minimal("w", 2, R"(,"schedule":{"kind":{"type":"interval","intervalMinutes":4294967296}})"),
       "invalid value: integer `4294967296`, expected u32"},
      {minimal("w", 2, R"(,"agents":null)"), "invalid type: null, expected a sequence"},
      {minimal("w", 2, R"(,"schedule":{"enabled":"yes"})"),
       R"(invalid type: string "yes", expected a boolean)"},
      {minimal("w", 2, R"(,"title":"again")"), "duplicate field `title`"},
      {minimal("w") + " x", "trailing characters"},
      {minimal("w", 2,
               R"(,"agents":[{"id":"a","name":"n","description":"","createdAt":1,"updatedAt":1}])"),
       "missing field `enabled`"},
      {minimal("w", 2,
               R"(,"agents":[)" + agent + R"(,"selectedSkills":[{"source":"git","slug":"x"}]}])"),
       "unknown variant `git`, expected one of `bundled`, `personal`, `remote`"},
      {minimal("w", 2, R"(,"Title":"x","DefaultAgentId":"q")"), R"("title": "T")"},
      // Null reads as absent for optional values and is not written back.
      {minimal("w", 2,
               R"(,"preferredProviderConnectionId":null,"schedule":{"nextRunAtUnixMs":null})"),
       R"("starredAt": 0,
  "defaultAgentId": "m",)"},
      {minimal("w", 2, R"(,"schedule":{"kind":{"type":"interval","intervalMinutes":30}})"),
       R"("schedule": {
    "enabled": false,
    "paused": false,
    "kind": {
      "type": "interval",
      "intervalMinutes": 30
    }
  },)"},
      // Unknown keys at any depth are skipped and gone after the next save.
      {minimal("w", 2,
               R"(,"extra":{"x":1},"schedule":{"cron":true},"agents":[)" + agent +
                   R"(,"color":"red","execution":{"gpu":true}}])"),
       R"("defaultAgentId": "m",)"},
  };
  for (const auto& c : cases) {
    // The same directory serves each case; write_raw puts the new file in place before anything is
    // read.
    const auto root = ws("w");
    write_raw(root, c.file);
    const std::string out = resave(root);
    EXPECT_THAT(out, HasSubstr(c.expected)) << c.file;
    // Error texts may quote the very words searched for below, as in "invalid type: null", so only
    // a successful save is checked for leftovers.
    if (out.starts_with("error: ")) continue;
    // These words are looked for in each accepted case, not just the one that introduced them. The
    // match is case-sensitive, so the regular "title" key does not trip "Title", and "null" shows
    // that unset optional values are omitted, not written as null.
    for (const char* gone : {"\"extra\"", "color", "gpu", "\"cron\"", "Title", "null"})
      EXPECT_THAT(out, ::testing::Not(HasSubstr(gone))) << c.file;
  }
}

// An empty id and a missing id are treated alike: the entry disappears without failing the load,
// unlike a missing field in an agent or a schedule.
TEST_F(WorkspaceConfigFile, McpReferencesWithoutIdAreDroppedOnLoad) {
  const auto root = ws("w");
  write_raw(root,
            minimal("w", 2, R"(,"agents":[{"id":"a","name":"n","description":"","enabled":true,
    "createdAt":1,"updatedAt":1,"selectedMcpServers":[{"id":"s1"},{"id":""},{"disabled":true},{"id":"s2","disabled":true}]}])"));
  auto loaded = config::workspace_config::load(root);
  ASSERT_TRUE(loaded) << loaded.error().text();
  // The remaining references keep their order, and an absent "disabled" reads as false.
  EXPECT_EQ(loaded->agents[0].selected_mcp_servers,
            (std::vector<McpRef>{{"s1", false}, {"s2", true}}));
}

TEST_F(WorkspaceConfigFile, LoadFailuresNameTheFile) {
  const auto root = ws("w");
  const std::string file = config_file(root).string();
  // The root directory was never made, so the system's own message follows the path.
  EXPECT_EQ(config::workspace_config::load(root).error().text(),
            "Failed to read " + file + ": No such file or directory (os error 2)");
  EXPECT_FALSE(std::filesystem::exists(root)) << "load never creates anything";

  // The byte 0xff cannot occur in UTF-8. The file therefore fails as unreadable text, with "Failed
  // to read", before the parser could object to the second "title".
  write_raw(root, minimal("w", 2, ",\"title\":\"\xff\""));
  EXPECT_THAT(config::workspace_config::load(root).error().text(),
              StartsWith("Failed to read " + file + ": "));

  // Valid JSON with a wrong type reaches the parser's type check. Column 8 is the digit itself:
  // the brace is column 1, "id" with its quotes takes 2 to 5, the colon is 6 and the space 7.
  write_raw(root, R"({"id": 5})");
  auto err = config::workspace_config::load(root).error();
  // The kind lets callers tell a malformed file from an unreadable one without searching the
  // message.
  EXPECT_EQ(err.kind, WorkspaceConfigError::Kind::Parse);
  EXPECT_EQ(err.text(), "Failed to parse " + file +
                            ": invalid type: integer `5`, expected a string at line 1 column 8");
}

TEST_F(WorkspaceConfigFile, SaveRecreatesMetadataDirAndSurvivesStaleTemp) {
  const auto root = ws("w");
  auto config = WorkspaceConfig::create("w", "T", 10, "m");
  // Nothing exists yet at this point, so the first save has to make the workspace directory as
  // well as .velk.
  ASSERT_TRUE(config::workspace_config::save(root, config));
  // Takes config.json away together with its directory; the next save must rebuild both from the
  // value in memory.
  std::filesystem::remove_all(root / ".velk");
  ASSERT_TRUE(config::workspace_config::save(root, config));
  struct stat st {};
  ASSERT_EQ(::stat((root / ".velk").c_str(), &st), 0);
  // The mask drops the file type bits. A remade metadata directory is open to its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A temporary file left by a crash is simply overwritten.
  std::ofstream(root / ".velk" / "config.json.tmp") << "half a fi";
  config.title = "U";
  ASSERT_TRUE(config::workspace_config::save(root, config));
  EXPECT_FALSE(std::filesystem::exists(root / ".velk" / "config.json.tmp"));
  EXPECT_EQ(config::workspace_config::load(root)->title, "U");
  // Compares the whole record, so a field that the writer or the reader forgot would show up here
  // even though the title matches.
  EXPECT_EQ(*config::workspace_config::load(root), config);
}

// Workspace trees are written by agents, tools and imports: a link planted
// in `.velk` at the old temporary name, or at config.json itself, points at a
// file outside, which a save leaves as it was, mode included.
TEST_F(WorkspaceConfigFile, SaveNeverWritesThroughAPlantedLink) {
  for (const std::string planted : {"config.json.tmp", "config.json"}) {
    SCOPED_TRACE(planted);
    // Each planted name gets its own workspace, so the link of one round cannot affect the other.
    const auto root = ws("linked-" + planted);
    auto config = WorkspaceConfig::create("w", "T", 10, "m");
    // The first save makes .velk, without which the link could not be placed.
    ASSERT_TRUE(config::workspace_config::save(root, config));
    const auto outside = root.parent_path() / ("outside-" + planted);
    std::ofstream(outside) << "not yours";
    ::chmod(outside.c_str(), 0644);
    // For config.json this clears the saved file so that the link can take its name. For the
    // temporary name there is normally nothing to remove, and remove reports that without
    // throwing.
    std::filesystem::remove(root / ".velk" / planted);
    std::filesystem::create_symlink(outside, root / ".velk" / planted);

    config.title = "U";
    ASSERT_TRUE(config::workspace_config::save(root, config));
    EXPECT_EQ(files::read(outside).value_or(""), "not yours");
    struct stat st {};
    // stat on the outside file catches a changed mode, which comparing its content would miss.
    ASSERT_EQ(::stat(outside.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // symlink_status does not follow links, so this holds only if config.json itself is now a
    // regular file. With status, a link to the outside file would pass too.
    EXPECT_TRUE(std::filesystem::is_regular_file(
        std::filesystem::symlink_status(config::workspace_config::config_path(root))));
    EXPECT_EQ(config::workspace_config::load(root)->title, "U");
  }
}

// Each failing step names its operation and path, and the previous file
// stays whole.
TEST_F(WorkspaceConfigFile, SaveFailuresLeaveThePreviousFile) {
  const auto config = WorkspaceConfig::create("w", "T", 10, "m");
  {
    const auto root = ws("tmp-blocked");
    ASSERT_TRUE(config::workspace_config::save(root, config));
    const std::string before = read_raw(root);
    // A directory at the fixed temporary name cannot be cleared away or overwritten like a stale
    // file, so the save stops at its create step and config.json is not touched.
    std::filesystem::create_directories(root / ".velk" / "config.json.tmp");
    // Uses another title and time than the stored config, so that a write slipping through would
    // change the text compared below.
    auto r = config::workspace_config::save(root, WorkspaceConfig::create("w", "new", 11, "m"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Failed to create " + config_file(root).string() +
                                    ".tmp: Is a directory (os error 21)");
    EXPECT_EQ(read_raw(root), before);
  }
  {
    const auto root = ws("target-blocked");
    // A file cannot be renamed over a directory, so this save gets as far as its last step. The
    // error names the target, not the temporary file.
    std::filesystem::create_directories(config_file(root) / "inside");
    auto r = config::workspace_config::save(root, config);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(),
                StartsWith("Failed to rename " + config_file(root).string() + ": "));
  }
  {
    const auto root = ws("meta-is-file");
    // Only the workspace directory is made here; the plain file written next then occupies the
    // name .velk and blocks the metadata directory.
    std::filesystem::create_directories(root);
    std::ofstream(root / ".velk") << "";
    auto r = config::workspace_config::save(root, config);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(),
                StartsWith("Failed to create directory " + (root / ".velk").string() + ": "));
  }
}

// The edit's return type decides the outcome: an unexpected value cancels the save, an expected
// one is unwrapped into `value`, and a plain or void return always leads to a save.
TEST_F(WorkspaceConfigFile, UpdateGivesValueAndSavedConfigOrTheTextUnchanged) {
  const auto root = ws("w");
  ASSERT_TRUE(config::workspace_config::save(root, WorkspaceConfig::create("w", "T", 10, "m")));
  const std::string before = read_raw(root);

  auto failed = config::workspace_config::update(
      root, [](WorkspaceConfig& c) -> std::expected<int, std::string> {
        // The edit changes the config before it fails. The unchanged file shows that update works
        // on a loaded copy and drops it on error.
        c.title = "lost";
        return std::unexpected("Workspace agent not found: x");
      });
  ASSERT_FALSE(failed);
  // The edit's own message comes back as it is, with no path or operation put in front.
  EXPECT_EQ(failed.error(), "Workspace agent not found: x");
  EXPECT_EQ(read_raw(root), before);

  auto ok = config::workspace_config::update(
      root, [](WorkspaceConfig& c) -> std::expected<int, std::string> {
        c.title = "kept";
        return 7;
      });
  ASSERT_TRUE(ok) << ok.error();
  // The value is the bare 7, not an expected wrapped in another one.
  EXPECT_EQ(ok->value, 7);
  EXPECT_EQ(ok->config.title, "kept");
  EXPECT_EQ(*config::workspace_config::load(root), ok->config);
  EXPECT_EQ(ok->config.updated_at, 10) << "update stamps no time itself";

  // A throwing edit saves nothing and leaves the lock usable.
  EXPECT_THROW(config::workspace_config::update(root,
                                                [](WorkspaceConfig& c) -> bool {
                                                  // The body only throws, so without a stated return
                                                  // type the lambda would be deduced as returning
                                                  // void.
                                                  c.title = "thrown";
                                                  throw std::runtime_error("boom");
                                                }),
               std::runtime_error);
  // This update needs the lock again, so it gets through only if the exception released it. Its
  // value "kept" shows that the title set before the throw was never stored.
  auto after = config::workspace_config::update(root, [](WorkspaceConfig& c) { return c.title; });
  ASSERT_TRUE(after);
  EXPECT_EQ(after->value, "kept");

  // A failed load reaches the caller as plain text, the same wording that load gives, and the edit
  // has no config to run on.
  EXPECT_EQ(config::workspace_config::update(ws("missing"), [](WorkspaceConfig&) {}).error(),
            "Failed to read " + config_file(ws("missing")).string() +
                ": No such file or directory (os error 2)");
}

// 16 threads each add their own prefixes to one workspace's agent, while a
// reader keeps loading: no change is lost and no half-written file is seen.
TEST_F(WorkspaceConfigFile, ConcurrentUpdatesLoseNoChange) {
  const auto root = ws("w");
  auto config = WorkspaceConfig::create("w", "T", 10, "m");
  // Drops the default prefixes so that the final count consists of the threads' entries alone.
  config.agents[0].execution.shell.allowed_command_prefixes.clear();
  ASSERT_TRUE(config::workspace_config::save(root, config));

  constexpr int kThreads = 16, kEach = 20;
  std::atomic<bool> done = false;
  std::atomic<int> read_failures = 0;
  // Loads run against the saves the whole time. A reader that met an empty, partial or briefly
  // missing file would count as a failure here.
  std::thread reader([&] {
    while (!done)
      if (!config::workspace_config::load(root)) ++read_failures;
  });
  std::vector<std::thread> writers;
  std::atomic<int> update_failures = 0;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run. The inner lambda
    // may take i by reference, since update runs it before returning.
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto r = config::workspace_config::update(root, [&](WorkspaceConfig& c) {
          // Entries such as "t3-7" are unique to one thread and one round, so a lost or repeated
          // edit can be recognised.
          c.agents[0].execution.shell.allowed_command_prefixes.push_back("t" + std::to_string(t) +
                                                                         "-" + std::to_string(i));
          // A read-modify-write on one number: if two updates loaded the same state, the later
          // save would swallow an increment.
          ++c.last_run_completed_at;
        });
        if (!r) ++update_failures;
      }
    });
  }
  for (auto& w : writers) w.join();
  // Set only after the writers have joined, so the reader stays active until the last save.
  done = true;
  reader.join();

  EXPECT_EQ(update_failures, 0);
  EXPECT_EQ(read_failures, 0);
  auto final = config::workspace_config::load(root);
  ASSERT_TRUE(final);
  const auto& prefixes = final->agents[0].execution.shell.allowed_command_prefixes;
  // 16 threads times 20 edits gives 320 entries. The set below having the same size rules out a
  // duplicate standing in for a lost one.
  EXPECT_EQ(prefixes.size(), std::size_t{kThreads * kEach});
  EXPECT_EQ(std::set<std::string>(prefixes.begin(), prefixes.end()).size(), prefixes.size());
  EXPECT_EQ(final->last_run_completed_at, kThreads * kEach);
}

// The lock is one for all workspaces: edits on different files never overlap.
TEST_F(WorkspaceConfigFile, UpdatesOnDifferentWorkspacesRunOneAfterTheOther) {
  // Two separate files, so a lock kept per workspace would let their edits run side by side and
  // fail this test.
  const std::filesystem::path roots[] = {ws("a"), ws("b")};
  for (const auto& r : roots)
    ASSERT_TRUE(config::workspace_config::save(r, WorkspaceConfig::create("x", "T", 1, "m")));
  std::atomic<int> inside = 0, overlaps = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t % 2 sends four threads to each workspace, so both files are being edited throughout.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        (void)config::workspace_config::update(roots[t % 2], [&](WorkspaceConfig&) {
          // fetch_add returns the count before the addition. Anything but 0 means another edit was
          // already inside.
          if (inside.fetch_add(1) != 0) ++overlaps;
          // Gives other threads a chance to run in the middle of the edit, which makes an overlap
          // likely to show if the lock allowed one.
          std::this_thread::yield();
          inside.fetch_sub(1);
        });
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps, 0);
}

TEST_F(WorkspaceConfigFile, NewConfigAndItsDefaultProvider) {
  auto config = WorkspaceConfig::create("w", "Default", 100, "m");
  EXPECT_EQ(config.version, 1u);
  EXPECT_EQ(config.created_at, 100);
  EXPECT_EQ(config.default_agent_id, "m");
  ASSERT_EQ(config.agents.size(), 1u);
  // The one agent of a new config carries the same id as defaultAgentId and the same creation
  // time, so the default always resolves at the start.
  EXPECT_EQ(config.agents[0], WorkspaceAgent::new_manager("m", 100));

  auto connection = [](std::string id, bool enabled) {
    ProviderConnection c;
    c.id = std::move(id);
    c.enabled = enabled;
    return c;
  };
  const auto unchanged = config;
  const std::vector<ProviderConnection> none = {connection("A", false)};
  config.attach_default_provider(none, 200);
  EXPECT_EQ(config, unchanged) << "no enabled connection changes nothing, not even updatedAt";

  // Both fields start out filled, to show that attaching replaces an earlier choice and does not
  // merge with it.
  config.preferred_provider_connection_id = "old";
  config.agents[0].provider_connection_ids = {"x", "y"};
  // A is disabled and passed over. B and C both qualify, and B wins by coming first.
  const std::vector<ProviderConnection> some = {connection("A", false), connection("B", true),
                                                connection("C", true)};
  config.attach_default_provider(some, 200);
  EXPECT_EQ(config.preferred_provider_connection_id, "B");
  EXPECT_EQ(config.agents[0].provider_connection_ids, std::vector<std::string>{"B"});
  EXPECT_EQ(config.agents[0].updated_at, 200);
  EXPECT_EQ(config.updated_at, 200);

  // Without the default agent in the roster, only the workspace is stamped.
  config.default_agent_id = "gone";
  config.attach_default_provider(some, 300);
  EXPECT_EQ(config.updated_at, 300);
  EXPECT_EQ(config.agents[0].updated_at, 200);
}

TEST_F(WorkspaceConfigFile, ScheduleKindCompactFormForCommandResults) {
  // Command results use a single line without spaces, unlike the indented file, but with the same
  // keys in the same order.
  EXPECT_EQ(json::to_text(ScheduleKind{schedule_kind::Cron{"*/5 * * * *", "UTC"}}),
            R"({"type":"cron","expression":"*/5 * * * *","timezone":"UTC"})");
  // A default-constructed kind is the interval form with 0 minutes, matching what a file without a
  // schedule loads as.
  EXPECT_EQ(json::to_text(ScheduleKind{}), R"({"type":"interval","intervalMinutes":0})");
}

// ---- edits ---------------------------------------------------------------

WorkspaceAgent agent_with(std::string id, std::vector<McpRef> refs) {
  // Time 1 lies far in the past, so any stamp made by a later edit is greater.
  auto a = WorkspaceAgent::new_manager(std::move(id), 1);
  a.selected_mcp_servers = std::move(refs);
  return a;
}

TEST_F(WorkspaceConfigFile, McpSweepRemovesTheServerFromEveryAgent) {
  const auto root = ws("w");
  auto config = WorkspaceConfig::create("w", "T", 1, "a");
  // Agent a selects x twice, once disabled, so a sweep that stops at the first match or skips
  // disabled entries would fail. Agent c holds the same letter in upper case.
  config.agents = {agent_with("a", {{"x", false}, {"y", false}, {"x", true}}),
                   agent_with("b", {{"z", false}}), agent_with("c", {{"X", false}})};
  ASSERT_TRUE(config::workspace_config::save(root, config));

  auto none = config::workspace_config::update(root, [](WorkspaceConfig& c) {
    // The edit returns whether any agent lost a reference, and update hands that on as `value`.
    return config::workspace_config::remove_mcp_server_refs(c, "w");
  });
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->value);
  EXPECT_EQ(none->config, config) << "nothing selected the server: unchanged, same updatedAt";

  auto swept = config::workspace_config::update(root, [](WorkspaceConfig& c) {
    return config::workspace_config::remove_mcp_server_refs(c, "x");
  });
  ASSERT_TRUE(swept);
  EXPECT_TRUE(swept->value);
  const auto& agents = swept->config.agents;
  EXPECT_EQ(agents[0].selected_mcp_servers, (std::vector<McpRef>{{"y", false}}));
  // The sweep reads the clock itself, so the test can only ask for a time later than 1. The
  // workspace must carry the very same stamp as the agent.
  EXPECT_GT(agents[0].updated_at, 1);
  EXPECT_EQ(swept->config.updated_at, agents[0].updated_at);
  // Agents that did not select the server stay equal in full, their updatedAt included.
  EXPECT_EQ(agents[1], config.agents[1]);
  EXPECT_EQ(agents[2], config.agents[2]) << "ids compare case-sensitively";
  EXPECT_EQ(*config::workspace_config::load(root), swept->config);
}

TEST_F(WorkspaceConfigFile, DecisionsEditSavesAlwaysPrefixesOnce) {
  const auto root = ws("w");
  auto config = WorkspaceConfig::create("w", "T", 1, "a");
  config.agents[0].execution.shell.allowed_command_prefixes = {"ls"};
  // The default blocklist is emptied so that the later comparison sees only what the decisions
  // added.
  config.agents[0].execution.shell.blocked_command_prefixes = {};
  ASSERT_TRUE(config::workspace_config::save(root, config));

  // Goes through the JSON reader, as the decisions would arrive in text form. EXPECT_TRUE is used
  // because ASSERT_TRUE cannot return from a lambda that yields a value.
  auto decisions = [](const char* text) {
    auto d = json::from_value<std::vector<SegmentDecision>>(Json::parse(text));
    EXPECT_TRUE(d) << d.error();
    return d.value_or(std::vector<SegmentDecision>{});
  };
  auto persist = [&](const std::string& agent, const std::vector<SegmentDecision>& list) {
    return config::workspace_config::update(root, [&](WorkspaceConfig& c) {
      return config::workspace_config::persist_decisions(c, agent, list);
    });
  };

  // Only once-decisions: nothing changes, but the file is still saved.
  write_raw(root, read_raw(root).substr(0, read_raw(root).size() - 1) + R"(,"stale":1})");
  // The write above cuts off the closing brace and adds an unknown "stale" key. As the reader
  // skips such keys, the file loses it only when it is really saved again.
  auto once = persist("a", decisions(R"([{"kind":"allowOnce"},{"kind":"denyOnce"}])"));
  ASSERT_TRUE(once) << once.error();
  // The full comparison includes updatedAt: once-decisions stamp nothing, even though the file is
  // rewritten.
  EXPECT_EQ(once->config, config);
  EXPECT_THAT(read_raw(root), ::testing::Not(HasSubstr("stale")));

  // Prefixes are trimmed before they are compared: " git log " is stored as "git log", so the
  // second entry adds nothing. "ls" is already on the list, the blank one is dropped, and the tab
  // after curl goes.
  auto always = persist("a", decisions(R"([
      {"kind":"allowAlways","scope":"agent","prefix":" git log "},
      {"prefix":"git log","kind":"allowAlways","scope":"agent"},
      {"kind":"allowAlways","scope":"agent","prefix":"ls"},
      {"kind":"allowAlways","scope":"agent","prefix":"  "},
      {"kind":"denyAlways","scope":"agent","prefix":"curl\t"}])"));
  ASSERT_TRUE(always) << always.error();
  const auto& shell = always->config.agents[0].execution.shell;
  EXPECT_EQ(shell.allowed_command_prefixes, (std::vector<std::string>{"ls", "git log"}));
  EXPECT_EQ(shell.blocked_command_prefixes, std::vector<std::string>{"curl"});
  EXPECT_GT(always->config.updated_at, 1);
  // Agent and workspace share one stamp for the edit.
  EXPECT_EQ(always->config.agents[0].updated_at, always->config.updated_at);

  const std::string before = read_raw(root);
  // An unknown agent id makes the edit return an error, which also keeps the file from being
  // saved.
  auto missing =
      persist("nope", decisions(R"([{"kind":"denyAlways","scope":"agent","prefix":"rm"}])"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Workspace agent not found: nope");
  EXPECT_EQ(read_raw(root), before);
}

TEST(SegmentDecisionForm, ReaderErrors) {
  // Turns a decision into its compact text or an error, so both directions of the conversion can
  // be checked with one comparison.
  auto read = [](const char* text) {
    auto r = json::from_value<SegmentDecision>(Json::parse(text));
    return r ? json::to_text(*r) : "error: " + r.error();
  };
  EXPECT_EQ(read(R"({"kind":"denyAlways","scope":"agent","prefix":"rm"})"),
            R"({"kind":"denyAlways","scope":"agent","prefix":"rm"})");
  EXPECT_EQ(read(R"({"kind":"allowAlways","scope":"global","prefix":"rm"})"),
            "error: unknown variant `global`, expected `agent`");
  // The always kinds need a prefix to store; the once kinds are read without scope or prefix, as
  // DecisionsEditSavesAlwaysPrefixesOnce relies on.
  EXPECT_EQ(read(R"({"kind":"allowAlways","scope":"agent"})"), "error: missing field `prefix`");
  EXPECT_EQ(read(R"({"kind":"allowForever"})"),
            "error: unknown variant `allowForever`, expected one of `allowOnce`, `allowAlways`, "
            "`denyOnce`, `denyAlways`");
}

}  // namespace
}  // namespace velk
