// The manager's chat session as scheduled turns use it: the one the user
// sees and writes to, found by the agent id in its context's automationId,
// created on the first scheduled run and brought in line with the agent's
// settings before every one.
#include <fmt/format.h>

#include <utility>

#include "agents/runner.h"
#include "assistant/store/events.h"
#include "assistant/store/repository.h"
#include "core/ids.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/try.h"
#include "workspaces/roster.h"

namespace velk::agents::runner {

namespace {

using assistant::AssistantSession;
using assistant::SessionContext;
namespace store = assistant::store;

constexpr std::string_view kRunnerSessionTarget = "velk_lib::agents::runner";

RunnerError session_step_error(RunnerError::Kind kind, std::string text) {
  return RunnerError{kind, std::move(text)};
}

// An empty space or room id becomes an absent one, so the context holds no value there instead of
// an empty string.
std::optional<std::string> unless_empty(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// Gives the workspace's agent summaries for the run's context. Each way it can come up short,
// whether no workspace id, no services or a failed load, ends in an empty roster rather than an
// error, so a scheduled run goes ahead without them.
boost::asio::awaitable<std::vector<assistant::WorkspaceAgentSummary>> scheduled_roster(
    const AppHandle& app, const std::string& workspace_id) {
  std::vector<assistant::WorkspaceAgentSummary> none;
  if (workspace_id.empty()) co_return none;
  // Starts out as an error so that absent services take the same path to the warning below as a
  // load that failed.
  std::expected<std::vector<assistant::WorkspaceAgentSummary>, std::string> roster =
      std::unexpected(std::string("The application's state is unavailable."));
  if (auto services = app.workspace_services()) {
    // The closure owns the services and its own copy of the id, so the load does not lean on this
    // coroutine's references while it is suspended.
    auto load = [services = std::move(services), workspace_id] {
      return workspaces::workspace_agent_summaries(*services, workspace_id);
    };
    roster = co_await rt::blocking(std::move(load));
  }
  if (roster) co_return std::move(*roster);
  log::warn(
      kRunnerSessionTarget,
      fmt::format("Failed to load workspace agent summaries for scheduled run: {} — manager tools "
                  "will be unavailable for this run",
                  roster.error()),
      {log::kv("workspace_id", workspace_id)});
  co_return none;
}

// Builds the whole context anew from the agent's settings. The agent's id goes into automation_id,
// the field find_manager_session matches on, so a session created with this context is found again
// by the next run.
SessionContext scheduled_context(const AgentConfig& agent, const std::string& space_id,
                                 const std::string& room_id,
                                 std::vector<assistant::WorkspaceAgentSummary> roster) {
  SessionContext c;
  c.space_id = unless_empty(space_id);
  c.room_id = unless_empty(room_id);
  c.workspace_id = agent.workspace_id;
  c.tool_scopes = agent.required_tools();
  c.mcp_server_ids = agent.mcp_server_ids;
  c.execution = agent.execution;
  c.automation_id = agent.id;
  c.agent_workspace_id = agent.workspace_id;
  c.automation_name = agent.name;
  c.workspace_agents = std::move(roster);
  return c;
}

}  // namespace

boost::asio::awaitable<std::expected<std::optional<AssistantSession>, RunnerError>>
find_manager_session(PoolPtr pool, const AgentConfig& agent) {
  using Found = std::optional<AssistantSession>;
  // Task sessions carry their agent's id too; they are never the manager's.
  auto sessions = co_await store::list_non_task_sessions(std::move(pool));
  if (!sessions)
    co_return std::unexpected(
        session_step_error(RunnerError::Kind::Persistence, std::move(sessions.error())));
  // Most recently updated first: the first match is the one used last.
  for (auto& session : *sessions)
    if (session.context.automation_id && *session.context.automation_id == agent.id)
      co_return Found(std::move(session));
  // No match is a success with an empty optional, which tells the caller to create the session; an
  // error means the list could not be read.
  co_return Found();
}

boost::asio::awaitable<std::expected<AssistantSession, RunnerError>>
ensure_workspace_manager_session(AppHandle app, PoolPtr pool, AgentConfig agent,
                                 std::string space_id, std::string room_id) {
  auto roster = co_await scheduled_roster(app, agent.workspace_id);
  SessionContext desired = scheduled_context(agent, space_id, room_id, std::move(roster));

  VELK_CO_TRY(auto existing, co_await find_manager_session(pool, agent));

  AssistantSession session;
  if (!existing) {
    std::optional<std::string> title = agent.name;
    auto created = co_await store::create_session(pool, assistant::SessionKind::Interactive,
                                                  std::move(title), std::move(desired));
    if (!created)
      co_return std::unexpected(
          session_step_error(RunnerError::Kind::Session, std::move(created.error())));
    session = std::move(*created);
  } else {
    // The values copied from the stored context must be in place before the comparison below.
    // Without them a session that has a CLI conversation would differ from the desired context on
    // every run, and the update would wipe that conversation's id.
    session = std::move(*existing);
    // The agent CLI's own conversation and an inter-agent binding belong to
    // the session, not to the agent's settings.
    desired.cli_session_id = session.context.cli_session_id;
    desired.cli_session_provider = session.context.cli_session_provider;
    desired.inter_agent_call = session.context.inter_agent_call;
    // An unchanged session is not written, so its updated_at stays as it was. A renamed agent or a
    // changed roster is enough to cause a write.
    if (session.title != agent.name || session.context != desired) {
      session.title = agent.name;
      session.context = std::move(desired);
      session.updated_at = now_ms();
      auto updated = co_await store::update_session(pool, std::move(session));
      if (!updated)
        co_return std::unexpected(
            session_step_error(RunnerError::Kind::Persistence, std::move(updated.error())));
      session = std::move(*updated);
    }
  }

  // Sent for a session that was found as well as for a new one. If it fails the call fails too,
  // though the session is already stored by then, and a later run will find it.
  auto announced = store::events::emit_event(app, session, std::nullopt,
                                             assistant::ui_event::SessionCreated{session});
  if (!announced)
    co_return std::unexpected(
        session_step_error(RunnerError::Kind::Session, std::move(announced.error())));
  co_return session;
}

}  // namespace velk::agents::runner
