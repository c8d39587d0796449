#include "commands/assistant_compaction.h"

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <string>

#include "app/app_state.h"
#include "assistant/engine/compaction.h"
#include "assistant/engine/session_gate.h"
#include "assistant/providers/registry.h"
#include "assistant/store/events.h"
#include "assistant/store/repository.h"
#include "core/try.h"
#include "workspaces/lookup.h"

namespace velk::commands {

namespace compaction = assistant::engine::compaction;
namespace store = assistant::store;

boost::asio::awaitable<CallResult> assistant_compact_session(AppHandle app, Args args) {
  VELK_CO_TRY(auto session_id, args.req<std::string>("sessionId"));
  VELK_CO_TRY(auto connection_id, args.req<std::string>("connectionId"));
  AppState& state = *app.state;

  VELK_CO_TRY(auto found, co_await workspaces::lookup::session_pool(state, session_id));
  VELK_CO_TRY(auto connection, workspaces::lookup::provider_connection(state, connection_id));
  auto pool = found.pool;

  // No run may start on a half-compacted history: the decision and the
  // compaction happen under the session's gate, which every run start takes.
  auto pass = co_await assistant::engine::session_gate(app).enter(session_id);
  VELK_CO_TRY(bool active, co_await store::session_has_active_run(pool, session_id));
  if (active)
    co_return std::unexpected(
        std::string("Wait for the current assistant run to finish before compacting."));
  // Read again under the gate: a run that ended meanwhile may have changed
  // the session's context.
  VELK_CO_TRY(auto reread, co_await store::get_session(pool, session_id));
  if (!reread)
    co_return std::unexpected(fmt::format("Assistant session not found: {}", session_id));
  auto session = std::move(*reread);

  std::optional<std::filesystem::path> root;
  if (session.context.workspace_id) root = state.workspace_root(*session.context.workspace_id);

  VELK_CO_TRY(auto outcome, co_await compaction::compact_session_history(
                                pool, session, connection, std::nullopt, std::move(root),
                                assistant::CompactionTrigger::Manual, true));
  if (!outcome) co_return Json::object();

  if (assistant::providers::registry::is_cli_provider(connection.protocol_id)) {
    // The agent CLI's own conversation still holds the compacted messages:
    // its next turn starts a fresh one from the summary.
    VELK_CO_TRY_VOID(co_await compaction::reset_cli_session_for_rotation(pool, session));
  }

  assistant::ui_event::SessionCompacted event{outcome->compaction, outcome->summary_message};
  VELK_CO_TRY_VOID(
      assistant::store::events::emit_event(app, session, std::nullopt, std::move(event)));

  Json result = Json::object();
  result["compaction"] = json::to_value(outcome->compaction);
  result["summaryMessage"] = json::to_value(outcome->summary_message);
  co_return result;
}

}  // namespace velk::commands
