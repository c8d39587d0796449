// The module rule of docs/ARCHITECTURE.md, read off the sources: every
// project include points down the layers (or stays in its own row), the
// assistant folders and the agents never see the application state, and
// src/assistant/ holds folders, not code of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace velk {
namespace {

namespace fs = std::filesystem;

// Lower rows first. A path (relative to src/) takes the row of the longest
// prefix that names it; files directly in src/ are listed one by one.
const std::vector<std::pair<std::string, int>>& rows() {
  static const std::vector<std::pair<std::string, int>> table = {
      {"core/", 0},
      {"db/", 1},
      {"config/", 2},
      // The vocabulary every layer above the configuration may name.
      {"app/app.h", 2},
      {"app/app_info.h", 2},
      {"app/run_services.h", 2},
      {"app/shell_services.h", 2},
      {"workspaces/index.h", 2},
      {"keyring/", 3},
      {"desktop/", 3},
      {"mcp/", 3},
      {"assistant/providers/", 3},
      {"assistant/tools/", 3},
      {"assistant/sandbox/", 3},
      {"assistant/store/", 3},
      {"assistant/services.h", 3},
      {"assistant/engine/", 4},
      {"assistant/approvals/", 4},
      {"assistant/local_mcp/", 4},
      {"assistant/local_agent/", 4},
      {"terminals/", 5},
      {"updates/", 5},
      {"app/app_state.h", 5},
      {"agents/", 5},
      {"workspaces/", 5},
      {"commands/", 6},
      {"commands/command_table.", 7},
      {"app/", 7},
      {"shell/", 8},
  };
  return table;
}

int row_of(const std::string& path) {
  int row = -1;
  std::size_t best = 0;
  for (const auto& [prefix, r] : rows()) {
    if (path.starts_with(prefix) && prefix.size() > best) {
      best = prefix.size();
      row = r;
    }
  }
  return row;
}

struct Include {
  std::string from;
  std::string to;
};

std::vector<Include> project_includes(const fs::path& src) {
  static const std::regex include(R"re(^\s*#\s*include\s+"([^"]+)")re");
  std::vector<Include> out;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file()) continue;
    const auto ext = entry.path().extension();
    if (ext != ".h" && ext != ".cpp") continue;
    const std::string from = fs::relative(entry.path(), src).generic_string();
    std::ifstream in(entry.path());
    std::string line;
    std::smatch m;
    while (std::getline(in, line)) {
      if (std::regex_search(line, m, include) && fs::exists(src / m[1].str())) out.push_back({from, m[1].str()});
    }
  }
  return out;
}

TEST(Layers, IncludesPointDown) {
  const fs::path src = fs::path(VELK_SOURCE_DIR) / "src";
  const auto includes = project_includes(src);
  ASSERT_GT(includes.size(), 100u);
  std::vector<std::string> wrong;
  for (const auto& [from, to] : includes) {
    const int a = row_of(from), b = row_of(to);
    if (a < 0 || b < 0) {
      wrong.push_back(from + " -> " + to + " (no row)");
    } else if (b > a) {
      wrong.push_back(from + " -> " + to);
    } else if (to == "app/app_state.h" && (from.starts_with("assistant/") || from.starts_with("agents/"))) {
      wrong.push_back(from + " -> " + to + " (take assistant/services.h)");
    }
  }
  EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
}

TEST(Layers, TheAssistantFolderHoldsOnlyFolders) {
  const fs::path assistant = fs::path(VELK_SOURCE_DIR) / "src" / "assistant";
  std::vector<std::string> code;
  for (const auto& entry : fs::directory_iterator(assistant))
    if (entry.path().extension() == ".cpp") code.push_back(entry.path().filename().string());
  EXPECT_TRUE(code.empty()) << ::testing::PrintToString(code);
}

}  // namespace
}  // namespace velk
