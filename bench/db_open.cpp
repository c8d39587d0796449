// Opening 100 workspace databases, 8 at a time as start-up does, against
// opening the same files with bare sqlite3 calls in the same run. Two
// figures: new databases (create and all five migrations, then recovery),
// and databases already migrated (the usual start-up). Each is printed as a
// ratio to the bare open of the same files.
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime.h"
#include "db/workspace_db.h"

namespace {

namespace fs = std::filesystem;
constexpr int kWorkspaces = 100;
constexpr int kAtOnce = 8;

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

std::vector<fs::path> make_roots(const fs::path& base, int round) {
  std::vector<fs::path> roots;
  for (int i = 0; i < kWorkspaces; ++i)
    roots.push_back(base / ("round" + std::to_string(round)) / std::to_string(i));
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

// The same files through the C API alone: open, WAL, one read, close.
double bare_open(const std::vector<fs::path>& roots, std::atomic<int>& failures) {
  auto t0 = std::chrono::steady_clock::now();
  std::atomic<std::size_t> next = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kAtOnce; ++t) {
    threads.emplace_back([&] {
      for (std::size_t i; (i = next++) < roots.size();) {
        auto file = velk::db::workspace_db_file(roots[i]);
        sqlite3* db = nullptr;
        bool ok = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                  nullptr) == SQLITE_OK &&
                  sqlite3_exec(db, "PRAGMA journal_mode = WAL; SELECT count(*) FROM sqlite_master;",
                               nullptr, nullptr, nullptr) == SQLITE_OK;
        if (!ok) ++failures;
        sqlite3_close(db);
      }
    });
  }
  for (auto& t : threads) t.join();
  return ms_since(t0);
}

}  // namespace

int main() {
  std::string tmpl = (fs::temp_directory_path() / "velk-bench-db-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  fs::path base = tmpl;
  std::atomic<int> failures = 0;

  constexpr int kRounds = 3;
  double fresh = 1e300, reopen = 1e300, bare = 1e300;
  for (int round = 0; round < kRounds; ++round) {
    auto roots = make_roots(base, round);
    fresh = std::min(fresh, velk_open(roots, failures));
    reopen = std::min(reopen, velk_open(roots, failures));
    bare = std::min(bare, bare_open(roots, failures));
  }
  velk::rt::shutdown();
  std::error_code ec;
  fs::remove_all(base, ec);

  std::printf("%d workspace databases, %d at a time, best of %d\n", kWorkspaces, kAtOnce, kRounds);
  std::printf("bare sqlite3 open of the same files: %8.2f ms\n", bare);
  std::printf("init_workspace_db, new databases:    %8.2f ms  ratio %.2fx\n", fresh, fresh / bare);
  std::printf("init_workspace_db, migrated already: %8.2f ms  ratio %.2fx\n", reopen,
              reopen / bare);
  if (failures) std::printf("%d opens failed\n", failures.load());
  return failures ? 1 : 0;
}
