/*
 * Answers questions about the host mostly by running short commands (`which`, `test -x`, `echo
 * $HOME`) to their end and reading exit status and output. get_host_command builds the command,
 * run_probe runs it and folds a failed start and a failed exit into one empty result. Lookups by
 * name ask `which` first and then try the per-user directories under get_home_dir. Only the host's
 * answer inside `home` is kept between calls; the rest is asked again each time.
 */
#include "core/host_probe.h"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/host_command.h"
#include "core/thread_check.h"
#include "core/utf8.h"

namespace velk::host {

namespace {

// Where user-level installers (pipx, bun, npm, cargo, go, deno) put their
// programs; a desktop session often starts without these on PATH.
constexpr std::array<std::string_view, 7> kUserBinDirs = {
    ".local/bin", ".bun/bin", ".npm-global/bin", ".npm/bin", ".cargo/bin", "go/bin", ".deno/bin",
};

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

// `which` exits unsuccessfully when it finds nothing, and run_probe turns that into nullopt, so a
// value here already means the program was found.
std::optional<proc::Output> run_which(const std::string& program) {
  auto cmd = get_host_command("which");
  cmd.args.push_back(program);
  return run_probe(std::move(cmd));
}

// The first per-user candidate that command_exists_at_path accepts.
std::optional<std::string> find_in_user_dirs(const std::string& program) {
  auto home = get_home_dir();
  if (!home) return std::nullopt;
  const std::string base = home->string();
  for (auto dir : kUserBinDirs) {
    std::string candidate = base + "/" + std::string(dir) + "/" + program;
    if (command_exists_at_path(candidate)) return candidate;
  }
  return std::nullopt;
}

// This process's own view: HOME when set and not empty, else the account
// database.
std::optional<std::filesystem::path> local_home() {
  const char* home = std::getenv("HOME");
  if (home && *home) return std::filesystem::path(home);
  // sysconf gives -1 when the system states no limit, hence the fallback size.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* result = nullptr;
  // A missing account entry is reported as 0 with a null result, so both are checked. pw_dir
  // points into buf, so the path must be built before buf goes out of scope.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir &&
      *result->pw_dir)
    return std::filesystem::path(result->pw_dir);
  return std::nullopt;
}

}  // namespace

std::optional<proc::Output> run_probe(proc::Command cmd, proc::RunOptions opts) {
  rt::require_may_block();
  auto out = proc::run_blocking(std::move(cmd), std::move(opts));
  if (!out || !out->success()) return std::nullopt;
  return std::move(*out);
}

proc::Command get_host_command(std::string program) { return build(std::move(program), {}); }

std::optional<std::filesystem::path> get_home_dir() {
  rt::require_may_block();
  if (in_flatpak()) {
    auto cmd = get_host_command("sh");
    cmd.args.insert(cmd.args.end(), {"-c", "echo $HOME"});
    proc::RunOptions opts;
    opts.timeout = std::chrono::seconds(10);
    if (auto out = run_probe(std::move(cmd), std::move(opts))) {
      // echo ends its answer with a newline, which would otherwise become part of the path. A
      // blank answer falls through to this process's own HOME.
      std::string text = trim(utf8::lossy(out->stdout_text));
      if (!text.empty()) return std::filesystem::path(text);
    }
  }
  const char* home = std::getenv("HOME");
  if (home && utf8::is_valid(home)) return std::filesystem::path(home);
  return std::nullopt;
}

std::optional<std::filesystem::path> home() {
  if (in_flatpak()) {
    // The host's answer does not change while we run, and asking means
    // starting a process on the host: asked once per process.
    static const std::optional<std::filesystem::path> host_answer = get_home_dir();
    // A failed first attempt is kept as well: later calls then go straight to local_home and do
    // not ask the host again. The emptiness check is needed because get_home_dir may pass on an
    // empty HOME.
    if (host_answer && !host_answer->empty()) return host_answer;
  }
  return local_home();
}

bool command_exists_at_path(const std::string& path) {
  rt::require_may_block();
  if (in_flatpak()) {
    auto cmd = get_host_command("test");
    cmd.args.insert(cmd.args.end(), {"-x", path});
    return run_probe(std::move(cmd)).has_value();
  }
  // With the error_code overload an unreadable or missing path yields false instead of an
  // exception.
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

bool command_exists(const std::string& program) {
  rt::require_may_block();
  if (run_which(program)) return true;
  return find_in_user_dirs(program).has_value();
}

std::optional<std::string> resolve_command_path(const std::string& program) {
  rt::require_may_block();
  if (program.find('/') != std::string::npos) return program;
  if (auto out = run_which(program)) {
    std::string text = utf8::lossy(out->stdout_text);
    std::string_view rest = text;
    // Takes the first line that is not blank: "\n/usr/bin/git\n" gives "/usr/bin/git". The break
    // on npos must come before remove_prefix, since npos + 1 wraps to 0 and the loop would never
    // advance.
    while (!rest.empty()) {
      auto end = rest.find('\n');
      std::string line = trim(rest.substr(0, end));
      if (!line.empty()) return line;
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  return find_in_user_dirs(program);
}

}  // namespace velk::host
