// AppState: the single application state handed to every backend command
// and background task. Members are declared (and so released) in the order
// start-up gathers them.
//
// Locks: `config_manager` locks itself (one plain mutex inside). Reads go
// through `app_config()`, a copy; changes call the manager through
// `ConfigManager::with`, which answers a poisoned lock as "Lock error: {}".
// `workspace_index` sits behind a
// read/write lock held only for short sections that never wait: no database
// is opened, and nothing awaited, while it is held. The two are never held
// together. The MCP manager, the pending logins and the scheduler sit
// behind asynchronous mutexes (held across awaits, never across a plain
// lock's wait); the scheduler's is taken before the configuration manager's
// when both are needed. The MCP manager's is held only to sync it or to
// find a server's entry, never while a server is waited for.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agents/scheduler.h"
#include "app/run_services.h"
#include "assistant/approvals/registry.h"
#include "assistant/engine/run_registry.h"
#include "assistant/engine/session_gate.h"
#include "assistant/services.h"
#include "assistant/waits/pending_questions.h"
#include "config/config_manager.h"
#include "core/locks.h"
#include "core/runtime.h"
#include "mcp/client_manager.h"
#include "mcp/oauth_sessions.h"
#include "mcp/server_records.h"
#include "terminals/terminals.h"
#include "updates/updates.h"
#include "workspaces/index.h"
#include "workspaces/services.h"

namespace velk {

namespace db {
class Pool;
class OpeningThreads;
}  // namespace db

using SharedWorkspaceIndex = std::shared_ptr<RwGuarded<WorkspaceIndex>>;

struct AppState final : assistant::AssistantServices, workspaces::WorkspaceServices {
  // Start-up's form: the services it prepared, the rest created fresh.
  AppState(ConfigManager config, mcp::McpClientManager mcp, agents::SharedScheduler scheduler,
           WorkspaceIndex index);
  // Tests and tools: fresh services, the MCP manager filled from the
  // configuration.
  AppState(ConfigManager config, WorkspaceIndex index);

  ConfigManager config_manager;
  rt::AsyncGuarded<mcp::McpClientManager> mcp_manager;
  rt::AsyncGuarded<mcp::McpOAuthSessionRegistry> mcp_oauth_sessions;
  // The MCP server records' changes take its proof (mcp/server_records.h).
  mcp::ServerRecords mcp_records;
  agents::SharedScheduler scheduler;
  assistant::approvals::PendingApprovals pending_approvals;
  assistant::approvals::PendingPathGrants pending_path_grants;
  assistant::waits::PendingQuestions pending_questions;
  assistant::engine::SessionGate session_gates;
  SharedWorkspaceIndex workspace_index;
  terminals::TerminalRegistry terminals;
  app_updates::AppUpdateRuntime app_updates;
  // The process-wide run registry and the two registries above, as workspace
  // deletion cancels and purges them. Tests put their own in.
  std::shared_ptr<RunCanceller> run_canceller = assistant::engine::run_registry::run_canceller();
  std::shared_ptr<PendingRequestPurger> approvals_purger =
      std::make_shared<assistant::approvals::RegistryPurger<assistant::approvals::PendingApproval>>(
          pending_approvals);
  std::shared_ptr<PendingRequestPurger> path_grants_purger = std::make_shared<
      assistant::approvals::RegistryPurger<assistant::approvals::PendingPathGrant>>(
      pending_path_grants);

  // The one way to read the global configuration (both services interfaces
  // offer it): a copy taken under the manager's lock, released at once, so
  // that its lock is never held together with another one nor while
  // anything waits. A poisoned lock answers "Lock error: {}", or
  // "<lock_error>: {}" where a command words it its own way.
  std::expected<AppConfig, std::string> app_config() override;
  std::expected<AppConfig, std::string> app_config(std::string_view lock_error);

  // The root directory of a known workspace; none when the id is unknown or
  // the index's lock is poisoned. Ids are real ids: "default" and the empty
  // id are the caller's to resolve.
  std::optional<std::filesystem::path> workspace_root(std::string_view id) const override;

  // What the workspace functions use (workspaces/services.h) besides the
  // three above and below.
  RwGuarded<WorkspaceIndex>& index() const override { return *workspace_index; }
  boost::asio::awaitable<std::expected<std::shared_ptr<db::Pool>, std::string>>
  open_new_workspace_db(std::filesystem::path root) override;

  // The rest of what the assistant layers use (assistant/services.h), on
  // the members above and the workspace functions.
  std::expected<ProviderConnection, std::string> provider_connection(
      std::string_view connection_id) override;
  boost::asio::awaitable<std::expected<std::optional<ExecutionCapabilityConfig>, std::string>>
  fresh_execution(const assistant::AssistantSession& session) override;
  std::optional<std::string> agent_description(std::string_view workspace_id,
                                               std::string_view agent_id) override;
  std::expected<std::vector<WorkspaceLocator>, std::string> known_workspaces() const override;
  std::optional<bool> scheduler_paused() override;
  rt::AsyncGuarded<mcp::McpClientManager>& mcp_clients() override { return mcp_manager; }
  assistant::approvals::PendingApprovals& waiting_approvals() override { return pending_approvals; }
  assistant::approvals::PendingPathGrants& waiting_path_grants() override {
    return pending_path_grants;
  }
  assistant::waits::PendingQuestions& waiting_questions() override { return pending_questions; }
  assistant::engine::SessionGate& session_gate() override { return session_gates; }
  boost::asio::awaitable<
      std::expected<std::optional<assistant::tools::PathGrantDecision>, std::string>>
  ask_path_grant(const AppHandle& app, std::string run_id, rt::CancellationToken run_cancel,
                 assistant::tools::PathGrantRequest request) override;

  // Where a new workspace is made: the requested directory (tilde-expanded)
  // when it is one of the configured workspace directories, else the only
  // configured one. Errors: "Lock error: {}", "Workspace directory is not
  // configured: {}", "Workspace directory must be selected.".
  std::expected<std::filesystem::path, std::string> workspace_create_target(
      std::optional<std::string_view> requested) override;

  // The workspace's open database pool, opened and attached on first use.
  // Concurrent first uses share one open and one recovery (db/workspace_db.h).
  // The pool holds the workspace lock: while it lives this instance is the
  // one that may change the workspace, its configuration included. Errors:
  // "Workspace index lock error: {}", "Workspace {} not found", or the open's
  // own text (the index is then unchanged), among them "Workspace {root} is
  // open in another VELK instance." when another instance holds it.
  boost::asio::awaitable<std::expected<std::shared_ptr<db::Pool>, std::string>> workspace_db(
      std::string id) override;
};

// A workspace's database opened as the application opens it: the database
// layer's open (its lock, migrations and the sweep of workspace tasks) with
// the session store's recovery of runs and tool calls.
// Its blocking steps run on `threads` when given (db::init_workspace_db).
boost::asio::awaitable<std::expected<std::shared_ptr<db::Pool>, std::string>> open_workspace_db(
    std::filesystem::path root, db::OpeningThreads* threads = nullptr);

// What one start-up open task produced: the workspace, its root and its pool
// or the open's error text.
struct WorkspaceDbOpen {
  std::string id;
  std::filesystem::path root;
  std::expected<std::shared_ptr<db::Pool>, std::string> pool;
};

// The task's outcome; the error is the task's own failure (it threw or was
// cancelled).
using WorkspaceDbOutcome = std::expected<WorkspaceDbOpen, std::string>;

// Attaches a start-up open's pool to the index. A failed open is no error:
// the workspace stays without a pool and opens on first use. Errors:
// "Workspace DB initialization task failed: {}", "Workspace index lock
// error: {}".
std::expected<void, std::string> attach_workspace_db_result(const SharedWorkspaceIndex& index,
                                                            WorkspaceDbOutcome outcome);

}  // namespace velk
