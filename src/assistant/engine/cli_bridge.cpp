#include "assistant/engine/cli_bridge.h"

#include <mutex>

#include "assistant/engine/end.h"
#include "assistant/store/repository.h"
#include "core/try.h"

namespace velk::assistant::engine::cli_bridge {
namespace {

// Fails the run (when there is one) with the engine's not-implemented error.
class Unavailable : public CliTurnBridge {
 public:
  boost::asio::awaitable<engine::EngineResult<>> run_session_turn(engine::AssistantDeps deps,
                                                                  engine::RunTurnInput input,
                                                                  LoadedTurn loaded) override {
    using engine::AssistantEngineError;
    auto error = AssistantEngineError::provider_error(providers::ProviderError::not_implemented());
    if (input.run_id) {
      auto failed = co_await engine::fail_run(deps, std::move(loaded.session), *input.run_id,
                                              error.text(), std::nullopt);
      if (!failed) co_return failed;
    }
    co_return std::unexpected(std::move(error));
  }
};

// Process-wide: the bridge is code, not state. Start-up installs the CLI
// turn the process was built with (the engine may not include the local
// agents it reaches); tests swap it for a turn of their own.
struct Slot {
  std::mutex mu;
  std::shared_ptr<CliTurnBridge> bridge = std::make_shared<Unavailable>();
};

Slot& slot() {
  static Slot s;
  return s;
}

}  // namespace

void set_cli_turn_bridge(std::shared_ptr<CliTurnBridge> bridge) {
  std::lock_guard lock(slot().mu);
  slot().bridge = bridge ? std::move(bridge) : std::make_shared<Unavailable>();
}

std::shared_ptr<CliTurnBridge> cli_turn_bridge() {
  std::lock_guard lock(slot().mu);
  return slot().bridge;
}

boost::asio::awaitable<engine::EngineResult<>> run_session_turn(engine::AssistantDeps deps,
                                                                engine::RunTurnInput input,
                                                                LoadedTurn loaded) {
  auto bridge = cli_turn_bridge();
  co_return co_await bridge->run_session_turn(std::move(deps), std::move(input), std::move(loaded));
}

}  // namespace velk::assistant::engine::cli_bridge
