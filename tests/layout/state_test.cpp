// One door to the application's state, read off the sources: `AppState` is
// named (in code, a forward declaration or a comment) only in src/app/, which
// defines it, and src/commands/, whose bodies work on it. Every other folder
// takes the narrow interface made for it (assistant/services.h,
// workspaces/services.h) or the values it needs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "support/temp_home.h"

namespace velk {
namespace {

namespace fs = std::filesystem;

bool may_name_the_state(const std::string& path) {
  return path.starts_with("app/") || path.starts_with("commands/");
}

// "path:line" for every line under `src` outside the two folders that names
// the state's type as a whole word.
std::vector<std::string> state_mentions(const fs::path& src) {
  static const std::regex name(R"(\bAppState\b)");
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file()) continue;
    const auto ext = entry.path().extension();
    if (ext != ".h" && ext != ".cpp") continue;
    const std::string path = fs::relative(entry.path(), src).generic_string();
    if (may_name_the_state(path)) continue;
    std::ifstream in(entry.path());
    std::string line;
    for (int number = 1; std::getline(in, line); ++number)
      if (std::regex_search(line, name)) out.push_back(path + ":" + std::to_string(number));
  }
  return out;
}

TEST(State, NamedOnlyInTheAppAndTheCommands) {
  const fs::path src = fs::path(VELK_SOURCE_DIR) / "src";
  ASSERT_TRUE(fs::is_directory(src / "app")) << src;
  EXPECT_EQ(state_mentions(src), std::vector<std::string>{});
}

// The check itself, on a tree of its own: what it must catch and what it
// must let through.
TEST(State, TheCheckCatchesEveryFormOfTheName) {
  struct Case {
    const char* path;
    const char* text;
    const char* found;  // where the check points, or nothing
  };
  const Case cases[] = {
      {"workspaces/a.h", "struct AppState;\n", "workspaces/a.h:1"},  // a forward declaration
      {"agents/b.cpp", "int x;\nvoid f(velk::AppState& s);\n", "agents/b.cpp:2"},  // a parameter
      {"mcp/c.h", "// lives in AppState behind a mutex\n", "mcp/c.h:1"},           // a comment
      {"desktop/d.h", "std::shared_ptr<AppState> s;\n", "desktop/d.h:1"},  // a template argument
      {"app/e.h", "struct AppState {};\n", nullptr},                  // the folder that defines it
      {"commands/f.cpp", "void g(AppState&);\n", nullptr},            // the command bodies
      {"core/g.h", "struct AppStateful; int app_state;\n", nullptr},  // other words
      {"shell/h.txt", "AppState\n", nullptr},                         // not a source file
  };
  for (const auto& c : cases) {
    testing::TempDir dir("velk-state-check");
    const fs::path file = dir.path() / c.path;
    fs::create_directories(file.parent_path());
    std::ofstream(file) << c.text;
    const std::vector<std::string> expected =
        c.found ? std::vector<std::string>{c.found} : std::vector<std::string>{};
    EXPECT_EQ(state_mentions(dir.path()), expected) << c.path;
  }
}

}  // namespace
}  // namespace velk
