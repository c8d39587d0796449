// Two real VELK processes with different application homes and one HOME find
// the same workspaces: one workspace is open in one of them at a time.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "assistant/tools/local_files.h"
#include "config/workspace_config.h"
#include "core/files.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/process.h"
#include "core/runtime.h"
#include "db/workspace_db.h"
#include "support/eventually.h"
#include "support/skill_fixture.h"
#include "support/temp_home.h"

namespace velk::testing {
namespace {

namespace fs = std::filesystem;

// velk-cmd kept running: lines in, answers out, killed after a generous bound
// so that a hang fails instead of stalling the suite.
class Instance {
 public:
  Instance(const TempHome& home, const fs::path& velk_home) {
    proc::Command cmd;
    cmd.program = VELK_CMD_PATH;
    cmd.args = {"--setup"};
    cmd.env_set = {{"VELK_HOME", velk_home.string()},
                   {"HOME", home.user_home().string()},
                   {"XDG_CONFIG_HOME", home.config_home().string()},
                   {"GIT_ALLOW_PROTOCOL", "file"},
                   {"VELK_LOG", "warn"}};
    auto child = proc::Child::spawn(std::move(cmd));
    EXPECT_TRUE(child) << child.error().message;
    if (child) child_.emplace(std::move(*child));
    watchdog_ = std::jthread([this](std::stop_token stop) {
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while (!stop.stop_requested() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (!stop.stop_requested() && child_) child_->kill();
    });
  }
  ~Instance() { watchdog_.request_stop(); }

  pid_t pid() const { return child_ ? child_->pid() : -1; }

  // Sends one command and waits for its answer; events in between are
  // passed over.
  Json call(int id, const std::string& cmd, const Json& args) {
    Json line = {{"id", id}, {"cmd", cmd}, {"args", args}};
    if (!child_) return Json();
    EXPECT_TRUE(rt::block_on(child_->write_stdin(json::dump(line) + "\n")));
    while (true) {
      auto text = rt::block_on(child_->read_line_stdout());
      if (!text) {
        ADD_FAILURE() << "velk-cmd ended before answering " << cmd;
        return Json();
      }
      auto v = json::parse(*text);
      if (v && v->contains("id") && (*v)["id"] == id) return *v;
    }
  }

  // Ends the input; the exit code.
  int finish() {
    if (!child_) return -1;
    child_->close_stdin();
    auto status = rt::block_on(child_->wait());
    watchdog_.request_stop();
    return status ? status->exit_code : -1;
  }

 private:
  std::optional<proc::Child> child_;
  std::jthread watchdog_;
};

std::string sqlite(const fs::path& file, const std::string& sql) {
  proc::Command c;
  c.program = "sqlite3";
  c.args = {"-batch", "-cmd", ".timeout 5000", file.string(), sql};
  auto out = proc::run_blocking(std::move(c));
  EXPECT_TRUE(out && out->success()) << (out ? out->stderr_text : out.error().message);
  return out ? out->stdout_text : std::string();
}

// Whether process `pid` holds a flock on `file`, as the kernel lists it:
// watching, unlike trying the lock, never gets in the holder's way.
bool holds_flock(pid_t pid, const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return false;
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    // "1: FLOCK ADVISORY WRITE <pid> <major>:<minor>:<inode> 0 EOF"
    if (words.size() < 6 || words[1] != "FLOCK") continue;
    const auto& where = words[5];
    if (words[4] == std::to_string(pid) &&
        where.substr(where.rfind(':') + 1) == std::to_string(st.st_ino))
      return true;
  }
  return false;
}

TEST(TwoInstances, OneWorkspaceIsOpenInOneInstanceAtATime) {
  TempHome home;
  const fs::path second_home = home.root() / "velk-home-second";
  const fs::path scratch = home.root() / "scratch";
  make_bare_repo(scratch / "skills.git", {{"lint/SKILL.md", "# Lint\n"}}, scratch / "work");
  // The second instance knows a git skill source; the first does not.
  auto added = run_velk_cmd(
      home,
      R"({"id":1,"cmd":"skill_source_add","args":{"request":{"name":"S","kind":"git","uri":")" +
          (scratch / "skills.git").string() + R"("}}})" + "\n",
      {{"VELK_HOME", second_home.string()}});
  ASSERT_EQ(added.exit_code, 0) << added.stderr_text;
  const Json source = added.answer(1)["ok"];
  ASSERT_TRUE(source.is_object()) << json::dump(added.answer(1));
  const std::string source_id = source["id"];

  // One workspace in the default directory both instances scan, whose
  // manager selected a skill of that source.
  const std::string id = new_uuid();
  const fs::path root = home.user_home() / ".velk" / "workspaces" / id;
  auto config = WorkspaceConfig::create(id, "Shared", 1000, new_uuid());
  config.agents[0].selected_skills = {skill_ref::Remote{(scratch / "skills.git").string(), "lint"}};
  ASSERT_TRUE(config::workspace_config::save(root, config));
  const auto config_text = files::read(config::workspace_config::config_path(root));

  // A run left by an earlier session: the first instance's recovery fails
  // it under the lock, and only after that does it start work of its own.
  const fs::path file = db::workspace_db_file(root);
  ASSERT_TRUE(rt::block_on(db::init_workspace_db(root)));
  sqlite(file, R"sql(
    INSERT INTO assistant_sessions VALUES ('s', 'chat', NULL, '{}', 1, 1);
    INSERT INTO assistant_runs (id, session_id, status, trigger, connection_id, protocol_id,
        model_id, started_at) VALUES ('earlier', 's', '"running"', '"user"', 'c', 'p', 'm', 1);
  )sql");
  auto status_of = [&](const std::string& run) {
    return sqlite(file, "SELECT status, error FROM assistant_runs WHERE id = '" + run + "';");
  };
  const std::string failed = "\"failed\"|App restarted while running\n";

  Instance first(home, home.velk_home());
  ASSERT_TRUE(eventually([&] { return status_of("earlier") == failed; }));
  EXPECT_TRUE(holds_flock(first.pid(), db::workspace_lock_file(root)));
  // The run the first instance is streaming.
  sqlite(file, R"sql(
    INSERT INTO assistant_runs (id, session_id, status, trigger, connection_id, protocol_id,
        model_id, started_at) VALUES ('live', 's', '"running"', '"user"', 'c', 'p', 'm', 2);
  )sql");

  Instance second(home, second_home);
  auto refused = second.call(1, "skill_source_delete", {{"id", source_id}});
  EXPECT_EQ(refused["err"], "Workspace " + root.string() + " is open in another VELK instance.");
  EXPECT_EQ(status_of("live"), "\"running\"|\n");
  EXPECT_EQ(files::read(config::workspace_config::config_path(root)), config_text);

  ASSERT_EQ(first.finish(), 0);
  // Now the workspace is the second instance's: it opens it, recovery
  // included, and makes its change.
  auto deleted = second.call(2, "skill_source_delete", {{"id", source_id}});
  EXPECT_EQ(json::dump(deleted), R"({"id":2,"ok":null})");
  EXPECT_EQ(status_of("live"), failed);
  EXPECT_TRUE(config::workspace_config::load(root)->agents[0].selected_skills.empty());
  EXPECT_EQ(second.finish(), 0);
}

// An agent's write of the lock file is refused, so the lock still holds: a
// second instance still finds the workspace open in the first and leaves it.
TEST(TwoInstances, AnAgentCannotReplaceTheWorkspaceLock) {
  TempHome home;
  auto created = run_velk_cmd(home, R"({"id":1,"cmd":"workspace_create","args":{"title":"Locked"}})"
                                    "\n");
  const std::string id = created.answer(1)["ok"].get<std::string>();
  const fs::path root = home.user_home() / ".velk" / "workspaces" / id;
  const fs::path lock = db::workspace_lock_file(root);

  Instance first(home, home.velk_home());
  ASSERT_TRUE(eventually([&] { return holds_flock(first.pid(), lock); }));
  // The first instance's agent: velk-tool would wait for the lock, so the
  // file tool runs here, as a run of the lock's holder runs it.
  assistant::SessionContext session;
  session.agent_workspace_id = id;
  auto context = assistant::tools::ToolExecutionContext::build(
      "s", "r", "c", {}, session, root, assistant::tools::RunLists::create());
  for (const std::string path : {".velk/lock", "./.velk/../.velk/lock"}) {
    auto written = assistant::tools::local::fs_write(context, {path, "", false});
    ASSERT_FALSE(written) << path;
    EXPECT_EQ(written.error(),
              "Path " + lock.string() +
                  " is the workspace's own metadata and cannot be written by tools.");
  }
  EXPECT_TRUE(holds_flock(first.pid(), lock));

  Instance second(home, home.root() / "velk-home-second");
  EXPECT_EQ(second.call(1, "workspace_delete", {{"workspaceId", id}})["err"],
            "Workspace " + root.string() + " is open in another VELK instance.");
  EXPECT_TRUE(fs::exists(root / ".velk" / "config.json"));
  ASSERT_EQ(first.finish(), 0);
  EXPECT_EQ(second.finish(), 0);
}

}  // namespace
}  // namespace velk::testing
