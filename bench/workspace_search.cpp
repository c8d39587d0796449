// The file browser's search (`workspace_search_artifacts`, through the
// command table) over a 100,000-file workspace with a query matching fewer
// than 1,000 files, against ripgrep listing the same tree
// (`rg --files --hidden --no-ignore`, the thirteen protected folders
// excluded) with the same lower-cased substring filter applied to its
// output, in the same run. Prints the ratio (search / rg). ripgrep comes
// from the Debian package of scripts/debian-packages.txt.
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "commands/command_table.h"
#include "core/process.h"
#include "core/runtime.h"
#include "timing.h"
#include "workspaces/files.h"

namespace {

namespace fs = std::filesystem;
using velk::Json;
using velk::bench::best_of;

constexpr int kFiles = 100'000;
constexpr const char* kQuery = "Report";
constexpr const char* kProtected[] = {".git",    ".npm",        "dist",        "venv",   ".velk",
                                      ".venv",   "build",       ".cache",      ".cargo", "target",
                                      ".rustup", "__pycache__", "node_modules"};

velk::CallResult call(velk::AppHandle& app, const std::string& name, Json args) {
  auto promise = std::make_shared<std::promise<velk::CallResult>>();
  auto future = promise->get_future();
  velk::Call c{name,
               std::move(args),
               [promise](velk::CallResult r) { promise->set_value(std::move(r)); },
               {}};
  if (!velk::dispatch(app, std::move(c))) std::exit(2);
  return future.get();
}

Json ok(velk::AppHandle& app, const std::string& name, Json args) {
  auto r = call(app, name, std::move(args));
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), r.error().c_str());
    std::exit(1);
  }
  return *r;
}

// A source tree as projects have it: 100 folders of 10 subfolders of 100
// files, of which one name in 125 matches; a tenth more files in protected
// folders (dependencies, build output, git objects) that neither side may
// report, matching names among them.
void populate(const fs::path& root) {
  int written = 0;
  for (int a = 0; a < 100; ++a)
    for (int b = 0; b < 10; ++b) {
      const fs::path dir = root / ("pkg" + std::to_string(a)) / ("mod" + std::to_string(b));
      fs::create_directories(dir);
      for (int c = 0; c < 100; ++c, ++written) {
        const bool hit = written % 125 == 0;
        std::ofstream(dir / ((hit ? "weekly_report_" : "source_") + std::to_string(c) + ".ts"));
      }
    }
  for (int p = 0; p < 13; ++p) {
    const fs::path dir = root / "pkg0" / kProtected[p] / "inner";
    fs::create_directories(dir);
    for (int c = 0; c < 770; ++c) std::ofstream(dir / ("report_" + std::to_string(c) + ".js"));
  }
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// ripgrep's listing filtered as the command filters: relative paths that
// hold the lower-cased query.
std::size_t ripgrep(const fs::path& root, bool one_thread = false) {
  velk::proc::Command cmd;
  cmd.program = "rg";
  cmd.args = {"--files", "--hidden", "--no-ignore"};
  if (one_thread) cmd.args.push_back("--threads=1");
  for (const char* name : kProtected) {
    cmd.args.push_back("--glob");
    cmd.args.push_back(std::string("!") + name + "/");
  }
  cmd.cwd = root;
  auto out = velk::proc::run_blocking(std::move(cmd));
  if (!out || !out->success()) {
    std::fprintf(stderr, "rg failed: %s\n",
                 out ? out->stderr_text.c_str() : out.error().message.c_str());
    std::exit(5);
  }
  const std::string query = lower(kQuery);
  std::size_t hits = 0;
  std::string_view text = out->stdout_text;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (lower(std::string(line)).find(query) != std::string::npos) ++hits;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return hits;
}

}  // namespace

int main() {
  std::string tmpl = (fs::temp_directory_path() / "velk-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path home = tmpl;
  ::setenv("HOME", (home / "home").c_str(), 1);
  ::setenv("VELK_HOME", (home / "velk-home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "home" / ".config").c_str(), 1);

  auto manager = velk::ConfigManager::create();
  if (!manager) return 1;
  auto index = velk::WorkspaceIndex::scan(manager->get());
  velk::AppHandle app;
  app.state = std::make_shared<velk::AppState>(std::move(*manager), std::move(index));

  const std::string id = ok(app, "workspace_create", {{"title", "Search"}}).get<std::string>();
  const fs::path root = home / "home" / ".velk" / "workspaces" / id;
  populate(root);
  const Json request = {{"request", {{"workspaceId", id}, {"query", kQuery}}}};

  // Both sides must agree before either is timed; the first runs warm the
  // page cache.
  const std::size_t found = ok(app, "workspace_search_artifacts", request).size();
  const std::size_t baseline = ripgrep(root);
  if (found != baseline || found == 0 || found >= velk::workspaces::kSearchResultsCap) {
    std::fprintf(stderr, "the sides disagree: search %zu, rg %zu\n", found, baseline);
    return 6;
  }

  // The sides take turns, so that a busy spell of the machine meets both.
  double rg = 1e300, rg1 = 1e300, search = 1e300;
  std::size_t sink = 0;
  for (int round = 0; round < 7; ++round) {
    rg = std::min(rg, best_of(1, [&] { sink += ripgrep(root); }));
    rg1 = std::min(rg1, best_of(1, [&] { sink += ripgrep(root, true); }));
    search = std::min(
        search, best_of(1, [&] { sink += ok(app, "workspace_search_artifacts", request).size(); }));
  }

  std::printf("files: %d (+%d in protected folders), matches: %zu\n", kFiles, 13 * 770, found);
  std::printf("rg --files + filter:          %8.2f ms\n", rg);
  std::printf("  the same with --threads=1:  %8.2f ms (the search walks on one thread)\n", rg1);
  std::printf("workspace_search_artifacts:   %8.2f ms\n", search);
  std::printf("ratio search/rg: %.2fx (against one rg thread: %.2fx)\n", search / rg, search / rg1);

  app.state.reset();
  std::error_code ec;
  fs::remove_all(home, ec);
  return sink == 0;
}
