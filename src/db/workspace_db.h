// Opening a workspace's database: <root>/.velk/data.sqlite, its pool, its
// migrations and the start-up recovery of interrupted work.
//
// Within a process there is at most one pool per database file. An open of
// a file that another open is still working on waits for it, and an open of
// a file whose pool is alive returns that pool: a second recovery would fail
// the runs and tool calls the first pool's users have started since. Once the
// last holder drops a pool, the next open starts afresh, recovery included.
//
// Across processes, one workspace is open in one VELK instance at a time:
// instances with different homes find the same workspaces. An open first
// takes the workspace lock, an exclusive flock on <root>/.velk/lock, and the
// pool handle it returns holds it until the last clone is dropped, so a crash
// releases it too. The lock file is never removed. An instance that cannot
// take it changes nothing of the workspace (no migration, no recovery) and
// gets the sentence of `open_elsewhere_text`.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/pool.h"

namespace velk::db {

// <root>/.velk/data.sqlite
std::filesystem::path workspace_db_file(const std::filesystem::path& root);

// <root>/.velk/lock
std::filesystem::path workspace_lock_file(const std::filesystem::path& root);

// "Workspace {root} is open in another VELK instance."
std::string open_elsewhere_text(const std::filesystem::path& root);

// Threads of their own for a pass that opens many workspace databases (the
// start-up opens every one). A connection's close frees most of what SQLite
// took for it (its schema, page cache, statements) into the closing
// thread's cache of freed blocks (glibc's tcache), which nothing but that
// thread's end gives back; on the blocking pool's threads, which live as
// long as the process, a fleet's start-up left 2-3 MB so, scattered among
// the records that stay. An open given these threads takes its
// blocking steps there instead of on the blocking pool; when the threads
// end, what they cached goes back to the allocator, which can hand whole
// free pages back to the system.
class OpeningThreads {
 public:
  explicit OpeningThreads(std::size_t count);
  // Stops the threads, without waiting for the work still posted, and
  // joins them; `finish` is the way to let the work end first.
  ~OpeningThreads();
  OpeningThreads(const OpeningThreads&) = delete;
  OpeningThreads& operator=(const OpeningThreads&) = delete;

  // Where to run the tasks that open: they run one at a time, in the order
  // they were started, and their blocking steps side by side on the threads.
  boost::asio::any_io_executor tasks() { return tasks_; }
  // Where the blocking steps run.
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  // Waits for the steps posted here to end, then for the threads to end:
  // call it once no open that uses them is still running. Blocking; never
  // on one of these threads.
  void finish();

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  boost::asio::strand<boost::asio::io_context::executor_type> tasks_;
  std::vector<std::thread> threads_;
};

// One step of the start-up recovery that a layer above hands to the open
// (the session store's runs and tool calls). It runs on the blocking pool
// (or the opening threads the open was given), on the connection that
// migrated the database, before anybody else holds the pool; its error
// text fails the open unchanged.
using RecoveryStep = std::function<std::expected<void, std::string>(SQLite::Database& db)>;

// How many idle connections all workspace pools of the process keep
// between them; each holds the database, its log and its shared memory
// open. Past it a connection given back is closed, so that a workspace
// nobody uses holds only its lock, however many workspaces there are.
inline constexpr std::size_t kIdleWorkspaceConnections = 16;

// The budget every workspace pool shares.
const std::shared_ptr<IdleBudget>& workspace_idle_budget();

// The settings of a workspace pool: five connections, 30 s to acquire, idle
// connections closed after 600 s (sooner when the process-wide budget of
// idle connections is spent), none older than 1800 s.
PoolOptions workspace_pool_options(const std::filesystem::path& file);

// Creates <root>/.velk (0700 when this call makes it), takes the workspace
// lock, creates the database file (0600: it holds the user's conversations;
// SQLite gives its WAL and SHM files the same mode), opens the pool,
// migrates, and recovers: the workspace tasks (sweep_orphaned_running_state),
// then `recovery` in order, then the foreign-keys pragma. That recovery runs
// once per pool, never on a pool already in use. The pool comes back holding
// no connection: the one that migrated is closed. The error is a full
// sentence, one of "Failed to create workspace DB directory: {}",
// `open_elsewhere_text`, the lock file's own ("Failed to open {file}: {}",
// "Failed to lock {file}: {}"), "Failed to connect to workspace SQLite
// database: {}", "Workspace DB migration failed: {}", a recovery step's text
// ("Failed to sweep orphaned workspace_tasks: {}" and those of `recovery`)
// or "Failed to enable workspace foreign keys: {}".
// Nothing is retried, and a failed open keeps nothing in memory (the lock is
// let go). The steps that block run on `threads` when given, else on the
// blocking pool.
boost::asio::awaitable<std::expected<std::shared_ptr<Pool>, std::string>> init_workspace_db(
    std::filesystem::path root, std::vector<RecoveryStep> recovery = {},
    OpeningThreads* threads = nullptr);

// Whether this process's latest try to take the workspace's lock found it
// held by another process, and this process has not taken it since.
// Blocking (it resolves the path).
bool open_elsewhere(const std::filesystem::path& root);

}  // namespace velk::db
