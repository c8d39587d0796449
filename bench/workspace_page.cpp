// The two views the UI polls every 5 seconds, each against the bare work it
// cannot avoid, in the same run:
// - the snapshot of a workspace with 2,000 messages, 50 runs and 10,000
//   files, against selecting its session's rows with plain SQL and
//   walking its tree with lstat;
// - the list of 100 workspaces, against the two task aggregates and one
//   message count per workspace in plain SQL.
// Prints both ratios (command / bare).
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "command_call.h"
#include "commands/command_table.h"
#include "core/runtime.h"
#include "db/pool.h"
#include "db/workspace_db.h"
#include "timing.h"

namespace {

namespace fs = std::filesystem;
using velk::Json;
using velk::bench::best_of;

constexpr int kWorkspaces = 100;

using velk::bench::call;
using velk::bench::ok;

// Runs one setup statement, or several separated by semicolons, against a workspace's database and
// waits for it. The closure captures its own copy of the text. Fixtures are all or nothing: exit
// code 3 means the pool could not be had, 4 that the SQL failed.
void sql(velk::AppState& state, const std::string& id, const std::string& statement) {
  auto pool = velk::rt::block_on(state.workspace_db(id));
  if (!pool) std::exit(3);
  auto r =
      velk::rt::block_on((*pool)->run([statement](SQLite::Database& db) { db.exec(statement); }));
  if (!r) std::exit(4);
}

// Counts the entries below dir by recursion. A directory that is descended into adds only its
// contents, while .velk and node_modules count as one entry each and stay unopened. Because lstat
// does not follow links, a symlink to a directory also counts as one, so the walk cannot loop.
std::size_t bare_walk(const fs::path& dir) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    const std::string name = e.path().filename().string();
    if (S_ISDIR(st.st_mode) && name != ".velk" && name != "node_modules")
      n += bare_walk(e.path());
    else
      ++n;
  }
  return n;
}

}  // namespace

int main() {
  std::string tmpl = (fs::temp_directory_path() / "velk-bench-XXXXXX").string();
  // mkdtemp replaces the X's in place, hence the mutable string, which holds the real path only
  // after this call.
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path home = tmpl;
  ::setenv("HOME", (home / "home").c_str(), 1);
  ::setenv("VELK_HOME", (home / "velk-home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "home" / ".config").c_str(), 1);

  auto manager = velk::ConfigManager::create();
  if (!manager) return 1;
  // The scan reads the configuration through the manager, so it has to run before the manager is
  // moved into the state.
  auto index = velk::WorkspaceIndex::scan(manager->get());
  velk::AppHandle app;
  app.state = std::make_shared<velk::AppState>(std::move(*manager), std::move(index));
  velk::AppState& state = *app.state;

  std::vector<std::string> ids;
  for (int i = 0; i < kWorkspaces; ++i)
    ids.push_back(
        ok(app, "workspace_create", {{"title", "W" + std::to_string(i)}}).get<std::string>());
  const std::string busy = ids.back();
  const std::string session =
      ok(app, "workspace_get_or_create_session", {{"workspaceId", busy}})["session"]["id"];
  // The recursive queries count i from 1 to 2000 and from 1 to 50, giving ids m0001 to m2000 and
  // r01 to r50. Timestamps are i itself, so ordering by time follows the ids. Role, status and
  // trigger are stored as JSON strings, with the double quotes inside the SQL quotes.
  sql(state, busy,
      R"sql(
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)
    INSERT INTO assistant_messages (id, session_id, role, content_json, created_at)
      SELECT printf('m%04d', i), ')sql" +
          session + R"sql(', '"user"',
             '[{"type":"text","text":"a message of ordinary length, a sentence or two of it"}]', i FROM n;
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50)
    INSERT INTO assistant_runs (id, session_id, status, trigger, connection_id, protocol_id,
                                model_id, started_at, completed_at)
      SELECT printf('r%02d', i), ')sql" +
          session + R"sql(', '"completed"', '"user_message"', 'c', 'p',
             'model', i, i + 1 FROM n;
  )sql");
  // The fixed id 't' can repeat because each workspace has its own database.
  for (const auto& id : ids)
    sql(state, id,
        "INSERT INTO workspace_tasks (id, assigned_to_workspace_agent_id, "
        "assigned_agent_definition_id, title, instructions, status, created_at, updated_at) "
        "VALUES ('t', 'a', 'd', 'T', 'I', 'blocked', 1, 2)");
  const fs::path root = *state.workspace_root(busy);
  // 100 folders of 100 empty files make the 10,000; the walk looks only at names and metadata, so
  // content is not needed.
  for (int d = 0; d < 100; ++d) {
    fs::create_directories(root / ("dir" + std::to_string(d)));
    for (int f = 0; f < 100; ++f) {
      int fd = ::open((root / ("dir" + std::to_string(d)) / ("f" + std::to_string(f))).c_str(),
                      O_CREAT | O_WRONLY, 0644);
      if (fd >= 0) ::close(fd);
    }
  }

  auto pool = velk::rt::block_on(state.workspace_db(busy));
  std::size_t sink = 0;
  auto bare_snapshot = [&] {
    auto lease = (*pool)->acquire();
    for (const char* q :
         {"SELECT * FROM assistant_messages WHERE session_id = ? ORDER BY created_at",
          "SELECT * FROM assistant_runs WHERE session_id = ? ORDER BY started_at DESC",
          "SELECT * FROM assistant_tool_calls WHERE session_id = ?"}) {
      // No tool calls are inserted above, so the third query measures little more than preparing
      // and one step.
      SQLite::Statement s(lease->db(), q);
      s.bind(1, session);
      while (s.executeStep()) sink += s.getColumn(0).size();
    }
    sink += bare_walk(root);
  };
  // Looked up once here, so that bare_list times leasing and querying but not workspace_db.
  std::vector<std::shared_ptr<velk::db::Pool>> pools;
  for (const auto& id : ids) pools.push_back(*velk::rt::block_on(state.workspace_db(id)));
  auto bare_list = [&] {
    for (auto& p : pools) {
      auto lease = p->acquire();
      for (const char* q :
           {"SELECT COUNT(*) FROM assistant_sessions",
            "SELECT SUM(CASE WHEN status = 'running' THEN 1 ELSE 0 END), "
            "SUM(CASE WHEN status = 'blocked' THEN 1 ELSE 0 END) FROM workspace_tasks",
            "SELECT id FROM workspace_tasks WHERE status = 'blocked' ORDER BY updated_at DESC "
            "LIMIT 1"}) {
        // With the one blocked task per workspace, the queries return one row each of 1, 2 and 1
        // columns: 4 per workspace, 400 per round.
        SQLite::Statement s(lease->db(), q);
        while (s.executeStep()) sink += s.getColumnCount();
      }
    }
  };

  // One untimed run of each snapshot side, so that first-use costs do not fall into a measured
  // round.
  bare_snapshot();
  sink += ok(app, "workspace_get_snapshot", {{"workspaceId", busy}})["messages"].size();
  double bare_s = 1e300, snap = 1e300, bare_l = 1e300, list = 1e300;
  // The four measurements take turns, so a slow spell of the machine can touch both sides; each
  // keeps its minimum.
  for (int round = 0; round < 7; ++round) {
    bare_s = std::min(bare_s, best_of(1, bare_snapshot));
    snap = std::min(
        snap, best_of(1, [&] {
          sink += ok(app, "workspace_get_snapshot", {{"workspaceId", busy}})["messages"].size();
        }));
    bare_l = std::min(bare_l, best_of(1, bare_list));
    list = std::min(list, best_of(1, [&] { sink += ok(app, "workspace_list").size(); }));
  }

  std::printf("snapshot: 2000 messages, 50 runs, 10000 files\n");
  std::printf("bare SQL + walk:          %8.2f ms\n", bare_s);
  std::printf("workspace_get_snapshot:   %8.2f ms\n", snap);
  // Above 1 the command is slower than its bare work: 30 ms against 20 ms prints 1.50.
  std::printf("ratio (snapshot / bare):  %8.2f\n", snap / bare_s);
  std::printf("list: %d workspaces\n", kWorkspaces);
  std::printf("bare SQL:                 %8.2f ms\n", bare_l);
  std::printf("workspace_list:           %8.2f ms\n", list);
  std::printf("ratio (list / bare):      %8.2f\n", list / bare_l);
  // Printing the sum keeps the results in use, so the compiler cannot drop the measured reads.
  std::printf("(sink %zu)\n", sink);
  app.state.reset();
  fs::remove_all(home);
  return 0;
}
