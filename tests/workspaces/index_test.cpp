// The workspace index: what a scan takes for a workspace and what it skips,
// the recency order, and the locators and pools it keeps.
#include "workspaces/index.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "core/log.h"
#include "support/readdir_fault.h"
#include "support/workspace_fixture.h"

namespace velk {
namespace {

constexpr const char* kA = "0b0e3c52-8f2c-4d4e-9a51-2f3f0d6a0a01";
constexpr const char* kB = "0b0e3c52-8f2c-4d4e-9a51-2f3f0d6a0a02";
constexpr const char* kC = "0b0e3c52-8f2c-4d4e-9a51-2f3f0d6a0a03";
constexpr const char* kD = "0b0e3c52-8f2c-4d4e-9a51-2f3f0d6a0a04";
constexpr const char* kE = "0b0e3c52-8f2c-4d4e-9a51-2f3f0d6a0a0e";

class WorkspaceIndexTest : public testing::WorkspaceTest {
 protected:
  static WorkspaceConfig config(const std::string& id, std::int64_t updated_at,
                                const std::string& title = "T") {
    auto c = WorkspaceConfig::create(id, title, 1, "m-" + id);
    c.updated_at = updated_at;
    return c;
  }
  static void put(const std::filesystem::path& root, const WorkspaceConfig& c) {
    ASSERT_TRUE(config::workspace_config::save(root, c));
  }
  static std::vector<std::string> ids(const WorkspaceIndex& index) {
    std::vector<std::string> out;
    for (const auto& l : index.locators_sorted()) out.push_back(l.id);
    return out;
  }
};

// The index's pool slot only holds handles; a stand-in owner shows when the
// index lets go of one.
std::shared_ptr<db::Pool> fake_pool(std::shared_ptr<int>& owner) {
  owner = std::make_shared<int>(0);
  return std::shared_ptr<db::Pool>(owner, reinterpret_cast<db::Pool*>(owner.get()));
}

TEST_F(WorkspaceIndexTest, ScanTakesWorkspacesAndSkipsTheRestQuietly) {
  const auto first = ws("first"), second = ws("second"), elsewhere = ws("elsewhere");
  put(first / kA, config(kA, 100, "first A"));
  put(first / kB, config(kB, 300));
  put(second / kC, config(kC, 200));
  put(second / kA, config(kA, 900, "second A"));  // the first directory's A wins
  // Not workspaces, none of them logged:
  std::filesystem::create_directories(first / "notes");
  put(first / (std::string(".") + kD), config(std::string(".") + kD, 1));
  std::ofstream(first / kD) << "a file";
  std::filesystem::create_directories(first / kE);                     // no config.json
  write_raw(first / "0b0e3c52-8f2c-4d4e-9a51-2f3f0d6a0a05", "{");      // broken config
  put(first / "0b0e3c52-8f2c-4d4e-9a51-2f3f0d6a0a06", config(kE, 1));  // another id
  put(first / "0B0E3C52-8F2C-4D4E-9A51-2F3F0D6A0A07",
      config("0b0e3c52-8f2c-4d4e-9a51-2f3f0d6a0a07", 1));  // case differs from the id
  // A link to a directory counts as a directory.
  const std::string linked = "0b0e3c52-8f2c-4d4e-9a51-2f3f0d6a0a08";
  put(elsewhere / linked, config(linked, 250));
  std::filesystem::create_directory_symlink(elsewhere / linked, second / linked);

  AppConfig app;
  app.workspace_dirs = {first.string(), (home_dir() / "missing").string(), second.string()};
  log::Capture capture;
  const auto index = WorkspaceIndex::scan(app);

  EXPECT_EQ(ids(index), (std::vector<std::string>{kB, linked, kC, kA}));
  EXPECT_EQ(index.locator(kA)->title, "first A");
  EXPECT_EQ(index.root(kA), first / kA);
  EXPECT_EQ(index.root(linked), second / linked);
  EXPECT_EQ(index.pool(kA), nullptr);

  std::vector<log::Record> warnings;
  for (const auto& r : capture.records())
    if (r.level >= log::Level::Warn) warnings.push_back(r);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message,
            "Skipping unreadable workspace dir: No such file or directory (os error 2)");
  EXPECT_EQ(warnings[0].target, "velk_lib::workspace_index");
  EXPECT_EQ(warnings[0].field("path"), (home_dir() / "missing").string());
}

// A listing that fails in the middle skips only what it could not give; one
// that keeps failing ends, keeping what it listed, instead of hanging.
TEST_F(WorkspaceIndexTest, AListingErrorMidwaySkipsOnlyTheBadEntry) {
  const auto dir = ws("dir");
  for (const char* id : {kA, kB, kC, kD}) put(dir / id, config(id, 100));
  AppConfig app;
  app.workspace_dirs = {dir.string()};
  {
    testing::ReaddirFault fault(dir, /*after=*/2);
    const auto index = WorkspaceIndex::scan(app);
    EXPECT_EQ(fault.failures(), 1);
    EXPECT_EQ(index.size(), 4u);
  }
  {
    testing::ReaddirFault fault(dir, /*after=*/2, /*times=*/1000);
    const auto index = WorkspaceIndex::scan(app);
    EXPECT_LT(fault.failures(), 1000);
    EXPECT_LE(index.size(), 2u);
  }
}

TEST_F(WorkspaceIndexTest, ScanExpandsTildeInConfiguredDirs) {
  put(home_dir() / "ws" / kA, config(kA, 1));
  AppConfig app;
  app.workspace_dirs = {"~/ws"};
  EXPECT_EQ(WorkspaceIndex::scan(app).root(kA), home_dir() / "ws" / kA);
}

TEST_F(WorkspaceIndexTest, RecencyFollowsUpdatedAtOnly) {
  WorkspaceIndex index;
  auto a = config(kA, 100), b = config(kB, 300), c = config(kC, 200);
  a.last_opened_at = 999;
  for (const auto& cfg : {a, b, c}) index.insert_config(ws(cfg.id), cfg);
  EXPECT_EQ(ids(index), (std::vector<std::string>{kB, kC, kA}));

  a.updated_at = 400;
  index.insert_config(ws(kA), a);
  EXPECT_EQ(ids(index), (std::vector<std::string>{kA, kB, kC}));
  EXPECT_EQ(index.size(), 3u);

  // Equal times list by id, the same way on every run.
  WorkspaceIndex ties;
  for (const char* id : {kC, kA, kB}) ties.insert_config(ws(id), config(id, 5));
  EXPECT_EQ(ids(ties), (std::vector<std::string>{kA, kB, kC}));
  EXPECT_EQ(ties.ids_by_recency(), ids(ties));
}

TEST_F(WorkspaceIndexTest, LocatorSummarisesTheConfig) {
  auto c = config(kA, 50, "Plans");
  c.last_run_completed_at = 7;
  c.last_opened_at = 8;
  c.starred_at = 9;
  c.preferred_provider_connection_id = "conn";
  c.schedule.paused = true;
  c.schedule.kind = schedule_kind::Cron{"0 * * * *", "UTC"};
  WorkspaceIndex index;
  index.insert_config(ws(kA), c);
  WorkspaceLocator expected{kA,    ws(kA), "Plans",     "m-" + std::string(kA), 50, 7, 8, 9,
                            false, true,   std::nullopt};
  EXPECT_EQ(*index.locator(kA), expected) << "a disabled schedule carries no kind";

  c.schedule.enabled = true;
  index.insert_config(ws("moved"), c);
  expected.root = ws("moved");
  expected.schedule_enabled = true;
  expected.schedule_kind = c.schedule.kind;
  EXPECT_EQ(index.locators_sorted(), std::vector<WorkspaceLocator>{expected});
}

TEST_F(WorkspaceIndexTest, PoolsAreReplacedAndReleasedWithTheWorkspace) {
  WorkspaceIndex index;
  index.insert_config(ws(kA), config(kA, 1));
  index.insert_config(ws(kB), config(kB, 2));
  std::shared_ptr<int> owner1, owner2, owner3;
  index.attach_pool(kA, fake_pool(owner1));
  index.attach_pool(kA, fake_pool(owner2));
  index.attach_pool(kC, fake_pool(owner3));  // no locator needed
  std::weak_ptr<int> first = owner1, second = owner2;
  owner1.reset();
  owner2.reset();
  EXPECT_TRUE(first.expired()) << "the replaced pool is released";
  EXPECT_FALSE(second.expired());
  EXPECT_NE(index.pool(kC), nullptr);
  // A pool alone is no workspace of the index; a configuration given later,
  // or given again, keeps the pool.
  EXPECT_EQ(index.locator(kC), nullptr);
  EXPECT_EQ(index.size(), 2u);
  EXPECT_EQ(ids(index), (std::vector<std::string>{kB, kA}));
  index.insert_config(ws(kC), config(kC, 3));
  index.insert_config(ws(kA), config(kA, 4));
  EXPECT_NE(index.pool(kC), nullptr);
  EXPECT_FALSE(second.expired());
  EXPECT_EQ(index.ids_by_recency(), (std::vector<std::string>{kA, kC, kB}));
  // Made again, every entry is the same, a pool alone included.
  const auto sorted = index.locators_sorted();
  index.attach_pool(kD, fake_pool(owner1));
  std::weak_ptr<int> alone = owner1;
  owner1.reset();
  index.compact();
  EXPECT_EQ(index.locators_sorted(), sorted);
  EXPECT_EQ(index.ids_by_recency(), (std::vector<std::string>{kA, kC, kB}));
  EXPECT_FALSE(second.expired());
  EXPECT_FALSE(alone.expired());
  EXPECT_EQ(index.locator(kD), nullptr);

  auto removed = index.remove_workspace(kA);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->id, kA);
  EXPECT_TRUE(second.expired());
  EXPECT_EQ(index.pool(kA), nullptr);
  EXPECT_EQ(index.root(kA), std::nullopt);
  EXPECT_EQ(ids(index), (std::vector<std::string>{kC, kB}));
  EXPECT_EQ(index.remove_workspace(kA), std::nullopt);
}

}  // namespace
}  // namespace velk
