/*
 * Finds out which agent CLIs exist on the host and describes them for the rest of the program.
 * Detection rests on asking the host whether a command exists; the command itself is not started
 * here for a version or login check. One path checks four built-in providers in parallel and
 * returns a full record for each, while another walks a short table and returns only the ids
 * found. The file also builds the base command that a CLI run adds its arguments to, and holds
 * fixed model lists.
 */
#include "assistant/providers/cli_detect.h"

#include <fmt/format.h>

#include <array>
#include <string_view>
#include <system_error>
#include <thread>
#include <variant>

#include "core/host_command.h"
#include "core/host_probe.h"
#include "core/thread_check.h"

namespace velk::assistant::providers {

namespace {

// Program and provider id are kept apart because they can differ: "claude" is the command,
// "claude-code" the id.
struct CliProgram {
  std::string_view program;
  std::string_view id;
};

constexpr std::array<CliProgram, 3> kSupportedClis = {{
    {"claude", "claude-code"},
    {"codex", "codex"},
    {"opencode", "opencode"},
}};

}  // namespace

// The argument list is left empty on purpose; callers append theirs to the returned command.
proc::Command build_host_cli_command(std::string program,
                                     std::vector<std::pair<std::string, std::string>> env,
                                     std::optional<std::filesystem::path> cwd) {
  host::SpawnOptions options;
  options.placement = host::Placement::AfterHost;
  options.env = std::move(env);
  options.cwd = std::move(cwd);
  return host::build(std::move(program), {}, std::move(options));
}

// The final branch takes any other alternative of the variant and needs a command member on it, so
// a new alternative without one fails to compile.
std::string provider_display_name(const AiProvider& provider) {
  return std::visit(
      [](const auto& p) -> std::string {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, ai_provider::Opencode>)
          return "OpenCode";
        else if constexpr (std::is_same_v<P, ai_provider::Claude>)
          return "Claude Code";
        else if constexpr (std::is_same_v<P, ai_provider::Gemini>)
          return "Gemini CLI";
        else if constexpr (std::is_same_v<P, ai_provider::Codex>)
          return "OpenAI Codex";
        else
          return p.command;
      },
      provider);
}

std::string provider_command(const AiProvider& provider) {
  return std::visit(
      [](const auto& p) -> std::string {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, ai_provider::Opencode>)
          return "opencode";
        else if constexpr (std::is_same_v<P, ai_provider::Claude>)
          return "claude";
        else if constexpr (std::is_same_v<P, ai_provider::Gemini>)
          return "gemini";
        else if constexpr (std::is_same_v<P, ai_provider::Codex>)
          return "codex";
        else
          return p.command;
      },
      provider);
}

// Name and command are worked out before the provider is moved into the result; reversing that
// order would read a moved-from value.
AvailableProvider AvailableProvider::unavailable(AiProvider provider, std::string error) {
  AvailableProvider out;
  out.name = provider_display_name(provider);
  out.command = provider_command(provider);
  out.provider = std::move(provider);
  out.error = std::move(error);
  return out;
}

// An absent command is a normal outcome here, returned as a record with an error text, not as a
// failure of the call.
AvailableProvider check_provider(const AiProvider& provider) {
  const std::string command = provider_command(provider);
  if (!host::command_exists(command)) {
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

// Same check for callers that need a usable provider: an unavailable record becomes its error
// text, with a general sentence if it carries none.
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
  // Space for all the threads is taken up front, so adding one later never reallocates, not even
  // in the handler below.
  threads.reserve(providers.size());
  for (std::size_t i = 0; i < providers.size(); ++i) {
    try {
      threads.emplace_back([&results, &providers, i] {
        rt::require_own_thread();
        try {
          // Each thread writes only its own slot, so no lock is needed. An exception leaving a
          // thread would end the process, so it is swallowed and the slot stays empty.
          results[i] = check_provider(providers[i]);
        } catch (...) {
        }
      });
    } catch (const std::system_error&) {
      // An empty thread object keeps the index in step with the providers, and the joinable() test
      // later skips it.
      threads.emplace_back();
    }
  }
  std::vector<AvailableProvider> out;
  out.reserve(providers.size());
  for (std::size_t i = 0; i < providers.size(); ++i) {
    // The join must come before the slot is read: it makes the thread's write visible and keeps
    // the captured local arrays alive until the thread is done.
    if (threads[i].joinable()) threads[i].join();
    out.push_back(results[i] ? std::move(*results[i])
                             : AvailableProvider::unavailable(ai_provider::Claude{},
                                                              "Failed to check provider"));
  }
  return out;
}

// The keys are exact and are not the ids from the table above: "claude" has a list, "claude-code"
// gets an empty one, as does any unknown type. In each list the first model is the only
// recommended one.
std::vector<LegacyModelInfo> get_models_for_provider(std::string_view provider_type) {
  constexpr std::string_view kEveryday = "Fast and capable, recommended for most tasks";
  constexpr std::string_view kStrongest = "Most powerful, best for complex reasoning";
  auto m = [](std::string_view id, std::string_view name, std::string_view description,
              bool recommended) {
    return LegacyModelInfo{std::string(id), std::string(name), std::string(description),
                           recommended};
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
    return {m("gemini-2.5-flash", "Gemini 2.5 Flash",
              "Fast and efficient, recommended for most tasks", true),
            m("gemini-2.5-pro", "Gemini 2.5 Pro", "Most capable, best for complex tasks", false)};
  }
  if (provider_type == "codex") {
    return {m("gpt-5.5", "GPT-5.5", "Frontier model for complex coding tasks", true),
            m("gpt-5.4", "GPT-5.4", "Strong model for everyday coding", false),
            m("gpt-5.4-mini", "GPT-5.4 Mini", "Fast, cost-efficient coding model", false)};
  }
  return {};
}

// Checks one program after another and keeps table order. Gemini is not in the table, so it is
// never reported here, unlike in get_available_providers.
std::vector<std::string> detect_supported_cli_providers() {
  std::vector<std::string> found;
  for (const auto& cli : kSupportedClis)
    if (host::command_exists(std::string(cli.program))) found.emplace_back(cli.id);
  return found;
}

}  // namespace velk::assistant::providers
