// Start-up in this process: the instance lock, the agent CLIs registered as
// connections, and the set-up hook's background work (the first workspace,
// the bounded parallel opens, the default skill source's refresh).
#include "app/startup.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include "agents/scheduler.h"
#include "app/app_state.h"
#include "app/setup.h"
#include "config/bundled.h"
#include "config/config_manager.h"
#include "config/skill_sources.h"
#include "config/workspace_config.h"
#include "core/files.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/log.h"
#include "core/runtime.h"
#include "db/pool.h"
#include "db/workspace_db.h"
#include "support/skill_fixture.h"
#include "support/temp_home.h"

namespace velk::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads the file itself and not a manager, so the tests see what was really saved. If it can't be
// read or parsed, the test is marked as failed and an empty object is returned, so the caller can
// go on.
Json config_file_json() {
  auto text = files::read(paths::velk_home() / "config.json");
  EXPECT_TRUE(text);
  auto parsed = json::parse(text ? *text : "{}");
  EXPECT_TRUE(parsed);
  return parsed ? *parsed : Json::object();
}

// Keeps the order in which the object yields its keys. The list it is compared with is not
// alphabetical, so the comparison also fixes the order of the fields in the file.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : object.items()) keys.push_back(k);
  return keys;
}

// The stub does nothing but succeed, which is enough for a CLI to be detected on the path.
void write_stub(const fs::path& file) { write_script(file, "exit 0\n"); }

TEST(DescriptorShortage, SaysSoOnlyWhenTheHardLimitIsTooLowForTheWorkspaces) {
  const std::size_t extra = setup::kDescriptorsBesidesWorkspaces;
  EXPECT_FALSE(setup::descriptor_shortage(1000, 524288));
  // The exact boundary: one descriptor for each of the 1000 workspaces plus the fixed extra is
  // still enough.
  EXPECT_FALSE(setup::descriptor_shortage(1000, 1000 + extra));
  // A limit of 1024 would leave only 24 beyond the workspaces. The text must name the smallest
  // limit that passes the check above, 1000 plus the extra.
  EXPECT_EQ(
      setup::descriptor_shortage(1000, 1024),
      fmt::format("The system lets VELK open at most 1024 files, too few for 1000 workspaces: some "
                  "commands will fail until the hard limit on open files (ulimit -Hn) is raised to "
                  "at least {}.",
                  1000 + extra));
}

TEST(StartBackend, RegistersTheDetectedCliConnectionsOnceAndHoldsTheHome) {
  TempHome home;
  const fs::path bin = home.root() / "bin";
  write_stub(bin / "claude");
  write_stub(bin / "codex");
  // The stubs must be on the path before the backend starts, because the detection runs during
  // start-up.
  ScopedPathPrefix path(bin);

  std::string first_text;
  {
    // This capture ends with the block, so the one made for the restart below starts empty and its
    // check for no registrations sees only the restart.
    log::Capture logs;
    auto backend = startup::start_backend(nullptr);
    ASSERT_TRUE(backend) << backend.error().message;

    const Json config = config_file_json();
    const Json& connections = config["providerConnections"];
    // Stops the test on a wrong count, since the loop below indexes both entries.
    ASSERT_EQ(connections.size(), 2u) << json::dump(config);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"claude-code", "Claude Code"}, {"codex", "Codex CLI"}};
    for (std::size_t i = 0; i < 2; ++i) {
      const Json& c = connections[i];
      EXPECT_EQ(keys_of(c), (std::vector<std::string>{"id", "name", "protocolId", "providerId",
                                                      "authMode", "secretRef", "modelId", "enabled",
                                                      "createdAt", "updatedAt"}));
      EXPECT_TRUE(parse_uuid(c["id"].get<std::string>()));
      EXPECT_EQ(c["name"], expected[i].second);
      EXPECT_EQ(c["protocolId"], expected[i].first);
      EXPECT_EQ(c["providerId"], expected[i].first);
      EXPECT_EQ(c["authMode"], "subscription_login");
      // The reference is built from the connection's own id, so two connections never share a
      // secret entry.
      EXPECT_EQ(c["secretRef"], "provider-connection::" + c["id"].get<std::string>());
      EXPECT_EQ(c["modelId"], "");
      EXPECT_EQ(c["enabled"], true);
      EXPECT_EQ(c["createdAt"], c["updatedAt"]);
    }
    EXPECT_NE(connections[0]["id"], connections[1]["id"]);
    auto registered = logs.find("Auto-detected supported provider CLI; registered a connection");
    ASSERT_EQ(registered.size(), 2u);
    // The log follows the same order as the saved list, Claude Code first.
    EXPECT_EQ(registered[0].field("provider_id"), "claude-code");
    EXPECT_EQ(registered[1].field("provider_id"), "codex");

    // A second start on the same home while this one runs stops before it
    // touches anything.
    first_text = *files::read(paths::velk_home() / "config.json");
    // The first backend is still alive and holds the lock of this home. The error kind tells this
    // case from a fatal one, and the configuration must be the same text before and after.
    auto second = startup::start_backend(nullptr);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, startup::StartupError::Kind::AlreadyRunning);
    EXPECT_EQ(second.error().message, "VELK is already running.");
    EXPECT_EQ(*files::read(paths::velk_home() / "config.json"), first_text);
  }

  // Once the first has gone, a restart finds connections and detects nothing.
  log::Capture logs;
  // The first backend went out of scope with the block and gave up its lock. The stubs are still
  // on the path, so it is the connections already saved that keep this start from adding two more.
  auto again = startup::start_backend(nullptr);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(config_file_json()["providerConnections"].size(), 2u);
  EXPECT_TRUE(logs.find("Auto-detected supported provider CLI; registered a connection").empty());
}

TEST(StartBackend, AnUnreadableConfigurationStopsStartUpAndStaysAsItWas) {
  TempHome home;
  fs::create_directories(home.velk_home());
  // The JSON breaks off after the first field, as a half-written file would.
  std::ofstream(home.velk_home() / "config.json") << "{\"version\": 1,";
  auto backend = startup::start_backend(nullptr);
  ASSERT_FALSE(backend);
  EXPECT_EQ(backend.error().kind, startup::StartupError::Kind::Fatal);
  EXPECT_TRUE(backend.error().message.starts_with(
      "Failed to initialize configuration manager. Check that the config directory is accessible."))
      << backend.error().message;
  // The bytes are compared, so a start that put defaults in place of the broken file would fail
  // here and lose the user's settings.
  EXPECT_EQ(*files::read(home.velk_home() / "config.json"), "{\"version\": 1,");
}

TEST(RegisterCliConnections, AFailedSaveIsLoggedAndTheNextIdIsStillTried) {
  TempHome home;
  auto manager = ConfigManager::create();
  ASSERT_TRUE(manager);
  // The atomic writer's sibling file cannot be created: every save fails.
  const fs::path blocker = manager->path().string() + ".tmp";
  // A directory now has the name that the writer needs for its temporary file. The child inside it
  // also keeps a plain removal of an empty directory from clearing the way.
  fs::create_directories(blocker / "x");
  {
    log::Capture logs;
    const std::vector<std::string> ids = {"claude-code", "codex"};
    startup::register_cli_connections(*manager, ids);
    auto failed = logs.find("Failed to register auto-detected provider connection");
    // Two entries, one for each id: the first failure was logged and the loop went on.
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_EQ(failed[0].field("provider_id"), "claude-code");
    EXPECT_EQ(failed[1].field("provider_id"), "codex");
    EXPECT_FALSE(failed[1].field("error").empty());
    // A failed save must not leave the connection in memory either, or the running program and its
    // file would disagree.
    EXPECT_TRUE(manager->get_provider_connections().empty());
  }
  // With the obstacle gone the same manager can save again, so the earlier failures had no lasting
  // effect.
  fs::remove_all(blocker);
  const std::vector<std::string> unknown = {"mystery-cli"};
  startup::register_cli_connections(*manager, unknown);
  auto connections = manager->get_provider_connections();
  ASSERT_EQ(connections.size(), 1u);
  // An id without a display name of its own is registered under the id itself, where claude-code
  // became "Claude Code".
  EXPECT_EQ(connections[0].name, "mystery-cli");
}

// ---------------------------------------------------------------------------
// Workspace storage at start-up.

class StorageTest : public ::testing::Test {
 protected:
  StorageTest() { fs::create_directories(workspaces()); }

  fs::path workspaces() const { return home_.root() / "workspaces"; }

  // A workspace on disk, last changed at `updated_at`; its id.
  std::string make_workspace(std::int64_t updated_at) {
    auto id = new_uuid();
    auto config = WorkspaceConfig::create(id, "W", updated_at, new_uuid());
    // Sets the time of the last change explicitly, as the tests depend on it for the order of the
    // opens.
    config.updated_at = updated_at;
    EXPECT_TRUE(config::workspace_config::save(workspaces() / id, config));
    return id;
  }

  // The state as start-up builds it, with these workspace directories.
  AppHandle app(std::vector<std::string> dirs, bool scheduler_paused = false) {
    // The settings are saved before the scan, which finds workspaces only in the configured
    // directories, and the manager is moved into the state last.
    auto manager = ConfigManager::create();
    EXPECT_TRUE(manager);
    auto saved = manager->update([&](AppConfig& c) {
      c.workspace_dirs = dirs;
      c.scheduler_paused = scheduler_paused;
    });
    EXPECT_TRUE(saved);
    auto index = WorkspaceIndex::scan(manager->get());
    AppHandle handle;
    handle.state = std::make_shared<AppState>(std::move(*manager), std::move(index));
    return handle;
  }

  // Returns when all of the background work is done. It gives no result: a failure shows only as a
  // logged warning, so a test needs a log capture in place before this call.
  static void initialize(const AppHandle& app, setup::StorageOptions options = {}) {
    rt::block_on(setup::initialize_workspace_storage(app, std::move(options)));
  }

  // Null when the workspace has no pool attached, or when the index does not know it.
  static std::shared_ptr<db::Pool> pool_of(const AppHandle& app, const std::string& id) {
    return *app.state->workspace_index->read(
        [&](const WorkspaceIndex& index) { return index.pool(id); });
  }

  // Collects whole messages, so a test can check both the text and that there was exactly one
  // warning. Other warnings are left out by the prefix.
  static std::vector<std::string> storage_warnings(const log::Capture& logs) {
    std::vector<std::string> found;
    for (const auto& r : logs.records()) {
      if (r.level == log::Level::Warn &&
          r.message.starts_with("Failed to initialize workspace storage: "))
        found.push_back(r.message);
    }
    return found;
  }

  // Waits for the scheduler's lock and holds it until the state has been turned into text, so the
  // state can't change in between.
  static std::string scheduler_state(const AppHandle& app) {
    auto scheduler = app.state->scheduler;
    auto locked = rt::block_on(scheduler->lock());
    return agents::to_string(locked->state);
  }

  TempHome home_;
};

TEST_F(StorageTest, AnEmptyIndexWithOneDirectoryGetsAFirstWorkspaceTitledDefault) {
  auto handle = app({workspaces().string()});
  ProviderConnection connection;
  connection.id = "conn-1";
  connection.name = "C";
  connection.enabled = true;
  // Added before the initialisation, because the first workspace takes its preferred connection
  // from those configured at that time. The star unwraps the lock's result, and the assertion then
  // checks the save itself.
  ASSERT_TRUE(*handle.state->config_manager.with(
      [&](ConfigManager& m) { return m.add_provider_connection(connection); }));

  log::Capture logs;
  initialize(handle);
  EXPECT_TRUE(storage_warnings(logs).empty());

  std::vector<fs::path> made;
  for (const auto& entry : fs::directory_iterator(workspaces())) made.push_back(entry.path());
  // Exactly one entry also means that no temporary directory was left beside the workspace.
  ASSERT_EQ(made.size(), 1u);
  const fs::path root = made[0];
  auto config = config::workspace_config::load(root);
  ASSERT_TRUE(config) << config.error().text();
  EXPECT_EQ(config->id, root.filename().string());
  EXPECT_EQ(config->title, "Default");
  EXPECT_EQ(config->preferred_provider_connection_id, std::optional<std::string>("conn-1"));
  EXPECT_TRUE(fs::is_regular_file(root / ".velk" / "data.sqlite"));
  EXPECT_TRUE(fs::is_directory(root / ".velk" / "memory" / "journal"));
  // The state was built over an empty directory, so the new workspace must have been added to the
  // live index together with its pool.
  EXPECT_EQ(handle.state->workspace_root(config->id), root);
  EXPECT_NE(pool_of(handle, config->id), nullptr);
}

TEST_F(StorageTest, WithoutASingleDirectoryNothingIsCreatedAndTheSchedulerIsStillFilled) {
  // None and two directories: in both cases there is no single place for a first workspace.
  for (const auto& dirs : std::vector<std::vector<std::string>>{
           {}, {workspaces().string(), (home_.root() / "other").string()}}) {
    // The scheduler is paused in the settings so that its state can serve as evidence: the text
    // checked below appears only if the scheduler was filled after the error.
    auto handle = app(dirs, /*scheduler_paused=*/true);
    log::Capture logs;
    initialize(handle);
    EXPECT_EQ(storage_warnings(logs),
              std::vector<std::string>{
                  "Failed to initialize workspace storage: Workspace directory must be selected."});
    EXPECT_TRUE(fs::is_empty(workspaces()));
    EXPECT_EQ(scheduler_state(handle), "Paused { reason: \"Paused by user\" }");
    // Drops the state while the log capture still exists. Left to the end of the scope, the
    // capture would go first, being declared later.
    handle = {};
  }
}

TEST_F(StorageTest, ADirectoryThatCannotBeMadeStopsTheOpensButNotTheSchedulerFill) {
  make_workspace(5);
  std::ofstream(home_.root() / "plain-file") << "x";
  // The parent is a regular file, so the directory can't be made whatever rights the user running
  // the test has.
  const fs::path blocked = home_.root() / "plain-file" / "ws";
  // The first directory is fine and holds a workspace. That no open is counted below shows that
  // every directory must be in place before the first open starts.
  auto handle = app({workspaces().string(), blocked.string()}, /*scheduler_paused=*/true);
  // Atomic, so the count is right whichever threads the opens run on.
  std::atomic<int> opens = 0;
  setup::StorageOptions options;
  options.open = [&](fs::path root) {
    ++opens;
    return db::init_workspace_db(std::move(root));
  };
  log::Capture logs;
  initialize(handle, options);
  auto warnings = storage_warnings(logs);
  ASSERT_EQ(warnings.size(), 1u);
  // Only the beginning is compared, as the rest of the message is the system's own wording.
  EXPECT_TRUE(warnings[0].starts_with(
      "Failed to initialize workspace storage: Failed to create workspace dir " + blocked.string() +
      ": "))
      << warnings[0];
  EXPECT_EQ(opens, 0);
  EXPECT_EQ(scheduler_state(handle), "Paused { reason: \"Paused by user\" }");
}

TEST_F(StorageTest, TwentyWorkspacesOpenEightAtATimeMostRecentFirstAndOneCorruptStaysDetached) {
  std::vector<std::string> ids;
  // The product is taken modulo 20 before 1000 is added: 0, 1, 2 and 3 give 1000, 1007, 1014 and
  // 1001. As 7 and 20 share no factor, the twenty times are all different, so the order has no
  // ties and is not the order of creation.
  for (int i = 0; i < 20; ++i) ids.push_back(make_workspace(1000 + i * 7 % 20));
  const std::string corrupt = ids[3];
  std::ofstream(db::workspace_db_file(workspaces() / corrupt), std::ios::binary)
      << std::string(4096, '\x5a');

  auto handle = app({workspaces().string()});
  // Taken before the opens start, as the order to compare with. It is a copy, so the attaching
  // done later does not touch it.
  const auto expected_order = *handle.state->workspace_index->read(
      [](const WorkspaceIndex& index) { return index.locators_sorted(); });

  std::mutex mu;
  std::vector<fs::path> started;
  int in_flight = 0, most = 0;
  setup::StorageOptions options;
  // Wraps the real open to record when each one starts and how many overlap. The root is taken by
  // value, so it lives in the coroutine and is still there after each suspension.
  options.open = [&](fs::path root)
      -> boost::asio::awaitable<std::expected<std::shared_ptr<db::Pool>, std::string>> {
    {
      // The block ends before the first co_await: a mutex held across a suspension would block the
      // other opens and might be released on another thread.
      std::lock_guard lock(mu);
      started.push_back(root);
      most = std::max(most, ++in_flight);
    }
    // Keeps each open in flight for a while so that the others can join it. Without the pause,
    // quick opens might never overlap enough to reach the limit.
    co_await rt::sleep(40ms);
    auto opened = co_await db::init_workspace_db(root);
    {
      std::lock_guard lock(mu);
      --in_flight;
    }
    co_return opened;
  };
  log::Capture logs;
  initialize(handle, options);

  // A corrupt database is the failure of one workspace, so it gives no warning that the
  // initialisation as a whole failed.
  EXPECT_TRUE(storage_warnings(logs).empty());
  // An exact figure: more would break the limit, fewer would mean that the opens do not make full
  // use of it.
  EXPECT_EQ(most, 8);
  ASSERT_EQ(started.size(), 20u);
  // Compares the order in which the opens started. They may well end in another order.
  for (std::size_t i = 0; i < started.size(); ++i)
    EXPECT_EQ(started[i], expected_order[i].root) << i;
  for (const auto& id : ids) {
    if (id == corrupt)
      EXPECT_EQ(pool_of(handle, id), nullptr);
    else
      EXPECT_NE(pool_of(handle, id), nullptr) << id;
  }
}

// A workspace that another instance (another home, the same workspace
// directory) has open is neither opened nor scheduled here; the others are.
TEST_F(StorageTest, AWorkspaceOpenInAnotherInstanceIsLeftOutOfOpensAndTheScheduler) {
  const std::string held = make_workspace(20), free = make_workspace(10);
  std::map<std::string, std::string> managers;
  for (const auto& id : {held, free}) {
    // The update returns what the callback returns, here the id of the default agent, which the
    // scheduler checks below need as a key.
    auto updated = config::workspace_config::update(workspaces() / id, [](WorkspaceConfig& c) {
      c.schedule.enabled = true;
      return c.default_agent_id;
    });
    ASSERT_TRUE(updated) << updated.error();
    managers[id] = updated->value;
  }
  auto other = files::LockFile::open(db::workspace_lock_file(workspaces() / held));
  // The lock belongs to this separately opened file, so it conflicts with a second open even
  // within one process and can play the other instance. It is held until the test ends.
  ASSERT_TRUE(other && other->lock(LOCK_EX | LOCK_NB));
  auto handle = app({workspaces().string()});

  log::Capture logs;
  initialize(handle);
  EXPECT_TRUE(storage_warnings(logs).empty());
  EXPECT_EQ(pool_of(handle, held), nullptr);
  // The database file must not even be created, so the lock is tested before the open.
  EXPECT_FALSE(fs::exists(db::workspace_db_file(workspaces() / held)));
  EXPECT_NE(pool_of(handle, free), nullptr);
  auto scheduler = handle.state->scheduler;
  auto locked = rt::block_on(scheduler->lock());
  // Instances are keyed by the agent id followed by two colons, definitions by the agent id alone,
  // so both tables are checked.
  EXPECT_FALSE(locked->instances.contains(managers[held] + "::"));
  EXPECT_FALSE(locked->definitions.contains(managers[held]));
  // The counterpart for the free workspace: without it, the checks above would also pass with a
  // scheduler that was never filled.
  EXPECT_TRUE(locked->instances.contains(managers[free] + "::"));
}

TEST_F(StorageTest, AnOpenTaskThatFailsEndsTheInitialisationWithItsText) {
  for (int i = 0; i < 3; ++i) make_workspace(10 + i);
  auto handle = app({workspaces().string()});
  setup::StorageOptions options;
  options.open = [](fs::path)
      -> boost::asio::awaitable<std::expected<std::shared_ptr<db::Pool>, std::string>> {
    // The exception is thrown inside the coroutine. The co_return below is never reached, but it
    // makes the lambda a coroutine, so the throw happens when the open runs and not in the call
    // that creates it.
    throw std::runtime_error("disk on fire");
    co_return std::unexpected(std::string("unreachable"));
  };
  log::Capture logs;
  initialize(handle, options);
  // One warning for three failing opens: the first exception ends the initialisation. An open that
  // returns an error only leaves its own workspace detached.
  EXPECT_EQ(storage_warnings(logs),
            std::vector<std::string>{
                "Failed to initialize workspace storage: Workspace DB initialization task "
                "failed: disk on fire"});
}

// ---------------------------------------------------------------------------
// The default skill source's refresh.

class DefaultSourceRefreshTest : public SkillTest {
 protected:
  DefaultSourceRefreshTest() {
    make_bare_repo(bare(), {{"SKILL.md", "# Root skill\n"}}, scratch() / "work");
  }
  // The default source clones "<address>.git".
  fs::path bare() const { return scratch() / "skills.git"; }
  // The same path without the ending, since the clone adds ".git" and then arrives at the
  // repository made above.
  std::string address() const { return (scratch() / "skills").string(); }

  // The index is left empty, as the refresh works on the configuration alone.
  AppHandle app() {
    auto manager = ConfigManager::create();
    EXPECT_TRUE(manager);
    AppHandle handle;
    handle.state = std::make_shared<AppState>(std::move(*manager), WorkspaceIndex{});
    return handle;
  }

  // Takes a copy of the sources out of the lock and picks the one at the bundled root. The
  // function returns a value, so it can't use a fatal assertion: it records the failure and
  // returns an empty source.
  SkillSourceConfig default_source(const AppHandle& handle) {
    auto sources =
        *handle.state->config_manager.with([](ConfigManager& m) { return m.get_skill_sources(); });
    for (auto& s : sources)
      if (config::bundled::is_bundled_source_at(s, config::bundled::bundled_skills_root()))
        return s;
    ADD_FAILURE() << "no default source";
    return {};
  }
};

TEST_F(DefaultSourceRefreshTest, ClonesTheEnabledSourceAndRecordsTheRefresh) {
  config::bundled::ScopedSkillsRepos repos({address(), ""});
  auto handle = app();
  const auto before = default_source(handle);
  auto synced = rt::block_on(config::sync_default_skill_source(handle.state->config_manager));
  ASSERT_TRUE(synced) << synced.error();
  EXPECT_TRUE(fs::is_regular_file(config::bundled::default_source_checkout_dir() / "SKILL.md"));
  const auto after = default_source(handle);
  // The changed time is the record of the refresh. The enabled flag is compared as well, so that
  // recording it does not overwrite the user's choice.
  EXPECT_NE(after.updated_at, before.updated_at);
  EXPECT_EQ(after.enabled, before.enabled);
}

TEST_F(DefaultSourceRefreshTest, ADisabledOrMissingRemoteSource) {
  config::bundled::ScopedSkillsRepos repos({address(), ""});
  auto handle = app();
  auto id = default_source(handle).id;
  ASSERT_TRUE(*handle.state->config_manager.with([&](ConfigManager& m) {
    return m.update([&](AppConfig& c) {
      for (auto& s : c.skill_sources)
        if (s.id == id) s.enabled = false;
    });
  }));
  // A disabled source counts as success, not as an error, and nothing is cloned for it.
  ASSERT_TRUE(rt::block_on(config::sync_default_skill_source(handle.state->config_manager)));
  EXPECT_FALSE(fs::exists(config::bundled::default_source_checkout_dir()));

  // Enabled again, but the remote is gone: git's own words, nothing left.
  ASSERT_TRUE(*handle.state->config_manager.with([&](ConfigManager& m) {
    return m.update([&](AppConfig& c) {
      for (auto& s : c.skill_sources)
        if (s.id == id) s.enabled = true;
    });
  }));
  // Takes the repository away after the source has been enabled again, so the clone is tried and
  // fails.
  fs::remove_all(bare());
  auto synced = rt::block_on(config::sync_default_skill_source(handle.state->config_manager));
  ASSERT_FALSE(synced);
  // Only checked for not being empty, as the wording is git's and can differ between versions.
  EXPECT_FALSE(synced.error().empty());
  EXPECT_FALSE(fs::exists(config::bundled::default_source_checkout_dir()));
}

}  // namespace
}  // namespace velk::testing
