// Opening 100 workspace databases, 8 at a time as start-up does, against
// bare sqlite3 doing the same work in the same run. Two figures, each a
// ratio to its own baseline:
// - new databases: init_workspace_db (file, migrations with their
//   bookkeeping, recovery) against bare sqlite3 creating new files with the
//   same connection settings and running the same five migration scripts,
//   each in a transaction of its own;
// - databases already migrated (the usual start-up): init_workspace_db
//   against a bare open of the same files with the same settings and one
//   read.
// Rounds alternate the sides, so that a busy spell of the machine meets
// both; each side keeps its best round.
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime.h"
#include "db/migrations.h"
#include "db/workspace_db.h"

namespace {

namespace fs = std::filesystem;
constexpr int kWorkspaces = 100;
constexpr int kAtOnce = 8;

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

std::vector<fs::path> make_roots(const fs::path& base, const std::string& name) {
  std::vector<fs::path> roots;
  for (int i = 0; i < kWorkspaces; ++i) roots.push_back(base / name / std::to_string(i));
  return roots;
}

// init_workspace_db on every root, at most kAtOnce in flight; pools are
// dropped as soon as they are open, as a fan-out that only attaches would.
double velk_open(const std::vector<fs::path>& roots, std::atomic<int>& failures) {
  auto t0 = std::chrono::steady_clock::now();
  velk::rt::TaskSet tasks(kAtOnce);
  for (const auto& root : roots) {
    tasks.spawn([](fs::path r, std::atomic<int>& failed) -> boost::asio::awaitable<void> {
      auto pool = co_await velk::db::init_workspace_db(r);
      if (!pool) {
        std::fprintf(stderr, "%s\n", pool.error().c_str());
        ++failed;
      }
    }(root, failures));
  }
  tasks.wait();
  return ms_since(t0);
}

bool exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// The connection settings of a workspace database, through the C API.
sqlite3* bare_connect(const fs::path& file) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
          SQLITE_OK ||
      sqlite3_busy_timeout(db, 5000) != SQLITE_OK ||
      !exec(db,
            "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON;")) {
    sqlite3_close(db);
    return nullptr;
  }
  return db;
}

// `work` on every root from kAtOnce threads.
double fan_out(const std::vector<fs::path>& roots, std::atomic<int>& failures,
               const std::function<bool(const fs::path&)>& work) {
  auto t0 = std::chrono::steady_clock::now();
  std::atomic<std::size_t> next = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kAtOnce; ++t) {
    threads.emplace_back([&] {
      for (std::size_t i; (i = next++) < roots.size();)
        if (!work(roots[i])) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  return ms_since(t0);
}

bool bare_create(const fs::path& root) {
  fs::create_directories(root / ".velk");
  sqlite3* db = bare_connect(velk::db::workspace_db_file(root));
  if (!db) return false;
  bool ok = true;
  for (const auto& m : velk::db::workspace_migrations()) {
    const std::string script(m.sql);
    ok = ok && exec(db, "BEGIN") && exec(db, script.c_str()) && exec(db, "COMMIT");
  }
  sqlite3_close(db);
  return ok;
}

bool bare_open(const fs::path& root) {
  sqlite3* db = bare_connect(velk::db::workspace_db_file(root));
  bool ok = db && exec(db, "SELECT count(*) FROM sqlite_master;");
  sqlite3_close(db);
  return ok;
}

}  // namespace

int main() {
  std::string tmpl = (fs::temp_directory_path() / "velk-bench-db-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  fs::path base = tmpl;
  std::atomic<int> failures = 0;

  constexpr int kRounds = 5;
  double fresh = 1e300, reopen = 1e300, bare_new = 1e300, bare_reopen = 1e300;
  for (int round = 0; round < kRounds; ++round) {
    const std::string r = std::to_string(round);
    auto velk_roots = make_roots(base, "velk" + r);
    auto bare_roots = make_roots(base, "bare" + r);
    if (round % 2) {
      bare_new = std::min(bare_new, fan_out(bare_roots, failures, bare_create));
      fresh = std::min(fresh, velk_open(velk_roots, failures));
    } else {
      fresh = std::min(fresh, velk_open(velk_roots, failures));
      bare_new = std::min(bare_new, fan_out(bare_roots, failures, bare_create));
    }
    // The same migrated files for both sides of the second figure.
    if (round % 2) {
      bare_reopen = std::min(bare_reopen, fan_out(velk_roots, failures, bare_open));
      reopen = std::min(reopen, velk_open(velk_roots, failures));
    } else {
      reopen = std::min(reopen, velk_open(velk_roots, failures));
      bare_reopen = std::min(bare_reopen, fan_out(velk_roots, failures, bare_open));
    }
  }
  velk::rt::shutdown();
  std::error_code ec;
  fs::remove_all(base, ec);

  std::printf("%d workspace databases, %d at a time, best of %d\n", kWorkspaces, kAtOnce, kRounds);
  std::printf("new:      velk %8.2f ms, bare create + migration scripts %8.2f ms, ratio %.2fx\n",
              fresh, bare_new, fresh / bare_new);
  std::printf("migrated: velk %8.2f ms, bare open + one read            %8.2f ms, ratio %.2fx\n",
              reopen, bare_reopen, reopen / bare_reopen);
  if (failures) std::printf("%d opens failed\n", failures.load());
  return failures ? 1 : 0;
}
