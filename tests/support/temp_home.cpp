/*
 * Makes throwaway directories for tests, points the process environment into one, and runs
 * velk-cmd against it. TempHome saves the variables it changes and puts them back before it
 * deletes its tree. run_velk_cmd passes all input at once, waits for the program and parses its
 * output line by line into a CmdRun, which can then be searched for answers. The environment
 * belongs to the whole process, so homes that set it must be destroyed in reverse order of
 * creation.
 */
#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>

#include "core/process.h"

namespace velk::testing {

namespace {
// Keeps "unset" apart from "set but empty", so that restore() can remove a variable that was not
// there before.
std::optional<std::string> getenv_opt(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}
void restore(const char* name, const std::optional<std::string>& v) {
  if (v)
    ::setenv(name, v->c_str(), 1);
  else
    ::unsetenv(name);
}
}  // namespace

TempDir::TempDir(const std::string& prefix) {
  // mkdtemp overwrites the six X characters in place, so it needs a writable string, which then
  // holds the real name.
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error_code a failed removal is ignored; an exception leaving a destructor would end
  // the program.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

TempHome::TempHome(bool set_env) : set_env_(set_env) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "velk-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  // Only the user home is created; velk_home() and config_home() name paths that do not exist yet.
  std::filesystem::create_directories(user_home());
  if (set_env_) {
    old_velk_home_ = getenv_opt("VELK_HOME");
    old_home_ = getenv_opt("HOME");
    old_config_home_ = getenv_opt("XDG_CONFIG_HOME");
    ::setenv("VELK_HOME", velk_home().c_str(), 1);
    ::setenv("HOME", user_home().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config_home().c_str(), 1);
  }
}

TempHome::~TempHome() {
  if (set_env_) {
    restore("VELK_HOME", old_velk_home_);
    restore("HOME", old_home_);
    restore("XDG_CONFIG_HOME", old_config_home_);
  }
  std::error_code ec;
  // A test may have taken rights away from the root, which would block the removal. This restores
  // them on the root itself, not on directories below it.
  std::filesystem::permissions(root_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(root_, ec);
}

std::vector<Json> CmdRun::answers() const {
  std::vector<Json> out;
  for (const auto& l : lines)
    if (l.is_object() && (l.contains("ok") || l.contains("err"))) out.push_back(l);
  return out;
}

Json CmdRun::answer(int id) const {
  // The first line with this id wins; without one the result is JSON null.
  for (const auto& l : lines)
    if (l.is_object() && l.contains("id") && l["id"] == id) return l;
  return nullptr;
}

CmdRun run_velk_cmd(const TempHome& home, const std::string& input,
                    const std::map<std::string, std::string>& env, int timeout_s,
                    const std::vector<std::string>& args) {
  proc::Command cmd;
  cmd.program = VELK_CMD_PATH;
  cmd.args = args;
  cmd.env_set = {{"VELK_HOME", home.velk_home().string()},
                 {"HOME", home.user_home().string()},
                 {"XDG_CONFIG_HOME", home.config_home().string()},
                 {"VELK_LOG", "warn"},
                 // git may reach local and loopback repositories only.
                 {"GIT_ALLOW_PROTOCOL", "file:git"}};
  // Applied last, so an entry in `env` replaces a default: VELK_LOG set to "debug" wins over
  // "warn".
  for (const auto& [k, v] : env) cmd.env_set[k] = v;
  cmd.stdin_data = input;
  proc::RunOptions opts;
  opts.timeout = std::chrono::seconds(timeout_s);
  auto out = proc::run_blocking(std::move(cmd), opts);
  CmdRun run;
  if (!out) {
    ADD_FAILURE() << "velk-cmd did not run: " << out.error().message;
    return run;
  }
  run.exit_code = out->exit_code;
  run.stderr_text = out->stderr_text;
  std::istringstream lines(out->stdout_text);
  std::string line;
  while (std::getline(lines, line)) {
    auto v = json::parse(line);
    if (!v) {
      ADD_FAILURE() << "velk-cmd printed a line that is not JSON: " << line;
      continue;
    }
    run.lines.push_back(std::move(*v));
  }
  return run;
}

}  // namespace velk::testing
