// A fleet of workspaces, at 100 and at 1,000 (ten times it):
// - the descriptors the process holds once every workspace was opened,
//   migrated and recovered, and then listed: per workspace, past what it
//   held with none;
// - `workspace_list` as the UI polls it (nothing changed since the last
//   call) against the bare SQL aggregates of every workspace, each on a
//   connection kept open, in the same run;
// - `workspace_list` after a write to every workspace against the same
//   bare SQL, and against the bare SQL that opens each database for its
//   aggregates (what holding no descriptor between uses costs).
// Alternating rounds; each ratio is the median of the per-round ratios,
// with their spread: of the time taken, and of the process's CPU time (all
// its threads, so work handed to another thread is still counted), which a
// machine busy with other work disturbs less.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/app_state.h"
#include "command_call.h"
#include "commands/command_table.h"
#include "core/runtime.h"
#include "db/pool.h"
#include "db/workspace_db.h"

namespace {

namespace fs = std::filesystem;
using velk::Json;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 9;

using velk::bench::call;
using velk::bench::ok;

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

double cpu_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

struct Spent {
  double wall_ms, cpu_ms;
};

// The CPU time waits for the connections `f` handed to the blocking pool
// to be closed: they are counted with `f`, and those of the preparation
// with neither side.
template <class F>
Spent measure(F&& f) {
  velk::db::wait_for_closes();
  const double c0 = cpu_ms();
  auto t0 = Clock::now();
  f();
  const double wall = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  velk::db::wait_for_closes();
  return {wall, cpu_ms() - c0};
}

struct Figures {
  std::vector<double> ratios, ours, bare;
};

struct Ratio {
  double median, low, high, ours_ms, bare_ms;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

Ratio summary(const Figures& f) {
  return {median(f.ratios), *std::min_element(f.ratios.begin(), f.ratios.end()),
          *std::max_element(f.ratios.begin(), f.ratios.end()), median(f.ours), median(f.bare)};
}

// `prepare` runs unmeasured before each measurement of either side.
template <class Ours, class Bare, class Prepare>
std::pair<Ratio, Ratio> alternate(Ours&& ours, Bare&& bare, Prepare&& prepare) {
  Figures wall, cpu;
  for (int r = 0; r < kRounds; ++r) {
    prepare();
    const Spent b = measure(bare);
    prepare();
    const Spent o = measure(ours);
    wall.ratios.push_back(o.wall_ms / b.wall_ms);
    wall.ours.push_back(o.wall_ms);
    wall.bare.push_back(b.wall_ms);
    cpu.ratios.push_back(o.cpu_ms / b.cpu_ms);
    cpu.ours.push_back(o.cpu_ms);
    cpu.bare.push_back(b.cpu_ms);
  }
  return {summary(wall), summary(cpu)};
}

void print(const char* what, int n, const std::pair<Ratio, Ratio>& r) {
  const auto& [w, c] = r;
  std::printf("%-44s %5d ws: %8.2f ms vs %8.2f ms  ratio %5.2f (spread %.2f-%.2f)\n", what, n,
              w.ours_ms, w.bare_ms, w.median, w.low, w.high);
  std::printf("%-44s %5d ws: %8.2f ms vs %8.2f ms  ratio %5.2f (spread %.2f-%.2f)  CPU\n", "", n,
              c.ours_ms, c.bare_ms, c.median, c.low, c.high);
}

const char* const kAggregates[] = {
    "SELECT * FROM assistant_sessions "
    "WHERE id NOT IN (SELECT session_id FROM workspace_tasks WHERE session_id IS NOT NULL) "
    "ORDER BY updated_at DESC, rowid DESC",
    "SELECT COUNT(*) FROM assistant_messages WHERE session_id = ?",
    "SELECT COALESCE(SUM(CASE WHEN status = 'running' THEN 1 ELSE 0 END), 0), "
    "COALESCE(SUM(CASE WHEN status = 'blocked' AND attention_acknowledged_at IS NULL AND "
    "user_response_at IS NULL THEN 1 ELSE 0 END), 0), "
    "COALESCE(SUM(CASE WHEN status = 'failed' AND attention_acknowledged_at IS NULL AND "
    "user_response_at IS NULL THEN 1 ELSE 0 END), 0) FROM workspace_tasks",
    "SELECT id, title, status, result_summary, error, updated_at FROM workspace_tasks "
    "WHERE status IN ('blocked', 'failed') AND attention_acknowledged_at IS NULL AND "
    "user_response_at IS NULL ORDER BY CASE status WHEN 'blocked' THEN 0 ELSE 1 END, "
    "updated_at DESC LIMIT 1"};

std::size_t aggregates(SQLite::Database& db, const std::string& session) {
  std::size_t sink = 0;
  for (const char* q : kAggregates) {
    SQLite::Statement s(db, q);
    if (q == kAggregates[1]) s.bind(1, session);
    while (s.executeStep()) sink += s.getColumnCount();
  }
  return sink;
}

void run_fleet(int n) {
  std::string tmpl = (fs::temp_directory_path() / "velk-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) std::exit(1);
  const fs::path home = tmpl;
  ::setenv("HOME", (home / "home").c_str(), 1);
  ::setenv("VELK_HOME", (home / "velk-home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "home" / ".config").c_str(), 1);

  auto manager = velk::ConfigManager::create();
  if (!manager) std::exit(1);
  auto index = velk::WorkspaceIndex::scan(manager->get());
  velk::AppHandle app;
  app.state = std::make_shared<velk::AppState>(std::move(*manager), std::move(index));
  velk::AppState& state = *app.state;

  const std::size_t fds_before = open_descriptors();
  std::vector<std::string> ids, sessions;
  std::vector<fs::path> files;
  for (int i = 0; i < n; ++i) {
    ids.push_back(
        ok(app, "workspace_create", {{"title", "W" + std::to_string(i)}}).get<std::string>());
    sessions.push_back(
        ok(app, "workspace_get_or_create_session", {{"workspaceId", ids.back()}})["session"]["id"]);
    files.push_back(velk::db::workspace_db_file(*state.workspace_root(ids.back())));
  }
  std::vector<std::shared_ptr<velk::db::Pool>> pools;
  for (const auto& id : ids) pools.push_back(*velk::rt::block_on(state.workspace_db(id)));
  auto write_all = [&] {
    for (std::size_t i = 0; i < pools.size(); ++i) {
      auto r = velk::rt::block_on(pools[i]->run([](SQLite::Database& db) {
        db.exec(
            "INSERT OR REPLACE INTO workspace_tasks (id, assigned_to_workspace_agent_id, "
            "assigned_agent_definition_id, title, instructions, status, created_at, updated_at) "
            "VALUES ('t', 'a', 'd', 'T', 'I', 'blocked', 1, strftime('%s','now'))");
      }));
      if (!r) std::exit(4);
    }
  };
  write_all();
  std::size_t sink = ok(app, "workspace_list").size();
  const std::size_t fds_after = open_descriptors();
  std::printf("%5d workspaces: %.2f descriptors per workspace at rest (%zu before, %zu after)\n", n,
              static_cast<double>(fds_after - fds_before) / n, fds_before, fds_after);

  // The bare side: its own connections, kept open.
  std::vector<std::unique_ptr<SQLite::Database>> kept;
  for (const auto& f : files)
    kept.push_back(std::make_unique<SQLite::Database>(f.string(), SQLite::OPEN_READWRITE));
  auto bare_kept = [&] {
    for (std::size_t i = 0; i < kept.size(); ++i) sink += aggregates(*kept[i], sessions[i]);
  };
  auto bare_opening = [&] {
    for (std::size_t i = 0; i < files.size(); ++i) {
      SQLite::Database db(files[i].string(), SQLite::OPEN_READWRITE);
      sink += aggregates(db, sessions[i]);
    }
  };
  auto list = [&] { sink += ok(app, "workspace_list").size(); };
  auto nothing = [] {};

  print("workspace_list, unchanged / bare, kept", n, alternate(list, bare_kept, nothing));
  print("workspace_list, all written / bare, kept", n, alternate(list, bare_kept, write_all));
  print("workspace_list, all written / bare, opening", n, alternate(list, bare_opening, write_all));
  std::printf("(sink %zu)\n", sink);
  kept.clear();
  pools.clear();
  app.state.reset();
  fs::remove_all(home);
}

}  // namespace

int main(int argc, char** argv) {
  // The bare side keeps three descriptors per workspace.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  const int n = argc > 1 ? std::atoi(argv[1]) : 100;
  run_fleet(n);
  run_fleet(n * 10);
  return 0;
}
