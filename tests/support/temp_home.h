// A temporary application home and user home for one test.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace velk::testing {

// A fresh directory under the system temp dir, removed with everything in it
// at the end.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "velk-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Creates a fresh directory under the system temp dir and removes it at the
// end. When `set_env` is true, VELK_HOME, HOME and XDG_CONFIG_HOME (where
// the temporary directory lives) point into it for the test's life (and are
// restored afterwards).
class TempHome {
 public:
  explicit TempHome(bool set_env = true);
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path velk_home() const { return root_ / "velk-home"; }
  std::filesystem::path user_home() const { return root_ / "home"; }
  std::filesystem::path config_home() const { return user_home() / ".config"; }

 private:
  std::filesystem::path root_;
  bool set_env_;
  std::optional<std::string> old_velk_home_, old_home_, old_config_home_;
};

struct CmdRun {
  int exit_code = -1;
  std::vector<Json> lines;  // every stdout line, parsed
  std::string stderr_text;

  // The answers ({"ok"} / {"err"} lines) in output order.
  std::vector<Json> answers() const;
  // The answer echoed with this id.
  Json answer(int id) const;
};

// Runs velk-cmd with `input` on standard input and the home's environment
// (VELK_HOME, HOME, XDG_CONFIG_HOME, VELK_LOG=warn plus `env`), waiting at most `timeout_s`;
// `args` are its command-line switches (--automation).
CmdRun run_velk_cmd(const TempHome& home, const std::string& input,
                    const std::map<std::string, std::string>& env = {}, int timeout_s = 120,
                    const std::vector<std::string>& args = {});

}  // namespace velk::testing
