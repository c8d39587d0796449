// Where the turn engine hands a session whose connection is an agent CLI:
// the bridge (local_agent/, installed at start-up) runs the whole turn
// through the CLI as a child process and maps its events onto the store.
// Without one installed (a test that never starts the backend) the run is
// failed with the engine's "not implemented" text, so the session is never
// left busy.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string_view>

#include "assistant/engine/engine.h"
#include "assistant/records/session.h"
#include "config/provider_connection.h"

namespace velk::assistant::engine::cli_bridge {

// What the engine read for the turn, handed on so that the bridge does not
// read it again: the session and the run's connection.
struct LoadedTurn {
  AssistantSession session;
  ProviderConnection connection;
};

class CliTurnBridge {
 public:
  virtual ~CliTurnBridge() = default;
  // The whole turn; the engine returns its result unchanged.
  virtual boost::asio::awaitable<engine::EngineResult<>> run_session_turn(
      engine::AssistantDeps deps, engine::RunTurnInput input, LoadedTurn loaded) = 0;
};

// Any thread; the engine reads it once per CLI turn.
void set_cli_turn_bridge(std::shared_ptr<CliTurnBridge> bridge);
std::shared_ptr<CliTurnBridge> cli_turn_bridge();

// The installed bridge's turn.
boost::asio::awaitable<engine::EngineResult<>> run_session_turn(engine::AssistantDeps deps,
                                                                engine::RunTurnInput input,
                                                                LoadedTurn loaded);

}  // namespace velk::assistant::engine::cli_bridge
