// Opening workspace databases: failures that stay with their workspace, and
// opens of one file that share one pool and one recovery.
#include <SQLiteCpp/Statement.h>

#include <future>
#include <vector>

#include "core/log.h"
#include "db_support.h"

namespace velk::testing {
namespace {

using WorkspaceDbTest = DbTest;

constexpr const char* kStaleRun = R"sql(
INSERT INTO assistant_sessions VALUES ('s', 'chat', NULL, '{}', 1, 1);
INSERT INTO assistant_runs (id, session_id, status, trigger, connection_id, protocol_id, model_id,
    started_at) VALUES ('stale', 's', '"running"', '"user"', 'c', 'p', 'm', 1);
)sql";

std::vector<std::expected<PoolPtr, std::string>> open_all(
    const std::vector<std::filesystem::path>& roots) {
  std::vector<std::future<std::expected<PoolPtr, std::string>>> opening;
  for (const auto& r : roots)
    opening.push_back(std::async(std::launch::async, [r] { return open_workspace(r); }));
  std::vector<std::expected<PoolPtr, std::string>> results;
  for (auto& f : opening) results.push_back(f.get());
  return results;
}

TEST_F(WorkspaceDbTest, ABrokenWorkspaceFailsAloneWithItsOwnText) {
  std::filesystem::create_directories(root("corrupt") / ".velk");
  shell(file("corrupt"), "");  // nothing yet: make it a file of garbage below
  {
    std::ofstream garbage(file("corrupt"), std::ios::binary | std::ios::trunc);
    garbage << std::string(8192, '\x5a');
  }
  std::filesystem::create_directories(root("shadowed") / ".velk" / "data.sqlite");
  std::filesystem::create_directories(root("plain-file").parent_path());
  std::ofstream(root("plain-file")) << "not a directory";

  auto results =
      open_all({root("a"), root("corrupt"), root("b"), root("shadowed"), root("plain-file")});
  EXPECT_TRUE(results[0]);
  ASSERT_FALSE(results[1]);
  EXPECT_EQ(results[1].error(),
            "Failed to connect to workspace SQLite database: file is not a database");
  EXPECT_TRUE(results[2]);
  ASSERT_FALSE(results[3]);
  EXPECT_EQ(results[3].error(),
            "Failed to connect to workspace SQLite database: Is a directory (os error 21)");
  ASSERT_FALSE(results[4]);
  EXPECT_EQ(results[4].error(),
            "Failed to create workspace DB directory: Not a directory (os error 20)");

  // No migration ran on the corrupt file, and a later open tries afresh.
  EXPECT_EQ(std::filesystem::file_size(file("corrupt")), 8192u);
  EXPECT_FALSE(open_workspace(root("corrupt")));
}

TEST_F(WorkspaceDbTest, ConcurrentOpensShareOnePoolAndOneRecovery) {
  ASSERT_TRUE(open_ok(root()));
  shell(file(), kStaleRun);
  // A second name for the same directory is the same database.
  std::filesystem::create_directory_symlink(root(), root("alias"));

  log::Capture capture;
  std::vector<std::filesystem::path> roots(8, root());
  roots.push_back(root("alias"));
  auto pools = open_all(roots);
  for (const auto& p : pools) {
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->get(), pools[0]->get());
  }
  EXPECT_EQ(
      capture.find("Recovered 1 stale runs and 0 stale tool calls from previous session").size(),
      1u);
}

TEST_F(WorkspaceDbTest, AnotherOpenNeverFailsTheLiveWorkOfAPool) {
  auto pool = open_ok(root());
  ASSERT_TRUE(pool);
  exec(pool, kStaleRun);  // work this process has started since the open

  log::Capture capture;
  auto again = open_ok(root());
  EXPECT_EQ(again, pool);
  EXPECT_EQ(shell(file(), "SELECT status FROM assistant_runs;"), "\"running\"\n");
  EXPECT_TRUE(capture.records().empty());

  // Once nobody holds the pool, the work is an earlier session's.
  pool.reset();
  again.reset();
  ASSERT_TRUE(open_ok(root()));
  EXPECT_EQ(shell(file(), "SELECT status FROM assistant_runs;"), "\"failed\"\n");
}

}  // namespace
}  // namespace velk::testing
