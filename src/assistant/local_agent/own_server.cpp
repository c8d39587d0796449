// The application's seams of the CLI turn: the process's own MCP server and
// the drivers built so far (none yet: their CLIs' turns end failed with a
// sentence naming the CLI).
#include "assistant/local_agent/turn.h"

namespace velk::assistant::local_agent {

TurnSeams production_seams() {
  TurnSeams seams;
  seams.own_server = [](const AppHandle& app) { return local_mcp::ensure_started(app); };
  return seams;
}

void install_bridge() { engine::cli_bridge::set_cli_turn_bridge(make_bridge(production_seams())); }

}  // namespace velk::assistant::local_agent
