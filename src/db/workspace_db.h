// Opening a workspace's database: <root>/.velk/data.sqlite, its pool, its
// migrations and the start-up recovery of interrupted work.
//
// Within a process there is at most one pool per database file. An open of
// a file that another open is still working on waits for it, and an open of
// a file whose pool is alive returns that pool: a second recovery would fail
// the runs and tool calls the first pool's users have started since. Once the
// last holder drops a pool, the next open starts afresh, recovery included.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "db/pool.h"

namespace velk::db {

// <root>/.velk/data.sqlite
std::filesystem::path workspace_db_file(const std::filesystem::path& root);

// The settings of a workspace pool: five connections, 30 s to acquire, idle
// connections closed after 600 s, none older than 1800 s.
PoolOptions workspace_pool_options(const std::filesystem::path& file);

// Creates <root>/.velk (0700) and the database file (0600: it holds the
// user's conversations; SQLite gives its WAL and SHM files the same mode),
// opens the pool, migrates, recovers. The error is a full sentence, one of
// "Failed to create workspace DB directory: {}", "Failed to connect to
// workspace SQLite database: {}", "Workspace DB migration failed: {}", a
// recovery text ("Failed to sweep orphaned workspace_tasks: {}", "Failed to
// recover stale runs: {}", "Failed to recover stale tool calls: {}") or
// "Failed to enable workspace foreign keys: {}". Nothing is retried, and a
// failed open keeps nothing in memory.
boost::asio::awaitable<std::expected<std::shared_ptr<Pool>, std::string>> init_workspace_db(
    std::filesystem::path root);

}  // namespace velk::db
