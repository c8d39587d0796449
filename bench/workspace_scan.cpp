// Scanning 1,000 workspace directories into the index, against listing the
// same directories and reading their config.json files bare in the same
// run. Prints the ratio (scan / bare): what parsing, checking and indexing
// add to the file system work that any scan has to do.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "config/app_config.h"
#include "config/workspace_config.h"
#include "core/files.h"
#include "core/ids.h"
#include "timing.h"
#include "workspaces/index.h"

namespace {

using velk::bench::best_of;

constexpr int kWorkspaces = 1000;

// Workspaces as users have them: a manager and two members with skills, MCP
// selections and the default capabilities, and an enabled schedule.
void populate(const std::filesystem::path& dir) {
  for (int i = 0; i < kWorkspaces; ++i) {
    const std::string id = velk::new_uuid();
    auto config = velk::WorkspaceConfig::create(id, "Workspace " + std::to_string(i),
                                                1700000000000 + i, velk::new_uuid());
    config.schedule.enabled = true;
    config.schedule.kind = velk::schedule_kind::Cron{"0 9 * * 1-5", "Europe/Oslo"};
    for (int m = 0; m < 2; ++m) {
      auto member = velk::WorkspaceAgent::new_manager(velk::new_uuid(), 1700000000000);
      member.name = "Member " + std::to_string(m);
      member.selected_skills = {velk::skill_ref::Bundled{"pdf"},
                                velk::skill_ref::Personal{"notes"}};
      member.selected_mcp_servers = {{"files", false}, {"browser", true}};
      config.agents.push_back(std::move(member));
    }
    if (!velk::config::workspace_config::save(dir / id, config)) std::exit(1);
  }
}

}  // namespace

int main() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "velk-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const std::filesystem::path root = tmpl;
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("VELK_HOME", (root / "velk-home").c_str(), 1);
  const auto dir = root / "workspaces";
  populate(dir);

  velk::AppConfig app;
  app.workspace_dirs = {dir.string()};
  std::size_t sink = 0;
  // Warm the page cache so that both sides read from memory.
  sink += velk::WorkspaceIndex::scan(app).size();

  // The sides take turns, so that a busy spell of the machine meets both;
  // each keeps its best round.
  double bare = 1e300, scan = 1e300;
  for (int round = 0; round < 15; ++round) {
    bare = std::min(bare, best_of(1, [&] {
                      for (const auto& entry : std::filesystem::directory_iterator(dir))
                        if (auto text = velk::files::read(
                                velk::config::workspace_config::config_path(entry.path())))
                          sink += text->size();
                    }));
    scan = std::min(scan, best_of(1, [&] { sink += velk::WorkspaceIndex::scan(app).size(); }));
  }

  std::printf("workspaces: %d\n", kWorkspaces);
  std::printf("list + read bare:      %8.2f ms\n", bare);
  std::printf("WorkspaceIndex::scan:  %8.2f ms\n", scan);
  std::printf("ratio scan/bare: %.2fx\n", scan / bare);

  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return sink == 0;
}
