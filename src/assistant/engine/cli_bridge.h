// Where the turn engine hands a session whose connection is an agent CLI:
// the bridge runs the whole turn through the CLI as a child process and
// maps its events onto the store. Until the bridge is installed, the
// stand-in fails the run with one sentence, so the session is never left
// busy.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string_view>

#include "assistant/engine/engine.h"

namespace velk::assistant::engine::cli_bridge {

// What the stand-in stores on the run.
inline constexpr std::string_view kCliTurnsUnavailable =
    "Agent CLI connections cannot answer sessions in this build yet.";

class CliTurnBridge {
 public:
  virtual ~CliTurnBridge() = default;
  // The whole turn; the engine returns its result unchanged.
  virtual boost::asio::awaitable<engine::EngineResult<>> run_session_turn(
      engine::AssistantDeps deps, engine::RunTurnInput input) = 0;
};

// Any thread; the engine reads it once per CLI turn.
void set_cli_turn_bridge(std::shared_ptr<CliTurnBridge> bridge);
std::shared_ptr<CliTurnBridge> cli_turn_bridge();

// The installed bridge's turn.
boost::asio::awaitable<engine::EngineResult<>> run_session_turn(engine::AssistantDeps deps,
                                                                engine::RunTurnInput input);

}  // namespace velk::assistant::engine::cli_bridge
