// What the database tests share: a temporary HOME/VELK_HOME with room for
// workspace roots, opening a workspace database from a test thread, and the
// real sqlite3 shell for looking at the file from outside.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "assistant/store/recovery.h"
#include "core/process.h"
#include "core/runtime.h"
#include "db/pool.h"
#include "db/workspace_db.h"
#include "support/temp_home.h"

namespace velk::testing {

using PoolPtr = std::shared_ptr<db::Pool>;

// With the whole recovery, as the application opens it.
inline std::expected<PoolPtr, std::string> open_workspace(const std::filesystem::path& root) {
  std::vector<db::RecoveryStep> recovery{&assistant::store::recover_stale_runs};
  return rt::block_on(db::init_workspace_db(root, std::move(recovery)));
}

inline PoolPtr open_ok(const std::filesystem::path& root) {
  auto pool = open_workspace(root);
  if (!pool) ADD_FAILURE() << pool.error();
  return pool ? *pool : nullptr;
}

// Runs SQL in the sqlite3 shell on `file`; its standard output. A failing
// shell fails the test.
inline std::string shell(const std::filesystem::path& file, const std::string& sql) {
  proc::Command command;
  command.program = "sqlite3";
  command.args = {"-batch", "-cmd", ".timeout 5000", file.string(), sql};
  auto out = proc::run_blocking(std::move(command));
  if (!out) {
    ADD_FAILURE() << "sqlite3 did not run: " << out.error().message;
    return {};
  }
  if (!out->success()) ADD_FAILURE() << "sqlite3 failed on `" << sql << "`: " << out->stderr_text;
  return out->stdout_text;
}

// Runs SQL on a leased connection of the pool.
inline void exec(const PoolPtr& pool, const std::string& sql) {
  auto lease = pool->acquire();
  ASSERT_TRUE(lease) << lease.error().message;
  lease->db().exec(sql);
}

// One workspace root per name under the temporary home.
class DbTest : public ::testing::Test {
 protected:
  std::filesystem::path root(const std::string& name = "ws") const {
    return home_.root() / "workspaces" / name;
  }
  std::filesystem::path file(const std::string& name = "ws") const {
    return db::workspace_db_file(root(name));
  }

  TempHome home_;
};

}  // namespace velk::testing
