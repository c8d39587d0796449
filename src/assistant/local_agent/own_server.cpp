// The application's seams of the CLI turn: the process's own MCP server and
// the drivers built so far (a CLI without one ends its turns failed with a
// sentence naming it).
#include "assistant/local_agent/claude_code.h"
#include "assistant/local_agent/codex_app_server.h"
#include "assistant/local_agent/opencode.h"
#include "assistant/local_agent/turn.h"

namespace velk::assistant::local_agent {

TurnSeams production_seams() {
  TurnSeams seams;
  seams.own_server = [](const AppHandle& app) { return local_mcp::ensure_started(app); };
  seams.drivers[CliProviderRuntime::Kind::ClaudeCode] = std::make_shared<ClaudeCodeDriver>();
  seams.drivers[CliProviderRuntime::Kind::Codex] = std::make_shared<CodexDriver>();
  seams.drivers[CliProviderRuntime::Kind::OpenCode] = std::make_shared<OpenCodeDriver>();
  return seams;
}

void install_bridge() { engine::cli_bridge::set_cli_turn_bridge(make_bridge(production_seams())); }

}  // namespace velk::assistant::local_agent
