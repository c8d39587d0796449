/*
 * Runs one engine turn for a workspace task's stored run and passes the outcome back as success or
 * an error text. The run is registered before the turn starts, which yields the token the turn
 * watches.
 */
#include "assistant/engine/task_turns.h"

#include <utility>

#include "assistant/engine/engine.h"
#include "assistant/engine/run_registry.h"
#include "assistant/engine/turn.h"

namespace velk::assistant::engine::task_turns {

namespace {

class EngineTaskTurns final : public tools::workspace_tasks::TaskTurns {
 public:
  boost::asio::awaitable<std::expected<void, std::string>> run_turn(AssistantDeps deps,
                                                                    std::string session_id,
                                                                    std::string connection_id,
                                                                    std::string run_id) override {
    // Has to come before the input is built, which moves run_id away.
    auto registration = run_registry::register_run(run_id);
    RunTurnInput input{.session_id = std::move(session_id),
                       .connection_id = std::move(connection_id),
                       .run_id = std::move(run_id),
                       .user_message_id = std::nullopt,
                       .tool_context_value = std::nullopt,
                       .cancel = registration.token(),
                       .trigger = RunTrigger::WorkspaceTask};
    auto ended = co_await run_session_turn(std::move(deps), std::move(input));
    // The registration goes before the task's end state is written.
    { auto released = std::move(registration); }
    // Success does not mean that the run completed: a provider's error event, for example, stores
    // the run as failed while the turn still returns a value.
    if (!ended) co_return std::unexpected(ended.error().text());
    co_return std::expected<void, std::string>{};
  }
};

}  // namespace

// The class adds no state of its own; everything a turn needs comes in through run_turn's
// arguments.
std::shared_ptr<tools::workspace_tasks::TaskTurns> engine_task_turns() {
  return std::make_shared<EngineTaskTurns>();
}

}  // namespace velk::assistant::engine::task_turns
