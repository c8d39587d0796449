#include "assistant/providers/cli_detect.h"

#include <array>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "config/text.h"
#include "core/host_command.h"

namespace velk::assistant::providers {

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

std::string provider_display_name(const AiProvider& provider) {
  return std::visit(
      [](const auto& p) -> std::string {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, ai_provider::Opencode>) return "OpenCode";
        else if constexpr (std::is_same_v<P, ai_provider::Claude>) return "Claude Code";
        else if constexpr (std::is_same_v<P, ai_provider::Gemini>) return "Gemini CLI";
        else if constexpr (std::is_same_v<P, ai_provider::Codex>) return "OpenAI Codex";
        else return p.command;
      },
      provider);
}

std::string provider_command(const AiProvider& provider) {
  return std::visit(
      [](const auto& p) -> std::string {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, ai_provider::Opencode>) return "opencode";
        else if constexpr (std::is_same_v<P, ai_provider::Claude>) return "claude";
        else if constexpr (std::is_same_v<P, ai_provider::Gemini>) return "gemini";
        else if constexpr (std::is_same_v<P, ai_provider::Codex>) return "codex";
        else return p.command;
      },
      provider);
}

AvailableProvider AvailableProvider::unavailable(AiProvider provider, std::string error) {
  AvailableProvider out;
  out.name = provider_display_name(provider);
  out.command = provider_command(provider);
  out.provider = std::move(provider);
  out.error = std::move(error);
  return out;
}

AvailableProvider check_provider(const AiProvider& provider) {
  const std::string command = provider_command(provider);
  if (!command_exists(command)) {
    return AvailableProvider::unavailable(
        provider, fmt::format("Command '{}' not found. Please install {}.", command,
                              provider_display_name(provider)));
  }
  AvailableProvider out;
  out.provider = provider;
  out.name = provider_display_name(provider);
  out.command = command;
  out.available = true;
  return out;
}

std::expected<AvailableProvider, std::string> validate_provider(const AiProvider& provider) {
  AvailableProvider checked = check_provider(provider);
  if (checked.available) return checked;
  return std::unexpected(checked.error.value_or("Provider not available"));
}

std::vector<AvailableProvider> get_available_providers() {
  const std::array<AiProvider, 4> providers = {ai_provider::Opencode{}, ai_provider::Claude{},
                                               ai_provider::Gemini{}, ai_provider::Codex{}};
  // A check that throws, or whose thread cannot be started, still fills its
  // place, so the list keeps its length and order.
  std::array<std::optional<AvailableProvider>, 4> results;
  std::vector<std::thread> threads;
  threads.reserve(providers.size());
  for (std::size_t i = 0; i < providers.size(); ++i) {
    try {
      threads.emplace_back([&results, &providers, i] {
        try {
          results[i] = check_provider(providers[i]);
        } catch (...) {
        }
      });
    } catch (const std::system_error&) {
      threads.emplace_back();
    }
  }
  std::vector<AvailableProvider> out;
  out.reserve(providers.size());
  for (std::size_t i = 0; i < providers.size(); ++i) {
    if (threads[i].joinable()) threads[i].join();
    out.push_back(results[i] ? std::move(*results[i])
                             : AvailableProvider::unavailable(ai_provider::Claude{},
                                                              "Failed to check provider"));
  }
  return out;
}

std::vector<LegacyModelInfo> get_models_for_provider(std::string_view provider_type) {
  constexpr std::string_view kEveryday = "Fast and capable, recommended for most tasks";
  constexpr std::string_view kStrongest = "Most powerful, best for complex reasoning";
  auto m = [](std::string_view id, std::string_view name, std::string_view description,
              bool recommended) {
    return LegacyModelInfo{std::string(id), std::string(name), std::string(description), recommended};
  };
  if (provider_type == "opencode") {
    return {m("anthropic/claude-sonnet-4-5", "Claude Sonnet 4.5", kEveryday, true),
            m("anthropic/claude-opus-4", "Claude Opus 4", kStrongest, false),
            m("openai/gpt-4o", "GPT-4o", "OpenAI's most capable model", false),
            m("google/gemini-2.5-pro", "Gemini 2.5 Pro", "Google's most capable model", false)};
  }
  if (provider_type == "claude") {
    return {m("sonnet", "Sonnet", kEveryday, true), m("opus", "Opus", kStrongest, false),
            m("haiku", "Haiku", "Fastest, good for simple tasks", false)};
  }
  if (provider_type == "gemini") {
    return {m("gemini-2.5-flash", "Gemini 2.5 Flash", "Fast and efficient, recommended for most tasks", true),
            m("gemini-2.5-pro", "Gemini 2.5 Pro", "Most capable, best for complex tasks", false)};
  }
  if (provider_type == "codex") {
    return {m("gpt-5.5", "GPT-5.5", "Frontier model for complex coding tasks", true),
            m("gpt-5.4", "GPT-5.4", "Strong model for everyday coding", false),
            m("gpt-5.4-mini", "GPT-5.4 Mini", "Fast, cost-efficient coding model", false)};
  }
  return {};
}

std::vector<std::string> detect_supported_cli_providers() {
  std::vector<std::string> found;
  for (const auto& cli : kSupportedClis)
    if (command_exists(std::string(cli.program))) found.emplace_back(cli.id);
  return found;
}

}  // namespace velk::assistant::providers
