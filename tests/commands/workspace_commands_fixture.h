// A started application state in a fresh home whose one workspace
// directory is ~/.velk/workspaces, and calls through the command table.
#pragma once

#include <SQLiteCpp/Database.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "commands/command_table.h"
#include "config/workspace_config.h"
#include "core/fd.h"
#include "core/json.h"
#include "core/json_raw.h"
#include "core/runtime.h"
#include "db/pool.h"
#include "support/temp_home.h"

namespace velk::testing {

// A chain of `depth` folders "d" below `base` with a file at the bottom,
// made by descriptor as an agent's program can make it, however deep.
inline void nest(const std::filesystem::path& base, int depth) {
  std::filesystem::create_directories(base);
  UniqueFd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(::mkdirat(dir.get(), "d", 0755), 0) << i;
    UniqueFd next(::openat(dir.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(next) << i;
    dir = std::move(next);
  }
  ASSERT_TRUE(UniqueFd(::openat(dir.get(), "bottom.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644)));
}

// The soft limit on open files lowered for a test's time, so that a tree a
// few thousand folders deep is deeper than the descriptors one walk may hold
// (in the app the limit is the hard one, and the thread's stack gives out
// first).
class FewerOpenFiles {
 public:
  explicit FewerOpenFiles(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min(soft, saved_.rlim_max);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  ~FewerOpenFiles() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

class WorkspaceCommandsTest : public ::testing::Test {
 public:
  WorkspaceCommandsTest() { start(); }

  std::filesystem::path workspaces() const { return home_.user_home() / ".velk" / "workspaces"; }
  std::filesystem::path root(const std::string& id) const { return workspaces() / id; }

  // (Re)starts the state from the files on disk, as a new process would.
  void start() {
    app_.state.reset();
    auto manager = ConfigManager::create();
    ASSERT_TRUE(manager) << manager.error().text();
    auto index = WorkspaceIndex::scan(manager->get());
    app_.state = std::make_shared<AppState>(std::move(*manager), std::move(index));
  }

  AppState& state() { return *app_.state; }

  std::future<CallResult> call_async(const std::string& name, Json args) {
    auto promise = std::make_shared<std::promise<CallResult>>();
    auto future = promise->get_future();
    Call c{
        name, std::move(args), [promise](CallResult r) { promise->set_value(std::move(r)); }, {}};
    EXPECT_TRUE(dispatch(app_, std::move(c))) << name;
    return future;
  }
  // The answer as a tree: text an answer carries already written is parsed,
  // as the window and velk-cmd's reader do.
  CallResult call(const std::string& name, Json args = Json::object()) {
    auto r = call_async(name, std::move(args)).get();
    if (!r) return r;
    auto tree = json::expand(std::move(*r));
    EXPECT_TRUE(tree) << name
                      << " answered text that is not JSON: " << (tree ? "" : tree.error().text());
    return tree ? CallResult(std::move(*tree)) : CallResult(Json());
  }
  // The answer's value, failing the test on an error.
  Json ok(const std::string& name, Json args = Json::object()) {
    auto r = call(name, std::move(args));
    EXPECT_TRUE(r) << name << ": " << r.error();
    return r ? *r : Json();
  }
  std::string err(const std::string& name, Json args = Json::object()) {
    auto r = call(name, std::move(args));
    EXPECT_FALSE(r) << name << " answered " << (r ? json::dump(*r) : "");
    return r ? std::string() : r.error();
  }

  std::string create(Json title = nullptr) {
    return ok("workspace_create", {{"title", title}}).get<std::string>();
  }

  WorkspaceConfig load(const std::string& id) {
    auto loaded = config::workspace_config::load(root(id));
    EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().text());
    return loaded ? *loaded : WorkspaceConfig{};
  }

  // Runs SQL on the workspace's own pool.
  void sql(const std::string& id, const std::string& statement) {
    auto pool = rt::block_on(state().workspace_db(id));
    ASSERT_TRUE(pool) << pool.error();
    auto r = rt::block_on((*pool)->run([statement](SQLite::Database& db) { db.exec(statement); }));
    ASSERT_TRUE(r) << "code " << r.error().code << ": " << r.error().text();
  }

  void set_app_config(const std::function<void(AppConfig&)>& edit) {
    auto r = state().config_manager.with([&](ConfigManager& m) { return m.update(edit); });
    ASSERT_TRUE(r && *r);
  }

  TempHome home_;
  AppHandle app_;
};

}  // namespace velk::testing
