// Reaching a workspace through the application state: its root, the target
// directory of a new workspace, and its database pool opened on first use.
#include "app/app_state.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <stdexcept>
#include <vector>

#include "app/startup.h"
#include "config/workspace_config.h"
#include "core/ids.h"
#include "core/log.h"
#include "core/process.h"
#include "core/runtime.h"
#include "db/pool.h"
#include "db/workspace_db.h"
#include "support/temp_home.h"

namespace velk::testing {
namespace {

using PoolPtr = std::shared_ptr<db::Pool>;

// Runs the sqlite3 command line program on the file, so the rows come from a separate process and
// no pool of this one is involved. It returns void because ASSERT_TRUE needs that. A failed
// assertion leaves only this helper, and the calling test goes on, marked as failed.
void sqlite(const std::filesystem::path& file, const std::string& sql) {
  proc::Command command;
  command.program = "sqlite3";
  // The timeout is set through -cmd, which runs before the statement: a locked database is waited
  // for up to 5000 ms instead of failing at once.
  command.args = {"-batch", "-cmd", ".timeout 5000", file.string(), sql};
  auto out = proc::run_blocking(std::move(command));
  ASSERT_TRUE(out && out->success()) << sql;
}

// Replaces the whole list and saves it. As in the helper above, a failed save marks the test as
// failed but does not stop the caller.
void set_workspace_dirs(ConfigManager& manager, std::vector<std::string> dirs) {
  auto saved = manager.update([&](AppConfig& config) { config.workspace_dirs = dirs; });
  ASSERT_TRUE(saved) << saved.error().text();
}

class AppStateTest : public ::testing::Test {
 protected:
  AppStateTest() {
    std::filesystem::create_directories(home_.user_home());
    std::filesystem::create_directories(workspaces());
  }

  std::filesystem::path workspaces() const { return home_.root() / "workspaces"; }

  // A workspace on disk under the configured directory; its id.
  std::string make_workspace() {
    // The id is also the directory name, which is why the tests can expect the root of a workspace
    // to be workspaces() / id.
    auto id = new_uuid();
    auto saved = config::workspace_config::save(
        workspaces() / id, WorkspaceConfig::create(id, "W", now_ms(), new_uuid()));
    EXPECT_TRUE(saved);
    return id;
  }

  // The state as start-up builds it, over the workspaces made so far.
  std::unique_ptr<AppState> state(std::vector<std::string> dirs = {}) {
    // The order matters here: the directories are saved first, the scan then reads them from the
    // manager, and only after that is the manager moved into the state. Workspaces must be on disk
    // before this call to be in the index. An empty list stands for the fixture's own directory.
    auto manager = ConfigManager::create();
    EXPECT_TRUE(manager);
    set_workspace_dirs(*manager, dirs.empty() ? std::vector{workspaces().string()} : dirs);
    auto index = WorkspaceIndex::scan(manager->get());
    return std::make_unique<AppState>(std::move(*manager), std::move(index));
  }

  // Blocks the test thread until the awaited open has ended, and hands back its pool or its error
  // text.
  static std::expected<PoolPtr, std::string> db_of(AppState& s, const std::string& id) {
    return rt::block_on(s.workspace_db(id));
  }

  // Looks the pool up without opening anything, so it tells whether one is attached already. The
  // result of the read is unwrapped unchecked: call it only while the index lock is not poisoned.
  static PoolPtr attached(AppState& s, const std::string& id) {
    return *s.workspace_index->read([&](const WorkspaceIndex& index) { return index.pool(id); });
  }

  // An exception that leaves the callback while the lock is held marks the lock as poisoned. The
  // exception still reaches the caller, so it is caught here.
  static void poison(Guarded<WorkspaceIndex, std::shared_mutex>& lock) {
    EXPECT_THROW(lock.with([](WorkspaceIndex&) { throw std::runtime_error("panic"); }),
                 std::runtime_error);
  }

  TempHome home_;
};

TEST_F(AppStateTest, WorkspaceDbOpensOnFirstUseThenHandsOutTheAttachedPool) {
  auto id = make_workspace();
  auto s = state();
  EXPECT_EQ(s->workspace_root(id), workspaces() / id);
  // The scan finds the root but opens no database, so there is no pool until the first use.
  ASSERT_FALSE(attached(*s, id));

  auto first = db_of(*s, id);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(attached(*s, id), *first);
  EXPECT_TRUE(std::filesystem::exists(db::workspace_db_file(workspaces() / id)));

  // The attached pool comes back without the disk: even with the root gone.
  std::filesystem::rename(workspaces() / id, home_.root() / "moved");
  auto second = db_of(*s, id);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
}

TEST_F(AppStateTest, UnknownWorkspace) {
  auto s = state();
  // Here an unknown id is just an absent value, while workspace_db below gives a text that names
  // the id.
  EXPECT_EQ(s->workspace_root("nope"), std::nullopt);
  auto pool = db_of(*s, "nope");
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error(), "Workspace nope not found");
}

TEST_F(AppStateTest, AFailedOpenAttachesNothingAndTheNextUseTriesAgain) {
  auto id = make_workspace();
  auto s = state();
  auto file = db::workspace_db_file(workspaces() / id);
  // 4096 bytes of the letter z have no SQLite header, so the file is there but the open must fail.
  std::ofstream(file, std::ios::binary) << std::string(4096, 'z');

  auto failed = db_of(*s, id);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "Failed to connect to workspace SQLite database: file is not a database");
  EXPECT_FALSE(attached(*s, id));

  // With the junk gone, the same state can create a fresh database. This would fail if the first
  // error had been remembered in the index.
  std::filesystem::remove(file);
  auto opened = db_of(*s, id);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(attached(*s, id), *opened);
}

TEST_F(AppStateTest, ConcurrentFirstUsesEndWithOnePoolAndOneRecovery) {
  auto id = make_workspace();
  auto root = workspaces() / id;
  ASSERT_TRUE(rt::block_on(db::init_workspace_db(root)));  // schema; dropped again
  // Seeds one run still marked as running, though no process is running it. The status and trigger
  // columns hold JSON text, hence the double quotes inside the SQL quotes.
  sqlite(db::workspace_db_file(root), R"sql(
    INSERT INTO assistant_sessions VALUES ('s', 'chat', NULL, '{}', 1, 1);
    INSERT INTO assistant_runs (id, session_id, status, trigger, connection_id, protocol_id, model_id,
        started_at) VALUES ('r', 's', '"running"', '"user"', 'c', 'p', 'm', 1);
  )sql");
  auto s = state();

  log::Capture capture;
  std::vector<std::future<std::expected<PoolPtr, std::string>>> uses;
  // launch::async puts each use on its own thread, so the eight first uses can overlap. The
  // futures are declared after the state and are destroyed before it, and their destructors wait:
  // even when an assertion below returns early, no thread outlives the state.
  for (int i = 0; i < 8; ++i)
    uses.push_back(std::async(std::launch::async, [&] { return db_of(*s, id); }));
  std::vector<PoolPtr> pools;
  for (auto& u : uses) {
    auto p = u.get();
    ASSERT_TRUE(p) << p.error();
    pools.push_back(*p);
  }
  // Whichever open came first, all eight callers must hold the same pool, and it must be the one
  // in the index.
  for (const auto& p : pools) EXPECT_EQ(p, pools[0]);
  EXPECT_EQ(attached(*s, id), pools[0]);
  // The search text holds the counts, 1 run and 0 tool calls, so one hit means that one open found
  // the seeded run and repaired it.
  EXPECT_EQ(
      capture.find("Recovered 1 stale runs and 0 stale tool calls from previous session").size(),
      1u);
}

TEST_F(AppStateTest, APoisonedIndexLockIsReportedNotCleared) {
  auto id = make_workspace();
  auto s = state();
  poison(*s->workspace_index);

  // This method can only return a path or nothing, so a poisoned lock looks like an unknown
  // workspace. The pool request below does give the reason.
  EXPECT_EQ(s->workspace_root(id), std::nullopt);
  auto pool = db_of(*s, id);
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error(), "Workspace index lock error: poisoned lock: another task failed inside");

  // Opened directly, without the index, so the attach below receives a good pool and only the lock
  // can make it fail.
  auto opened = rt::block_on(db::init_workspace_db(workspaces() / id));
  ASSERT_TRUE(opened);
  auto attach = attach_workspace_db_result(s->workspace_index,
                                           WorkspaceDbOpen{id, workspaces() / id, *opened});
  ASSERT_FALSE(attach);
  EXPECT_EQ(attach.error(),
            "Workspace index lock error: poisoned lock: another task failed inside");
  EXPECT_TRUE(s->workspace_index->poisoned());
}

TEST_F(AppStateTest, AttachingStartUpOutcomes) {
  auto id = make_workspace();
  auto s = state();
  auto root = workspaces() / id;

  // The error is in the outer result: the task itself failed and there is no WorkspaceDbOpen to
  // look at. This is reported to the caller, unlike the failed open below.
  auto task_failed =
      attach_workspace_db_result(s->workspace_index, std::unexpected(std::string("cancelled")));
  ASSERT_FALSE(task_failed);
  EXPECT_EQ(task_failed.error(), "Workspace DB initialization task failed: cancelled");

  // Here the task ended normally and the error is inside the outcome. Attaching it counts as
  // success and leaves the workspace without a pool, so one bad database does not stop the others.
  WorkspaceDbOpen failed_open{id, root, std::unexpected(std::string("Failed to connect ..."))};
  EXPECT_TRUE(attach_workspace_db_result(s->workspace_index, std::move(failed_open)));
  EXPECT_FALSE(attached(*s, id));

  auto pool = rt::block_on(db::init_workspace_db(root));
  ASSERT_TRUE(pool);
  EXPECT_TRUE(attach_workspace_db_result(s->workspace_index, WorkspaceDbOpen{id, root, *pool}));
  EXPECT_EQ(attached(*s, id), *pool);
}

TEST_F(AppStateTest, WorkspaceCreateTarget) {
  auto home = home_.user_home();
  std::filesystem::create_directories(home / "real");
  std::filesystem::create_directory_symlink(home / "real", home / "link");

  struct Case {
    std::vector<std::string> configured;
    std::optional<std::string> requested;
    std::expected<std::filesystem::path, std::string> result;
  };
  // The first two cases differ only in spelling: "~/./ws//" and "~/ws" both come to ws under the
  // home directory. With no request, a single configured directory is taken, while two leave the
  // choice open and give an error.
  const std::vector<Case> cases = {
      {{"~/ws/"}, "~/ws", home / "ws"},
      {{"~/a", "~/./ws//"}, "~/ws", home / "ws"},
      {{"~/ws"},
       "~/other",
       std::unexpected(
           fmt::format("Workspace directory is not configured: {}", (home / "other").string()))},
      // Only through a symbolic link: not the same path.
      {{(home / "link").string()},
       (home / "real").string(),
       std::unexpected(
           fmt::format("Workspace directory is not configured: {}", (home / "real").string()))},
      {{"~/only"}, std::nullopt, home / "only"},
      {{"~/a", "~/b"},
       std::nullopt,
       std::unexpected(std::string("Workspace directory must be selected."))},
  };
  auto s = state();
  for (const auto& c : cases) {
    // The same state serves every case, so each target must come from the configuration as it is
    // at the time of the call.
    ASSERT_TRUE(*s->config_manager.with([&](ConfigManager& m) {
      set_workspace_dirs(m, c.configured);
      return true;
    }));
    // The view points into the case's own string, which lives in the table for longer than the
    // call.
    std::optional<std::string_view> requested;
    if (c.requested) requested = *c.requested;
    EXPECT_EQ(s->workspace_create_target(requested), c.result)
        << fmt::format("{}", fmt::join(c.configured, ","));
  }

  // None configured at all.
  ASSERT_TRUE(*s->config_manager.with([&](ConfigManager& m) {
    auto cleared = m.update([](AppConfig& config) { config.workspace_dirs.clear(); });
    return cleared.has_value();
  }));
  // No directory gives the same answer as several: there is no single one to fall back on.
  EXPECT_EQ(s->workspace_create_target(std::nullopt),
            std::unexpected(std::string("Workspace directory must be selected.")));

  // Poisons the lock of the configuration, not that of the index. It has to come last, since the
  // target can no longer be read afterwards.
  EXPECT_THROW(s->config_manager.update([](AppConfig&) { throw std::runtime_error("panic"); }),
               std::runtime_error);
  EXPECT_EQ(s->workspace_create_target(std::nullopt),
            std::unexpected(std::string("Lock error: poisoned lock: another task failed inside")));
}

TEST_F(AppStateTest, BuildHeadlessScansTheConfiguredWorkspaces) {
  auto id = make_workspace();
  {
    // The inner block ends this manager before the application is built, so the directories can
    // reach it only through the saved file.
    auto manager = ConfigManager::create();
    ASSERT_TRUE(manager);
    set_workspace_dirs(*manager, {workspaces().string()});
  }
  auto app = startup::build_headless(nullptr);
  ASSERT_TRUE(app) << app.error();
  EXPECT_EQ(app->state->workspace_root(id), workspaces() / id);

  // The exit path: the run time stops first, the state and its pools after.
  ASSERT_TRUE(db_of(*app->state, id));
  startup::shutdown_headless(*app);
  // SQLite removes the write-ahead file when the last connection closes cleanly, so its absence
  // shows that the pool was really closed. The pool returned by db_of was a temporary and is gone
  // by now.
  EXPECT_FALSE(std::filesystem::exists(db::workspace_db_file(workspaces() / id).string() + "-wal"));
}

TEST_F(AppStateTest, BuildHeadlessStopsOnAnUnreadableConfiguration) {
  std::filesystem::create_directories(home_.velk_home());
  // Nothing has started yet, so the directory is made by hand. The text is broken JSON, which must
  // give an error and not a set of defaults.
  std::ofstream(home_.velk_home() / "config.json") << "{ not json";
  auto app = startup::build_headless(nullptr);
  ASSERT_FALSE(app);
  EXPECT_TRUE(app.error().starts_with(
      "Failed to initialize configuration manager. Check that the config directory is accessible."))
      << app.error();
}

}  // namespace
}  // namespace velk::testing
