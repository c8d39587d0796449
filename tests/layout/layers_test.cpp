// The module rule of docs/ARCHITECTURE.md, read off the sources. Every part
// of src/ is a folder (its own files; a folder inside it is a part of its
// own) or one of the few headers that are vocabulary on their own, and the
// table below names, for each part, the parts it may include. The includes
// are resolved as the compiler does (beside the including file, then
// against src/), and the part graph they make has no cycle. A forward
// declaration of a class is a use of the part that defines it, checked like
// an include, so that naming a type of a higher part cannot route around the
// table. src/ itself and src/assistant/ hold folders, not code.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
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
      {"workspaces/index.h", {"core", "db", "config"}},
      {"commands/command_table.h", {"core", "app/app.h"}},
      // The assistant: records every assistant folder and mcp share, what
      // the assistant's calls wait in (the session gate, the requests and
      // questions waiting for the user), then the services interface, the
      // store, the providers and mcp, the tools, and the engine with what
      // runs on it.
      {"assistant/records", {"core", "config"}},
      {"assistant/waits", {"core", "config", "assistant/records"}},
      {"assistant",
       {"core", "config", "app/app.h", "workspaces/index.h", "assistant/records", "assistant/waits",
        "mcp"}},
      {"assistant/sandbox", {"core", "config"}},
      {"assistant/store", {"core", "db", "config", "app/app.h", "assistant/records"}},
      {"assistant/providers", {"core", "config", "keyring", "net", "assistant/records"}},
      {"mcp", {"core", "config", "keyring", "net", "assistant/records"}},
      {"assistant/tools",
       {"core", "db", "config", "app/app.h", "assistant", "assistant/records", "assistant/waits",
        "assistant/sandbox", "assistant/store", "mcp"}},
      {"assistant/approvals",
       {"core", "config", "app/app.h", "app/run_services.h", "assistant", "assistant/waits",
        "assistant/tools"}},
      {"assistant/engine",
       {"core", "db", "config", "net", "app/app.h", "app/run_services.h", "assistant",
        "assistant/records", "assistant/waits", "assistant/store", "assistant/providers",
        "assistant/tools", "mcp"}},
      {"assistant/local_mcp",
       {"core", "db", "app/app.h", "app/app_info.h", "assistant", "assistant/records",
        "assistant/store", "assistant/tools", "assistant/engine", "mcp"}},
      {"assistant/local_agent",
       {"core", "config", "net", "assistant", "assistant/records", "assistant/store",
        "assistant/providers", "assistant/tools", "assistant/engine", "assistant/local_mcp"}},
      // The subsystems beside the assistant, which see the application's
      // state only through the handle and interfaces of their own.
      {"workspaces",
       {"core", "db", "config", "workspaces/index.h", "assistant/records", "assistant/store"}},
      {"agents",
       {"core", "db", "config", "app/app.h", "workspaces", "workspaces/index.h", "assistant",
        "assistant/records", "assistant/store", "assistant/engine"}},
      {"updates", {"core", "config", "net", "app/app.h", "app/app_info.h"}},
      {"desktop", {"core", "config", "app/app.h"}},
      // The application's state holds every subsystem's.
      {"app/app_state.h",
       {"core", "db", "config", "app/run_services.h", "assistant", "assistant/waits",
        "assistant/approvals", "assistant/engine", "mcp", "terminals", "updates", "agents",
        "workspaces", "workspaces/index.h"}},
      // The commands and the application's start-up, side by side.
      {"commands",
       {"core",
        "db",
        "config",
        "keyring",
        "terminals",
        "app/app.h",
        "app/app_info.h",
        "app/app_state.h",
        "commands/command_table.h",
        "workspaces/index.h",
        "assistant/records",
        "assistant/sandbox",
        "assistant/store",
        "assistant/providers",
        "assistant/tools",
        "assistant/approvals",
        "assistant/engine",
        "mcp",
        "workspaces",
        "agents",
        "updates",
        "desktop"}},
      {"app",
       {"core", "db", "config", "app/app.h", "app/app_info.h", "app/app_state.h",
        "workspaces/index.h", "assistant/store", "assistant/providers", "assistant/tools",
        "assistant/approvals", "assistant/engine", "assistant/local_agent", "mcp", "workspaces",
        "agents", "updates"}},
      // The window: what the shell and its plugins share, the plugins, and
      // the shell that starts them.
      {"shell/generator", {}},
      {"shell/standin", {}},
      {"shell/base", {"core", "app/app_info.h", "app/shell_services.h"}},
      {"shell/plugins", {"core", "config", "app/shell_services.h", "commands", "shell/base"}},
      {"shell",
       {"core", "config", "app", "app/app.h", "app/app_state.h", "app/shell_services.h",
        "commands/command_table.h", "mcp", "updates", "shell/base", "shell/plugins"}},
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
  std::string from;               // the including file, relative to src/
  std::string written;            // as the directive spells it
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
      if (line.find("include") == std::string::npos || !std::regex_search(line, m, directive))
        continue;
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
        if (!rel.starts_with(".."))
          inc.to = rel;
        else
          inc.to = "";  // outside src/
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

// ---- forward declarations -------------------------------------------------------

bool is_ident(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The word (or number) that ends just before `i`.
std::string_view word_before(const std::string& text, std::size_t i) {
  std::size_t from = i;
  while (from > 0 && is_ident(text[from - 1])) --from;
  return std::string_view(text).substr(from, i - from);
}

// The code of a source file: comments and preprocessor lines blanked, every
// string and character literal (raw ones too) one `""`. Line breaks stay.
std::string code_only(const std::string& text) {
  auto in_number = [&](std::size_t i) {
    const auto word = word_before(text, i);
    return !word.empty() && std::isdigit(static_cast<unsigned char>(word[0]));
  };
  std::string out;
  bool line_start = true;  // only blanks since the last line break
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (text.compare(i, 2, "//") == 0) {
      while (i < text.size() && text[i] != '\n') ++i;
    } else if (text.compare(i, 2, "/*") == 0) {
      const auto end = text.find("*/", i + 2);
      i = end == std::string::npos ? text.size() : end + 2;
      out += ' ';
    } else if (c == '#' && line_start) {
      while (i < text.size() && !(text[i] == '\n' && text[i - 1] != '\\')) ++i;
    } else if (c == 'R' && i + 1 < text.size() && text[i + 1] == '"' &&
               std::set<std::string_view>{"", "u8", "u", "U", "L"}.contains(word_before(text, i))) {
      const auto open = text.find('(', i + 2);
      const std::string close = ")" + text.substr(i + 2, open - i - 2) + "\"";
      const auto end = open == std::string::npos ? std::string::npos : text.find(close, open);
      i = end == std::string::npos ? text.size() : end + close.size();
      out += "\"\"";
      line_start = false;
    } else if (c == '"' || (c == '\'' && !in_number(i))) {
      // A ' inside a number separates digits (600'000); after a prefix
      // (U'x') it opens a literal.
      std::size_t j = i + 1;
      for (; j < text.size() && text[j] != c && text[j] != '\n'; ++j)
        if (text[j] == '\\') ++j;
      i = j + 1;
      out += "\"\"";
      line_start = false;
    } else {
      if (c == '\n')
        line_start = true;
      else if (c != ' ' && c != '\t')
        line_start = false;
      out += c;
      ++i;
    }
  }
  return out;
}

// Words, `::`, `""` and single marks.
std::vector<std::string> tokens_of(const std::string& code) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < code.size();) {
    if (std::isspace(static_cast<unsigned char>(code[i]))) {
      ++i;
    } else if (is_ident(code[i])) {
      std::size_t j = i;
      while (j < code.size() && is_ident(code[j])) ++j;
      out.push_back(code.substr(i, j - i));
      i = j;
    } else if (code.compare(i, 2, "::") == 0 || code.compare(i, 2, "\"\"") == 0) {
      out.push_back(code.substr(i, 2));
      i += 2;
    } else {
      out.push_back(std::string(1, code[i]));
      ++i;
    }
  }
  return out;
}

// A class or struct named at namespace scope, outside an unnamed namespace:
// its qualified name ("velk::assistant::engine::SessionGate") and whether
// this is its definition or only a declaration of it.
struct Named {
  std::string name;
  bool defined = false;
  bool operator==(const Named&) const = default;
};

// Every class the text names so; none when its braces do not balance (the
// reader misread it).
std::optional<std::vector<Named>> classes_named(const std::string& text) {
  const auto t = tokens_of(code_only(text));
  struct Scope {
    bool is_namespace = false;
    std::vector<std::string> names;  // empty: an unnamed namespace (or extern "C")
    bool unnamed = false;
  };
  std::vector<Scope> scopes;
  int parens = 0;
  std::vector<Named> out;
  auto word = [](const std::string& s) {
    return !s.empty() && is_ident(s[0]) && !std::isdigit(static_cast<unsigned char>(s[0]));
  };
  for (std::size_t i = 0; i < t.size(); ++i) {
    const std::string& x = t[i];
    if (x == "(") {
      ++parens;
    } else if (x == ")") {
      --parens;
    } else if (x == "{") {
      Scope scope;
      std::size_t j = i;
      std::vector<std::string> names;
      while (j > 0 && (word(t[j - 1]) || t[j - 1] == "::") && t[j - 1] != "namespace") {
        if (t[j - 1] != "::") names.insert(names.begin(), t[j - 1]);
        --j;
      }
      if (j > 0 && t[j - 1] == "namespace") {
        scope.is_namespace = true;
        scope.names = names;
        scope.unnamed = names.empty();
      } else if (i >= 2 && t[i - 1] == "\"\"" && t[i - 2] == "extern") {
        scope.is_namespace = true;  // extern "C" { ... }
      }
      scopes.push_back(std::move(scope));
    } else if (x == "}") {
      if (scopes.empty()) return std::nullopt;
      scopes.pop_back();
    } else if ((x == "class" || x == "struct") && parens == 0 && i + 2 < t.size() &&
               word(t[i + 1])) {
      if (i > 0 && (t[i - 1] == "enum" || t[i - 1] == "friend")) continue;
      bool at_namespace_scope = true;
      std::string name;
      for (const auto& scope : scopes) {
        at_namespace_scope = at_namespace_scope && scope.is_namespace && !scope.unnamed;
        for (const auto& n : scope.names) name += n + "::";
      }
      if (!at_namespace_scope) continue;
      name += t[i + 1];
      const std::string& next = t[i + 2];
      if (next == ";")
        out.push_back({name, false});
      else if (next == "{" || next == "final" || next == ":")
        out.push_back({name, true});
    }
  }
  if (!scopes.empty() || parens != 0) return std::nullopt;
  return out;
}

struct ForwardUse {
  std::string from;  // the declaring file, relative to src/
  std::string name;  // the class it declares
  std::string to;    // the part it belongs to
};

struct ForwardUses {
  std::vector<ForwardUse> uses;
  std::vector<std::string> unreadable;  // files whose braces the reader lost
};

// The parts whose classes a forward declaration names when src/ does not
// define them: the assistant's folders and mcp, by their namespaces.
std::optional<std::string> part_of_namespace(const std::string& name) {
  static const std::vector<std::pair<std::string, std::string>> spaces = {
      {"velk::assistant::engine::", "assistant/engine"},
      {"velk::assistant::approvals::", "assistant/approvals"},
      {"velk::assistant::tools::", "assistant/tools"},
      {"velk::assistant::local_agent::", "assistant/local_agent"},
      {"velk::assistant::local_mcp::", "assistant/local_mcp"},
      {"velk::assistant::store::", "assistant/store"},
      {"velk::assistant::providers::", "assistant/providers"},
      {"velk::assistant::waits::", "assistant/waits"},
      {"velk::mcp::", "mcp"},
  };
  for (const auto& [space, part] : spaces)
    if (name.starts_with(space)) return part;
  return std::nullopt;
}

// Every forward declaration of a class of another part in the sources under
// `root`: the part is the one of the file that defines the class, or, for a
// class defined nowhere under `root`, the one its namespace names.
ForwardUses forward_uses_under(const fs::path& root) {
  ForwardUses out;
  std::map<std::string, std::set<std::string>> defined_in;    // class -> files
  std::vector<std::pair<std::string, std::string>> declared;  // file, class
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() || !is_source(entry.path())) continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    const std::string file = fs::relative(entry.path(), root).generic_string();
    const auto named_here = classes_named(text.str());
    if (!named_here) {
      out.unreadable.push_back(file);
      continue;
    }
    for (const auto& named : *named_here) {
      if (named.defined)
        defined_in[named.name].insert(file);
      else
        declared.emplace_back(file, named.name);
    }
  }
  for (const auto& [file, name] : declared) {
    std::set<std::string> parts;
    if (auto found = defined_in.find(name); found != defined_in.end()) {
      for (const auto& def : found->second) parts.insert(part_of(def));
    } else if (auto part = part_of_namespace(name)) {
      parts.insert(*part);
    }
    for (const auto& part : parts)
      if (part != part_of(file)) out.uses.push_back({file, name, part});
  }
  return out;
}

const ForwardUses& src_forward_uses() {
  static const ForwardUses uses = forward_uses_under(src_dir());
  return uses;
}

// The forward declarations that name a class of a part their row does not
// reach, each with the reason it stays. Every one must still be in the
// sources.
const std::map<std::pair<std::string, std::string>, std::string>& known_forward_uses() {
  static const std::string handle =
      "the handle every layer is given holds the application's parts by pointer and only hands "
      "them on: the "
      "state to app/ and commands/, the interfaces to the layers that include them";
  static const std::map<std::pair<std::string, std::string>, std::string> known = {
      {{"app/app.h", "velk::AppState"}, handle},
      {{"app/app.h", "velk::ProcessLeases"},
       "the start-up's leases, kept alive by the last handle"},
      {{"app/app.h", "velk::assistant::AssistantServices"},
       handle +
           "; the interface names the handle in turn, so each of the two headers names the other"},
      {{"app/app.h", "velk::workspaces::WorkspaceServices"}, handle},
      {{"app/app.h", "velk::app_updates::AppUpdateRuntime"},
       "the updater reaches its runtime state through the handle (AppHandle::update_runtime), "
       "whose body is "
       "app/'s"},
  };
  return known;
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
          for (auto p = std::find(path.begin(), path.end(), next); p != path.end(); ++p)
            text += *p + " -> ";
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

// The part graph the includes and forward declarations of src/ make, but
// for the known forward declarations.
Table include_graph(const std::vector<Include>& includes, const std::vector<ForwardUse>& forward) {
  Table graph;
  for (const auto& inc : includes) {
    if (!inc.to || inc.to->empty()) continue;
    const auto a = part_of(inc.from), b = part_of(*inc.to);
    if (a != b) graph[a].insert(b);
  }
  for (const auto& use : forward)
    if (!known_forward_uses().contains({use.from, use.name}))
      graph[part_of(use.from)].insert(use.to);
  return graph;
}

TEST(Layers, EveryIncludeResolvesInsideTheTree) {
  const auto& includes = src_includes();
  ASSERT_GT(includes.size(), 100u);
  std::vector<std::string> wrong;
  for (const auto& inc : includes) {
    if (!inc.to)
      wrong.push_back(inc.from + ": \"" + inc.written + "\" names no file");
    else if (inc.to->empty())
      wrong.push_back(inc.from + ": \"" + inc.written + "\" is outside src/");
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
    if (row == allowed().end())
      wrong.push_back(inc.from + " (its part \"" + a + "\" has no row)");
    else if (!allowed().contains(b))
      wrong.push_back(inc.from + " -> " + *inc.to + " (\"" + b + "\" has no row)");
    else if (!row->second.contains(b))
      wrong.push_back(inc.from + " -> " + *inc.to);
  }
  EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
}

TEST(Layers, ForwardDeclarationsStayInsideTheirAllowList) {
  const auto& forward = src_forward_uses();
  EXPECT_TRUE(forward.unreadable.empty()) << ::testing::PrintToString(forward.unreadable);
  ASSERT_GT(forward.uses.size(), 10u);
  std::vector<std::string> wrong;
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& use : forward.uses) {
    const std::pair<std::string, std::string> key{use.from, use.name};
    seen.insert(key);
    if (known_forward_uses().contains(key)) continue;
    const auto row = allowed().find(part_of(use.from));
    if (row == allowed().end() || !row->second.contains(use.to))
      wrong.push_back(use.from + " declares " + use.name + " of " + use.to);
  }
  for (const auto& [key, reason] : known_forward_uses())
    if (!seen.contains(key))
      wrong.push_back(key.first + " no longer declares " + key.second + " (a stale entry)");
  EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
}

// The reader of forward declarations, on texts of its own: what it must
// find and what it must pass over.
TEST(Layers, TheDeclarationReaderTellsDeclarationsFromTheRest) {
  struct Case {
    const char* text;
    std::vector<Named> found;  // in order
    bool readable = true;
  };
  const std::vector<Case> cases = {
      {"namespace velk::a {\nclass Gate;\nstruct Pass {};\n}\n",
       {{"velk::a::Gate", false}, {"velk::a::Pass", true}}},
      // Nested namespaces, a template.
      {"namespace velk { namespace b { template <class E>\nclass Requests; } }",
       {{"velk::b::Requests", false}}},
      // Members, friends and enums are not classes of the namespace.
      {"namespace velk {\nstruct A final : B { struct Inner; friend class C; };\nenum class D : "
       "int;\n}",
       {{"velk::A", true}}},
      // An unnamed namespace, a function body.
      {"namespace velk {\nnamespace {\nstruct Local;\n}\nvoid f() { struct InBody; }\n}", {}},
      // Comments and literals, braces in them, a digit separator.
      {"namespace velk {\n// class Said;\n/* struct Written; */\nconst char* s = \"class Quoted; "
       "{\";\n"
       "auto r = R\"x(struct Raw; })x\";\nchar c = '{';\nchar32_t u = U'{';\nint n = 600'000;\n}",
       {}},
      // A directive, a parameter, a specialisation.
      {"#define OPEN {\nnamespace velk {\ntemplate <class T> void g(class H* h);\n"
       "struct velk::json::Enum<int> {};\n}",
       {}},
      {"extern \"C\" {\nstruct sqlite3;\n}\n", {{"sqlite3", false}}},
      {"namespace velk {\nclass Open {\n", {}, false},
  };
  for (const auto& c : cases) {
    const auto named = classes_named(c.text);
    EXPECT_EQ(named.has_value(), c.readable) << c.text;
    if (named) {
      EXPECT_EQ(*named, c.found) << c.text;
    }
  }
}

TEST(Layers, NoCycles) {
  EXPECT_EQ(find_cycle(allowed()), std::nullopt) << "in the table";
  EXPECT_EQ(find_cycle(include_graph(src_includes(), src_forward_uses().uses)), std::nullopt)
      << "in the includes and forward declarations";
}

TEST(Layers, IncludesNeverClimbWithDotDot) {
  std::vector<std::string> wrong;
  for (const char* dir : {"src", "tests", "bench", "tools"}) {
    const fs::path root = fs::path(VELK_SOURCE_DIR) / dir;
    if (!fs::exists(root)) continue;
    for (const auto& inc : includes_under(root, src_dir()))
      if (inc.written.starts_with("../") || inc.written.find("/../") != std::string::npos)
        wrong.push_back(std::string(dir) + "/" +
                        fs::relative(src_dir() / inc.from, root).generic_string() + ": " +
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
