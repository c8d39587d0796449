// Opening workspace databases: failures that stay with their workspace, and
// opens of one file that share one pool and one recovery.
#include <SQLiteCpp/Statement.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/files.h"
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

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

// A workspace nobody uses holds its lock and nothing else: the idle
// connections the process keeps are those of the shared budget.
TEST_F(WorkspaceDbTest, AWorkspaceAtRestHoldsOnlyItsLock) {
  constexpr std::size_t kWorkspaces = 40;
  const auto& budget = *db::workspace_idle_budget();
  // The first open starts what every later one shares (the run time's
  // threads and their descriptors), and a first sleep its timers' (which
  // the pools' upkeep uses): count from after them.
  {
    auto warm_up = open_ok(root("warm-up"));
    EXPECT_EQ(warm_up->size(), 0u);  // the connection that migrated is not kept
  }
  rt::block_on(rt::sleep(std::chrono::milliseconds(1)));
  const auto before = open_descriptors();
  std::vector<PoolPtr> pools;
  for (std::size_t i = 0; i < kWorkspaces; ++i)
    pools.push_back(open_ok(root(fmt::format("w{}", i))));
  db::wait_for_closes();  // those evicted for the later ones
  // Three per kept connection: the database, its log and its shared memory.
  const auto bound = [&] { return before + kWorkspaces + 3 * budget.used(); };
  EXPECT_LE(open_descriptors(), bound());
  EXPECT_LE(budget.used(), budget.limit());

  // Each still answers, and answering leaves the count within the bound.
  for (auto& pool : pools) {
    auto lease = pool->acquire();
    ASSERT_TRUE(lease) << lease.error().message;
    EXPECT_EQ(lease->db().execAndGet("SELECT count(*) FROM assistant_runs").getInt(), 0);
  }
  db::wait_for_closes();
  EXPECT_LE(open_descriptors(), bound());
  std::size_t holding = 0;
  for (auto& pool : pools) holding += pool->size() > 0;
  EXPECT_LE(holding, budget.limit());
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

// The workspace lock as another VELK instance takes it: a flock of its own
// on the lock file (a second open file description conflicts like a second
// process would).
std::expected<files::LockFile, int> take_lock(const std::filesystem::path& root) {
  auto lock = files::LockFile::open(db::workspace_lock_file(root));
  if (!lock) return std::unexpected(-1);
  if (auto taken = lock->lock(LOCK_EX | LOCK_NB); !taken) return std::unexpected(taken.error());
  return std::move(*lock);
}

std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.insert(e.path().filename().string());
  return names;
}

TEST_F(WorkspaceDbTest, AWorkspaceOpenInAnotherInstanceIsLeftAsItIs) {
  ASSERT_TRUE(open_ok(root()));
  shell(file(), kStaleRun);  // the other instance is streaming this run
  auto other = take_lock(root());
  ASSERT_TRUE(other);
  const auto before = names_in(root() / ".velk");
  const auto bytes = files::read(file());
  // A workspace the other instance has only just made holds no database yet.
  std::filesystem::create_directories(root("fresh") / ".velk");
  auto other_fresh = take_lock(root("fresh"));
  ASSERT_TRUE(other_fresh);

  log::Capture capture;
  for (const auto& r : {root(), root("fresh")}) {
    auto refused = open_workspace(r);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Workspace " + r.string() + " is open in another VELK instance.");
    EXPECT_TRUE(db::open_elsewhere(r));
  }
  EXPECT_EQ(shell(file(), "SELECT status FROM assistant_runs;"), "\"running\"\n");
  EXPECT_EQ(names_in(root() / ".velk"), before);
  EXPECT_EQ(files::read(file()), bytes);
  EXPECT_EQ(names_in(root("fresh") / ".velk"), std::set<std::string>{"lock"});
  EXPECT_TRUE(capture.records().empty());

  // Once the other instance is gone the next open is ours, with recovery,
  // and holds the lock for as long as any clone of its pool lives.
  other = std::unexpected(0);
  auto pool = open_ok(root());
  ASSERT_TRUE(pool);
  EXPECT_FALSE(db::open_elsewhere(root()));
  EXPECT_EQ(shell(file(), "SELECT status, error FROM assistant_runs;"),
            "\"failed\"|App restarted while running\n");
  struct stat st {};
  ASSERT_EQ(::stat(db::workspace_lock_file(root()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto clone = pool;
  pool.reset();
  auto refused = take_lock(root());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), EWOULDBLOCK);
  clone.reset();
  EXPECT_TRUE(take_lock(root()));
  EXPECT_TRUE(std::filesystem::exists(db::workspace_lock_file(root())));
}

// Start-up's opens on threads of their own: the same open, recovery and
// refusal as on the blocking pool, with every blocking step on those
// threads, and a pool that outlives them.
TEST_F(WorkspaceDbTest, OpensOnThreadsOfTheirOwnAreTheSameOpensAndOutliveThem) {
  ASSERT_TRUE(open_ok(root("stale")));
  shell(file("stale"), kStaleRun);
  std::filesystem::create_directories(root("held") / ".velk");
  auto other = take_lock(root("held"));
  ASSERT_TRUE(other);

  std::mutex mu;
  std::set<std::thread::id> stepped_on;
  bool off_the_runtime = true;
  db::RecoveryStep watch = [&](SQLite::Database&) -> std::expected<void, std::string> {
    std::lock_guard lock(mu);
    stepped_on.insert(std::this_thread::get_id());
    off_the_runtime = off_the_runtime && !rt::on_blocking_pool() && !rt::on_worker_thread();
    return {};
  };
  PoolPtr stale, fresh;
  {
    db::OpeningThreads threads(2);
    auto open = [&](const std::filesystem::path& r) {
      std::vector<db::RecoveryStep> recovery{&assistant::store::recover_stale_runs, watch};
      return rt::block_on(db::init_workspace_db(r, std::move(recovery), &threads));
    };
    auto opened = open(root("stale"));
    ASSERT_TRUE(opened) << opened.error();
    stale = *opened;
    opened = open(root("fresh"));
    ASSERT_TRUE(opened) << opened.error();
    fresh = *opened;
    auto refused = open(root("held"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "Workspace " + root("held").string() + " is open in another VELK instance.");
    // One registry whatever the threads: the open of a live pool joins it.
    EXPECT_EQ(open_ok(root("stale")), stale);
    threads.finish();
  }
  EXPECT_FALSE(stepped_on.empty());
  EXPECT_LE(stepped_on.size(), 2u);
  EXPECT_TRUE(off_the_runtime);
  EXPECT_EQ(shell(file("stale"), "SELECT status FROM assistant_runs;"), "\"failed\"\n");
  for (const auto& pool : {stale, fresh}) {
    auto lease = pool->acquire();
    ASSERT_TRUE(lease) << lease.error().message;
    EXPECT_EQ(lease->db().execAndGet("SELECT count(*) FROM assistant_runs").getInt(),
              pool == stale);
  }
  // The refused open kept nothing: once the other instance lets go, it opens.
  other = std::unexpected(0);
  EXPECT_TRUE(open_ok(root("held")));
}

// As user nobody's writable `.velk` would be: an existing directory is no
// error, and its mode and owner stay.
TEST_F(WorkspaceDbTest, AnExistingMetadataDirectoryKeepsItsModeAndOwner) {
  const auto dir = root() / ".velk";
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 0777);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  }
  struct stat before {};
  ASSERT_EQ(::stat(dir.c_str(), &before), 0);
  ASSERT_TRUE(open_ok(root()));
  struct stat after {};
  ASSERT_EQ(::stat(dir.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0777u);
  EXPECT_EQ(after.st_uid, before.st_uid);
}

}  // namespace
}  // namespace velk::testing
