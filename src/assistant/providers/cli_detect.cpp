#include "assistant/providers/cli_detect.h"

#include <array>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "config/text.h"
#include "core/host_command.h"

namespace velk::providers {

namespace {

// Where user-level installers (pipx, bun, npm, cargo, go, deno) put their
// programs; a desktop session often starts without these on PATH.
constexpr std::array<std::string_view, 7> kUserBinDirs = {
    ".local/bin", ".bun/bin", ".npm-global/bin", ".npm/bin", ".cargo/bin", "go/bin", ".deno/bin",
};

struct CliProgram {
  std::string_view program;
  std::string_view id;
};

constexpr std::array<CliProgram, 3> kSupportedClis = {{
    {"claude", "claude-code"},
    {"codex", "codex"},
    {"opencode", "opencode"},
}};

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

// Runs a probe to its end; nothing when it could not be started or failed.
std::optional<proc::Output> run_probe(proc::Command cmd, proc::RunOptions opts = {}) {
  auto out = proc::run_blocking(std::move(cmd), std::move(opts));
  if (!out || !out->success()) return std::nullopt;
  return std::move(*out);
}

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

}  // namespace

std::optional<std::filesystem::path> get_home_dir() {
  if (host::in_flatpak()) {
    auto cmd = get_host_command("sh");
    cmd.args.insert(cmd.args.end(), {"-c", "echo $HOME"});
    proc::RunOptions opts;
    opts.timeout = std::chrono::seconds(10);
    if (auto out = run_probe(std::move(cmd), std::move(opts))) {
      std::string text = trim(config::lossy_utf8(out->stdout_text));
      if (!text.empty()) return std::filesystem::path(text);
    }
  }
  const char* home = std::getenv("HOME");
  if (home && config::is_utf8(home)) return std::filesystem::path(home);
  return std::nullopt;
}

proc::Command get_host_command(std::string program) { return host::build(std::move(program), {}); }

proc::Command build_host_cli_command(std::string program,
                                     std::vector<std::pair<std::string, std::string>> env,
                                     std::optional<std::filesystem::path> cwd) {
  host::SpawnOptions options;
  options.placement = host::Placement::AfterHost;
  options.env = std::move(env);
  options.cwd = std::move(cwd);
  return host::build(std::move(program), {}, std::move(options));
}

bool command_exists_at_path(const std::string& path) {
  if (host::in_flatpak()) {
    auto cmd = get_host_command("test");
    cmd.args.insert(cmd.args.end(), {"-x", path});
    return run_probe(std::move(cmd)).has_value();
  }
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

bool command_exists(const std::string& program) {
  if (run_which(program)) return true;
  return find_in_user_dirs(program).has_value();
}

std::optional<std::string> resolve_command_path(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  if (auto out = run_which(program)) {
    std::string text = config::lossy_utf8(out->stdout_text);
    std::string_view rest = text;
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

std::vector<std::string> detect_supported_cli_providers() {
  std::vector<std::string> found;
  for (const auto& cli : kSupportedClis)
    if (command_exists(std::string(cli.program))) found.emplace_back(cli.id);
  return found;
}

}  // namespace velk::providers
