// Temporary homes, skill trees, real git repositories and stub programs for
// the skill tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/paths.h"
#include "config/skill_source.h"
#include "core/files.h"
#include "core/process.h"
#include "support/temp_home.h"

namespace velk::testing {

namespace fs = std::filesystem;

inline void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string read_file(const fs::path& p) {
  auto t = files::read(p);
  return t ? *t : std::string();
}

// Runs git with a fixed identity, failing the test when git fails.
inline std::string git(const std::optional<fs::path>& dir, std::vector<std::string> args) {
  proc::Command c;
  c.program = "git";
  c.args = std::move(args);
  c.cwd = dir;
  c.env_set = {{"GIT_AUTHOR_NAME", "t"},     {"GIT_AUTHOR_EMAIL", "t@example.invalid"},
               {"GIT_COMMITTER_NAME", "t"},  {"GIT_COMMITTER_EMAIL", "t@example.invalid"},
               {"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_TERMINAL_PROMPT", "0"}};
  auto out = proc::run_blocking(std::move(c));
  EXPECT_TRUE(out && out->success()) << (out ? out->stderr_text : out.error().message);
  return out ? out->stdout_text : std::string();
}

// A bare repository at `bare` whose default branch "main" holds `files`.
inline void make_bare_repo(const fs::path& bare, const std::map<std::string, std::string>& files,
                           const fs::path& work) {
  fs::create_directories(work);
  git(work, {"init", "-q", "-b", "main"});
  for (const auto& [rel, text] : files) write_file(work / rel, text);
  git(work, {"add", "-A"});
  git(work, {"commit", "-q", "-m", "first"});
  git(std::nullopt, {"clone", "-q", "--bare", work.string(), bare.string()});
  git(work, {"remote", "add", "origin", bare.string()});
}

// Adds a commit to the work tree's main and pushes it (and tags) to origin.
inline void push_change(const fs::path& work, const std::string& rel, const std::string& text) {
  write_file(work / rel, text);
  git(work, {"add", "-A"});
  git(work, {"commit", "-q", "-m", "change " + rel});
  git(work, {"push", "-q", "--tags", "origin", "main"});
}

inline void write_script(const fs::path& p, const std::string& body) {
  write_file(p, "#!/bin/sh\n" + body);
  ::chmod(p.c_str(), 0755);
}

// Puts a directory first on PATH while it lives.
class ScopedPathPrefix {
 public:
  explicit ScopedPathPrefix(const fs::path& dir) {
    const char* old = std::getenv("PATH");
    if (old) saved_ = old;
    ::setenv("PATH", (dir.string() + ":" + saved_.value_or("/usr/bin:/bin")).c_str(), 1);
  }
  ~ScopedPathPrefix() {
    if (saved_)
      ::setenv("PATH", saved_->c_str(), 1);
    else
      ::unsetenv("PATH");
  }
  ScopedPathPrefix(const ScopedPathPrefix&) = delete;
  ScopedPathPrefix& operator=(const ScopedPathPrefix&) = delete;

 private:
  std::optional<std::string> saved_;
};

// A test with its own home: sources, repositories and stubs live below it.
class SkillTest : public ::testing::Test {
 protected:
  fs::path scratch() const { return home_.root() / "scratch"; }
  fs::path cache_root() const { return paths::velk_cache_skill_sources_root(); }
  const TempHome& home() const { return home_; }

  static SkillSourceConfig local_source(const fs::path& dir, std::string name = "Local") {
    return SkillSourceConfig::new_local(std::move(name), dir.string());
  }

 private:
  TempHome home_;
};

}  // namespace velk::testing
