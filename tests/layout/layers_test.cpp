// The module rule of docs/ARCHITECTURE.md, read off the sources. Every part
// of src/ is a folder (its own files; a folder inside it is a part of its
// own) or one of the few headers that are vocabulary on their own, and the
// table below names, for each part, the parts it may include. The includes
// are resolved as the compiler does (beside the including file, then
// against src/), and the part graph they make has no cycle. src/ itself and
// src/assistant/ hold folders, not code.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace velk {
namespace {

namespace fs = std::filesystem;

using Table = std::map<std::string, std::set<std::string>>;

// Each part and what it may include, lower parts first. A part is never
// listed as reaching one of the same height or higher, so the table itself
// is checked for cycles too.
const Table& allowed() {
  static const Table table = {
      {"core", {}},
      {"db", {"core"}},
      {"config", {"core"}},
      {"net", {"core"}},
      {"keyring", {"core"}},
      {"terminals", {"core"}},
      // The vocabulary of the application that every layer may name: the
      // services the shell offers, the handle, the build's identity, the
      // services a run sees, the index of the workspaces, the command table.
      {"app/shell_services.h", {"core"}},
      {"app/app.h", {"core", "app/shell_services.h"}},
      {"app/app_info.h", {"core"}},
      {"app/run_services.h", {"core"}},
      {"workspaces/index.h", {"core", "config"}},
      {"commands/command_table.h", {"core", "app/app.h"}},
      // The assistant: records every assistant folder and mcp share, what
      // the assistant's calls wait in (the session gate, the requests and
      // questions waiting for the user), then the services interface, the
      // store, the providers and mcp, the tools, and the engine with what
      // runs on it.
      {"assistant/records", {"core", "config"}},
      {"assistant/waits", {"core", "config", "assistant/records"}},
      {"assistant", {"core", "assistant/records", "assistant/waits"}},
      {"assistant/sandbox", {"core", "config"}},
      {"assistant/store", {"core", "db", "config", "app/app.h", "assistant/records"}},
      {"assistant/providers", {"core", "config", "keyring", "net", "assistant/records"}},
      {"mcp", {"core", "config", "keyring", "net", "assistant/records"}},
      {"assistant/tools",
       {"core", "db", "config", "app/app.h", "assistant", "assistant/records", "assistant/waits", "assistant/sandbox",
        "assistant/store", "mcp"}},
      {"assistant/approvals",
       {"core", "config", "app/app.h", "app/run_services.h", "assistant", "assistant/waits", "assistant/tools"}},
      {"assistant/engine",
       {"core", "db", "config", "net", "app/app.h", "app/run_services.h", "assistant", "assistant/records",
        "assistant/waits", "assistant/store", "assistant/providers", "assistant/tools", "mcp"}},
      {"assistant/local_mcp",
       {"core", "app/app.h", "app/app_info.h", "assistant", "assistant/records", "assistant/store", "assistant/tools",
        "assistant/engine", "mcp"}},
      {"assistant/local_agent",
       {"core", "config", "net", "assistant", "assistant/records", "assistant/store", "assistant/providers",
        "assistant/tools", "assistant/engine", "assistant/local_mcp"}},
      // The subsystems beside the assistant, which see the application's
      // state only through the handle and interfaces of their own.
      {"workspaces", {"core", "db", "config", "workspaces/index.h", "assistant/records", "assistant/store"}},
      {"agents",
       {"core", "db", "config", "app/app.h", "workspaces", "workspaces/index.h", "assistant", "assistant/records",
        "assistant/store", "assistant/engine"}},
      {"updates", {"core", "config", "net", "app/app.h", "app/app_info.h"}},
      {"desktop", {"core", "config", "app/app.h"}},
      // The application's state holds every subsystem's.
      {"app/app_state.h",
       {"core", "config", "app/run_services.h", "assistant", "assistant/waits", "assistant/approvals",
        "assistant/engine", "mcp", "terminals", "updates", "agents", "workspaces", "workspaces/index.h"}},
      // The commands and the application's start-up, side by side.
      {"commands",
       {"core", "db", "config", "keyring", "terminals", "app/app.h", "app/app_info.h", "app/app_state.h",
        "commands/command_table.h", "workspaces/index.h", "assistant/records", "assistant/sandbox", "assistant/store",
        "assistant/providers", "assistant/tools", "assistant/approvals", "assistant/engine", "mcp", "workspaces",
        "agents", "updates", "desktop"}},
      {"app",
       {"core", "db", "config", "app/app.h", "app/app_info.h", "app/app_state.h", "workspaces/index.h",
        "assistant/store", "assistant/providers", "assistant/tools", "assistant/approvals", "assistant/engine",
        "assistant/local_agent", "mcp", "workspaces", "agents", "updates"}},
      // The window: what the shell and its plugins share, the plugins, and
      // the shell that starts them.
      {"shell/generator", {}},
      {"shell/standin", {}},
      {"shell/base", {"core", "app/app_info.h", "app/shell_services.h"}},
      {"shell/plugins", {"core", "config", "app/shell_services.h", "commands", "shell/base"}},
      {"shell",
       {"core", "config", "app", "app/app.h", "app/app_state.h", "app/shell_services.h", "commands/command_table.h",
        "mcp", "updates", "shell/base", "shell/plugins"}},
  };
  return table;
}

// The part a file (relative to src/) belongs to.
std::string part_of(const std::string& file) {
  if (allowed().contains(file)) return file;
  const auto slash = file.rfind('/');
  return slash == std::string::npos ? std::string() : file.substr(0, slash);
}

struct Include {
  std::string from;     // the including file, relative to src/
  std::string written;  // as the directive spells it
  std::optional<std::string> to;  // the file it names, relative to src/
};

bool is_source(const fs::path& p) {
  const auto ext = p.extension();
  return ext == ".h" || ext == ".cpp" || ext == ".hpp" || ext == ".cc" || ext == ".inc";
}

// Every project include of the sources under `root`: the quoted ones, and
// the bracketed ones that name a file of src/. A quoted include is looked
// for beside the including file, then in src/.
std::vector<Include> includes_under(const fs::path& root, const fs::path& src) {
  static const std::regex directive(R"re(^\s*#\s*include\s*([<"])([^">]+)[">])re");
  std::vector<Include> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() || !is_source(entry.path())) continue;
    const fs::path file = entry.path();
    std::ifstream in(file);
    std::string line;
    std::smatch m;
    while (std::getline(in, line)) {
      if (line.find("include") == std::string::npos || !std::regex_search(line, m, directive)) continue;
      const bool quoted = m[1].str() == "\"";
      const std::string written = m[2].str();
      std::optional<fs::path> found;
      if (quoted && fs::is_regular_file(file.parent_path() / written)) {
        found = fs::weakly_canonical(file.parent_path() / written);
      } else if (fs::is_regular_file(src / written)) {
        found = fs::weakly_canonical(src / written);
      } else if (!quoted) {
        continue;  // a system or library header
      }
      Include inc{fs::relative(file, src).generic_string(), written, std::nullopt};
      if (found) {
        const auto rel = fs::relative(*found, fs::weakly_canonical(src)).generic_string();
        if (!rel.starts_with("..")) inc.to = rel;
        else inc.to = "";  // outside src/
      }
      out.push_back(std::move(inc));
    }
  }
  return out;
}

const fs::path& src_dir() {
  static const fs::path src = fs::weakly_canonical(fs::path(VELK_SOURCE_DIR) / "src");
  return src;
}

const std::vector<Include>& src_includes() {
  static const std::vector<Include> includes = includes_under(src_dir(), src_dir());
  return includes;
}

// A cycle of `graph` as "a -> b -> a", or none.
std::optional<std::string> find_cycle(const Table& graph) {
  std::map<std::string, int> state;  // 1 on the path, 2 done
  std::vector<std::string> path;
  std::function<std::optional<std::string>(const std::string&)> visit =
      [&](const std::string& node) -> std::optional<std::string> {
    state[node] = 1;
    path.push_back(node);
    if (auto it = graph.find(node); it != graph.end()) {
      for (const auto& next : it->second) {
        if (next == node) continue;
        if (state[next] == 1) {
          std::string text;
          for (auto p = std::find(path.begin(), path.end(), next); p != path.end(); ++p) text += *p + " -> ";
          return text + next;
        }
        if (state[next] == 0)
          if (auto found = visit(next)) return found;
      }
    }
    path.pop_back();
    state[node] = 2;
    return std::nullopt;
  };
  for (const auto& [node, _] : graph)
    if (state[node] == 0)
      if (auto found = visit(node)) return found;
  return std::nullopt;
}

// The part graph the includes of src/ make.
Table include_graph(const std::vector<Include>& includes) {
  Table graph;
  for (const auto& inc : includes) {
    if (!inc.to || inc.to->empty()) continue;
    const auto a = part_of(inc.from), b = part_of(*inc.to);
    if (a != b) graph[a].insert(b);
  }
  return graph;
}

TEST(Layers, EveryIncludeResolvesInsideTheTree) {
  const auto& includes = src_includes();
  ASSERT_GT(includes.size(), 100u);
  std::vector<std::string> wrong;
  for (const auto& inc : includes) {
    if (!inc.to) wrong.push_back(inc.from + ": \"" + inc.written + "\" names no file");
    else if (inc.to->empty()) wrong.push_back(inc.from + ": \"" + inc.written + "\" is outside src/");
  }
  EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
}

TEST(Layers, IncludesStayInsideTheirAllowList) {
  const auto& includes = src_includes();
  std::vector<std::string> wrong;
  for (const auto& entry : fs::recursive_directory_iterator(src_dir())) {
    if (!entry.is_regular_file() || !is_source(entry.path())) continue;
    const auto part = part_of(fs::relative(entry.path(), src_dir()).generic_string());
    if (!part.empty() && !allowed().contains(part)) wrong.push_back(part + " has no row");
  }
  for (const auto& inc : includes) {
    if (!inc.to || inc.to->empty()) continue;
    const auto a = part_of(inc.from), b = part_of(*inc.to);
    if (a == b) continue;
    const auto row = allowed().find(a);
    if (row == allowed().end()) wrong.push_back(inc.from + " (its part \"" + a + "\" has no row)");
    else if (!allowed().contains(b)) wrong.push_back(inc.from + " -> " + *inc.to + " (\"" + b + "\" has no row)");
    else if (!row->second.contains(b)) wrong.push_back(inc.from + " -> " + *inc.to);
  }
  EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
}

TEST(Layers, NoCycles) {
  EXPECT_EQ(find_cycle(allowed()), std::nullopt) << "in the table";
  EXPECT_EQ(find_cycle(include_graph(src_includes())), std::nullopt) << "in the includes";
}

TEST(Layers, IncludesNeverClimbWithDotDot) {
  std::vector<std::string> wrong;
  for (const char* dir : {"src", "tests", "bench", "tools"}) {
    const fs::path root = fs::path(VELK_SOURCE_DIR) / dir;
    if (!fs::exists(root)) continue;
    for (const auto& inc : includes_under(root, src_dir()))
      if (inc.written.starts_with("../") || inc.written.find("/../") != std::string::npos)
        wrong.push_back(std::string(dir) + "/" + fs::relative(src_dir() / inc.from, root).generic_string() + ": " +
                        inc.written);
  }
  EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
}

TEST(Layers, TheSourceRootHoldsOnlyFolders) {
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(src_dir()))
    if (!entry.is_directory() && entry.path().filename() != "README.md")
      files.push_back(entry.path().filename().string());
  EXPECT_TRUE(files.empty()) << ::testing::PrintToString(files);
}

TEST(Layers, TheAssistantFolderHoldsOnlyFolders) {
  const fs::path assistant = src_dir() / "assistant";
  std::vector<std::string> code;
  for (const auto& entry : fs::directory_iterator(assistant))
    if (entry.path().extension() == ".cpp") code.push_back(entry.path().filename().string());
  EXPECT_TRUE(code.empty()) << ::testing::PrintToString(code);
}

}  // namespace
}  // namespace velk
