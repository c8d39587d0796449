// Idioms read off the sources in src/: errors passed on through core/try.h's
// forms, and a thread check at the entry of every function that runs on a
// thread of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace velk {
namespace {

namespace fs = std::filesystem;

struct Source {
  std::string path;  // relative to src/
  std::string text;
};

std::vector<Source> sources() {
  const fs::path src = fs::path(VELK_SOURCE_DIR) / "src";
  std::vector<Source> out;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file()) continue;
    const auto ext = entry.path().extension();
    if (ext != ".h" && ext != ".cpp") continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    out.push_back({fs::relative(entry.path(), src).generic_string(), text.str()});
  }
  std::sort(out.begin(), out.end(),
            [](const Source& a, const Source& b) { return a.path < b.path; });
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string trimmed(const std::string& s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

std::string where(const Source& file, std::size_t line) {
  return file.path + ":" + std::to_string(line + 1);
}

// ---------------------------------------------------------------------------
// Errors passed on by hand.
//
// A statement that declares `x`, followed at once by
//   if (!x) return std::unexpected(<x's error>);     (or co_return, or the
//                                                      return on the next line)
// where <x's error> is `x.error()` or a move of it, its `text()`, one call
// of a single function on it, or a `fmt::format("...: {}", ..., <it>)`: that
// is what VELK_TRY, VELK_TRY_MAP and VELK_TRY_FMT say in one line. A check
// with anything between the declaration and the `if`, or a branch that does
// more than pass the error on, is not one.

// The statement that ends on line `last`, joined: its lines back to one
// after the line that ends the statement before it.
std::string statement_ending_at(const std::vector<std::string>& lines, std::size_t last) {
  std::size_t first = last;
  while (first > 0) {
    const std::string above = trimmed(lines[first - 1]);
    if (above.empty() || above.starts_with("//") || above.starts_with("#") ||
        above.ends_with(";") || above.ends_with("{") || above.ends_with("}"))
      break;
    --first;
  }
  std::string joined;
  for (std::size_t i = first; i <= last; ++i) joined += trimmed(lines[i]) + " ";
  return joined;
}

bool declares(const std::string& statement, const std::string& name) {
  const std::regex declaration("^(const\\s+)?[\\w:]+(<.*>)?\\s*[&*]?\\s*" + name + "\\s*=[^=]");
  return std::regex_search(statement, declaration);
}

// The error itself, or its sentence as well: one function of one argument
// maps the first (VELK_TRY_MAP), error_text gives the sentence (VELK_TRY_MAP)
// and a context takes either (VELK_TRY_FMT).
bool passes_error_on(const std::string& unexpected, const std::string& name) {
  const std::string error = name + "\\.error\\(\\)|std::move\\(" + name +
                            "\\.error\\(\\)\\)|std::move\\(" + name + "\\)\\.error\\(\\)";
  const std::string or_text = "(" + error + "|" + name + "\\.error\\(\\)\\.text\\(\\))";
  const std::regex passed("^(" + or_text + "|[\\w:]+\\((" + error +
                          ")\\)|fmt::format\\(\".*: \\{\\}\".*, " + or_text + "\\))$");
  return std::regex_match(unexpected, passed);
}

std::vector<std::string> hand_written_propagations(const std::vector<Source>& files) {
  static const std::regex one_line(
      R"(^\s*if \(!(\w+)\)\s*(co_)?return std::unexpected\((.*)\);\s*$)");
  static const std::regex check_alone(R"(^\s*if \(!(\w+)\)\s*\{?\s*$)");
  static const std::regex return_alone(R"(^\s*(co_)?return std::unexpected\((.*)\);\s*$)");
  std::vector<std::string> found;
  for (const auto& file : files) {
    if (file.path == "core/try.h") continue;
    const auto lines = lines_of(file.text);
    for (std::size_t i = 1; i < lines.size(); ++i) {
      std::smatch m, r;
      std::string name, unexpected;
      if (std::regex_match(lines[i], m, one_line)) {
        name = m[1];
        unexpected = m[3];
      } else if (i + 1 < lines.size() && std::regex_match(lines[i], m, check_alone) &&
                 std::regex_match(lines[i + 1], r, return_alone)) {
        // With braces, the block must hold the return alone.
        if (trimmed(lines[i]).ends_with("{") &&
            (i + 2 >= lines.size() || trimmed(lines[i + 2]) != "}"))
          continue;
        name = m[1];
        unexpected = r[2];
      } else {
        continue;
      }
      if (!trimmed(lines[i - 1]).ends_with(";")) continue;
      if (!declares(statement_ending_at(lines, i - 1), name)) continue;
      if (passes_error_on(trimmed(unexpected), name))
        found.push_back(where(file, i) + ": " + trimmed(lines[i]));
    }
  }
  return found;
}

TEST(Idioms, ErrorsArePassedOnThroughTheTryForms) {
  const auto found = hand_written_propagations(sources());
  EXPECT_TRUE(found.empty())
      << "Write these with VELK_TRY, VELK_TRY_MAP or VELK_TRY_FMT (core/try.h):\n"
      << ::testing::PrintToString(found);
}

TEST(Idioms, TheErrorRuleTellsAPassOnFromMore) {
  struct Case {
    const char* code;
    bool flagged;
  };
  const std::vector<Case> cases = {
      {"  auto r = f();\n  if (!r) return std::unexpected(r.error());\n", true},
      {"  auto r = co_await f(a,\n                       b);\n  if (!r) co_return "
       "std::unexpected(std::move(r.error()));\n",
       true},
      {"  Started r = f();\n  if (!r) return std::unexpected(r.error().text());\n", true},
      {"  auto r = f();\n  if (!r) return "
       "std::unexpected(Error::persistence(std::move(r.error())));\n",
       true},
      {"  auto r = f();\n  if (!r)\n    return std::unexpected(fmt::format(\"Failed to open {}: "
       "{}\", name, r.error()));\n",
       true},
      {"  auto r = f();\n  if (!r) {\n    return std::unexpected(std::move(r).error());\n  }\n",
       true},
      // Something between, more than the error, or a different sentence.
      {"  auto r = f();\n  release();\n  if (!r) return std::unexpected(r.error());\n", false},
      {"  auto r = f();\n  if (!r) {\n    log(r.error());\n    return "
       "std::unexpected(r.error());\n  }\n",
       false},
      {"  auto r = f();\n  if (!r) return std::unexpected(kind(r.error(), 2));\n", false},
      {"  auto r = f();\n  if (!r) return std::unexpected(internal(r.error().text()));\n", false},
      {"  auto r = f();\n  if (!r) return std::unexpected(fmt::format(\"{} failed\", "
       "r.error()));\n",
       false},
      {"  auto r = f();\n  if (!r) return std::unexpected(std::string(\"gone\"));\n", false},
      {"  r = f();\n  if (!r) return std::unexpected(r.error());\n", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(hand_written_propagations({{"x.cpp", c.code}}).size(), c.flagged ? 1u : 0u) << c.code;
}

// ---------------------------------------------------------------------------
// Thread checks.
//
// Every function that runs on a thread of its own starts with
// rt::require_own_thread() (core/thread_check.h). Read off the source: at
// every thread start in src/ (a std::thread or std::jthread made, an
// emplace_back into a vector of them, std::async with std::launch::async,
// pthread_create), the body passed is a lambda whose first statement is the
// check, or whose first statement calls a function of the same file whose
// first statement is the check. A start whose body is not a lambda (a
// helper's parameter, passed on) makes the function around it a thread
// starter: its calls in the same file are thread starts in turn.

constexpr std::string_view kThreadCheck = "require_own_thread();";

// The index one past the bracket that closes the one at `open`.
std::size_t closing(const std::string& text, std::size_t open) {
  const char o = text[open];
  const char c = o == '(' ? ')' : o == '[' ? ']' : '}';
  int depth = 0;
  for (std::size_t i = open; i < text.size(); ++i) {
    if (text[i] == '"' || text[i] == '\'') {
      const char q = text[i];
      for (++i; i < text.size() && text[i] != q; ++i)
        if (text[i] == '\\') ++i;
      continue;
    }
    if (text[i] == o) ++depth;
    if (text[i] == c && --depth == 0) return i + 1;
  }
  return std::string::npos;
}

std::size_t skip_blank(const std::string& text, std::size_t i) {
  for (;;) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (text.compare(i, 2, "//") != 0) return i;
    i = text.find('\n', i);
    if (i == std::string::npos) return text.size();
  }
}

// The first statement of the body that opens at `brace`.
std::string first_statement(const std::string& text, std::size_t brace) {
  const std::size_t from = skip_blank(text, brace + 1);
  return text.substr(from, text.find_first_of(";{", from) - from + 1);
}

bool starts_with_check(const std::string& statement) {
  return statement == kThreadCheck || statement == "rt::" + std::string(kThreadCheck);
}

// The body's brace of the function `name` defined in `text`, if it is.
std::vector<std::size_t> definitions(const std::string& text, const std::string& name) {
  std::vector<std::size_t> out;
  const std::regex def("[\\w>&*:]\\s+(\\w+::)*" + name + "\\(");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), def); it != std::sregex_iterator();
       ++it) {
    const std::size_t open = static_cast<std::size_t>(it->position() + it->length() - 1);
    std::size_t i = closing(text, open);
    if (i == std::string::npos) continue;
    i = skip_blank(text, i);
    for (const char* word : {"const", "noexcept", "override"})
      if (text.compare(i, std::char_traits<char>::length(word), word) == 0)
        i = skip_blank(text, i + std::char_traits<char>::length(word));
    if (i < text.size() && text[i] == '{') out.push_back(i);
  }
  return out;
}

// Whether the lambda at `at` ('[') starts with the check, or calls first a
// function of `text` that does.
bool checked_lambda(const std::string& text, std::size_t at) {
  std::size_t i = closing(text, at);
  if (i == std::string::npos) return false;
  i = skip_blank(text, i);
  if (i < text.size() && text[i] == '(') i = skip_blank(text, closing(text, i));
  const std::size_t brace = text.find('{', i);  // past `mutable` and `-> type`
  if (brace == std::string::npos) return false;
  const std::string first = first_statement(text, brace);
  if (starts_with_check(first)) return true;
  static const std::regex call(R"(^(?:[\w:]+(?:->|\.))*(\w+)\(.*\);$)");
  std::smatch m;
  if (!std::regex_match(first, m, call)) return false;
  for (std::size_t def : definitions(text, m[1]))
    if (starts_with_check(first_statement(text, def))) return true;
  return false;
}

// The name of the function whose body holds `at`: the last top-level or
// member definition line above it.
std::string enclosing_function(const std::string& text, std::size_t at) {
  static const std::regex head(R"((\w+)\([^;]*$)");
  std::size_t line_end = text.rfind('\n', at);
  while (line_end != std::string::npos && line_end > 0) {
    const std::size_t line_start = text.rfind('\n', line_end - 1);
    const std::string line =
        text.substr(line_start == std::string::npos ? 0 : line_start + 1,
                    line_end - (line_start == std::string::npos ? 0 : line_start + 1));
    std::smatch m;
    if (!line.empty() && !std::isspace(static_cast<unsigned char>(line[0])) &&
        std::regex_search(line, m, head))
      return m[1];
    if (line_start == std::string::npos) break;
    line_end = line_start;
  }
  return "";
}

std::vector<std::string> unchecked_thread_bodies(const std::vector<Source>& files) {
  std::vector<std::string> thread_vectors;
  static const std::regex vector_decl(R"(std::vector<std::j?thread>\s+(\w+))");
  for (const auto& file : files)
    for (auto it = std::sregex_iterator(file.text.begin(), file.text.end(), vector_decl);
         it != std::sregex_iterator(); ++it)
      thread_vectors.push_back((*it)[1]);
  std::string names = "\\b(?:";
  for (std::size_t i = 0; i < thread_vectors.size(); ++i)
    names += (i ? "|" : "") + thread_vectors[i];
  names += ")\\.emplace_back\\(";
  const std::regex starts(
      "std::j?thread\\s*[({]|std::j?thread\\s+\\w+\\s*[({]|std::async\\(\\s*std::launch::async\\s*,"
      "|"
      "pthread_create\\(" +
      (thread_vectors.empty() ? std::string() : "|" + names));

  std::vector<std::string> found;
  for (const auto& file : files) {
    const std::string& text = file.text;
    std::vector<std::size_t> bodies;  // where each start's argument begins
    std::vector<std::string> starters;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), starts);
         it != std::sregex_iterator(); ++it) {
      const std::size_t end = static_cast<std::size_t>(it->position() + it->length());
      const std::string matched = it->str();
      std::size_t arg = skip_blank(text, end);
      if (matched.starts_with("pthread_create")) arg = text.find('[', end);
      if (arg < text.size() && (text[arg] == ')' || text[arg] == '}')) continue;  // an empty thread
      if (arg < text.size() && text[arg] == '[') {
        bodies.push_back(arg);
      } else if (auto name = enclosing_function(text, it->position()); !name.empty()) {
        starters.push_back(name);
      } else {
        const auto line =
            static_cast<std::size_t>(std::count(text.begin(), text.begin() + it->position(), '\n'));
        found.push_back(where(file, line) + ": a thread start the check cannot read");
      }
    }
    for (const auto& starter : starters) {
      const std::regex call("\\b" + starter + "\\(\\s*\\[");
      for (auto it = std::sregex_iterator(text.begin(), text.end(), call);
           it != std::sregex_iterator(); ++it)
        bodies.push_back(static_cast<std::size_t>(it->position() + it->length() - 1));
    }
    for (std::size_t at : bodies) {
      if (checked_lambda(text, at)) continue;
      const auto line = static_cast<std::size_t>(
          std::count(text.begin(), text.begin() + static_cast<long>(at), '\n'));
      found.push_back(where(file, line));
    }
  }
  return found;
}

TEST(Idioms, ThreadBodiesStartWithAThreadCheck) {
  const auto files = sources();
  const auto found = unchecked_thread_bodies(files);
  EXPECT_TRUE(found.empty()) << "Start these thread bodies with rt::require_own_thread():\n"
                             << ::testing::PrintToString(found);
}

TEST(Idioms, TheThreadRuleReadsEveryKindOfStart) {
  struct Case {
    const char* code;
    bool flagged;
  };
  const std::vector<Case> cases = {
      {"void f() { std::thread([] { rt::require_own_thread(); work(); }).detach(); }", false},
      {"void f() { std::thread([] { work(); }).detach(); }", true},
      {"void f() { std::thread t{[this] {\n    // a comment first\n    rt::require_own_thread();\n "
       " }}; }",
       false},
      {"void loop(int a) {\n  rt::require_own_thread();\n}\nvoid f() { std::jthread([a]() mutable "
       "{ loop(a); }); }",
       false},
      {"void loop(int a) {\n  work();\n}\nvoid f() { std::jthread([a]() mutable { loop(a); }); }",
       true},
      {"std::vector<std::thread> threads_;\nvoid f() { threads_.emplace_back([this] { io.run(); "
       "}); }",
       true},
      {"void f() { auto r = std::async(std::launch::async, [] { return 1; }); }", true},
      {"void f() { pthread_create(&t, &attr, [](void* d) -> void* {\n  rt::require_own_thread();\n "
       " return d; }, &j); }",
       false},
      {"template <class F>\nbool detached(F&& f) {\n  "
       "std::thread(std::forward<F>(f)).detach();\n}\n"
       "void g() { detached([s] { write(s); }); }",
       true},
      {"template <class F>\nbool detached(F&& f) {\n  "
       "std::thread(std::forward<F>(f)).detach();\n}\n"
       "void g() { detached([s] { rt::require_own_thread(); }); }",
       false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(unchecked_thread_bodies({{"x.cpp", c.code}}).size(), c.flagged ? 1u : 0u) << c.code;
}

}  // namespace
}  // namespace velk
