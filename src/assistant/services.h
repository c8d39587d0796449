// What the engine, the tools, the approvals and the agents use of the
// application, and nothing more: a provider connection, a copy of the
// global configuration, a session's fresh
// execution settings, a workspace's root and an agent's own instructions,
// the known workspaces and the scheduler's pause, the MCP client manager,
// the two registries of requests waiting for the user and the path grant's
// wait on the second, the questions waiting for an answer and the sessions'
// gate. The application state
// implements it; `AppHandle::services()` hands it out (a test may put a
// recording double in the handle instead). Like `ShellServices` and
// `RunCanceller`, it keeps those layers from knowing the state's layout.
//
// It names only types of the parts below it (the layer test counts a
// forward declaration as a use of the part that defines the class): the
// registries, the questions and the gate are assistant/waits/'s; the
// handle, the configuration's records, the workspaces' locator and the MCP
// manager are declared here only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/records/path_grant_fwd.h"
#include "assistant/waits/pending_questions.h"
#include "assistant/waits/pending_requests.h"
#include "assistant/waits/session_gate.h"
#include "core/cancel.h"
#include "core/runtime.h"

namespace velk {
struct AppHandle;
struct AppConfig;
struct ProviderConnection;
struct ExecutionCapabilityConfig;
struct WorkspaceLocator;
}  // namespace velk

namespace velk::mcp {
class McpClientManager;
}  // namespace velk::mcp

namespace velk::assistant {

struct AssistantSession;

// What a request to the user answers when there is no application behind it.
inline constexpr std::string_view kRequestsNeedState =
    "Requests to the user need the application's state.";

class AssistantServices {
 public:
  virtual ~AssistantServices() = default;

  // A copy of the connection (its enabled flag is not looked at): "Lock
  // error: {}", "Provider connection not found: {}".
  virtual std::expected<ProviderConnection, std::string> provider_connection(
      std::string_view connection_id) = 0;

  // A copy of the global configuration, taken under its lock and released
  // at once: "Lock error: {}".
  virtual std::expected<AppConfig, std::string> app_config() = 0;

  // The execution settings of the agent the session runs as, when they
  // differ from the ones stored with the session; none when they are equal
  // or the agent or its workspace is no longer known. Reads the workspace's
  // file on the blocking pool.
  virtual boost::asio::awaitable<
      std::expected<std::optional<ExecutionCapabilityConfig>, std::string>>
  fresh_execution(const AssistantSession& session) = 0;

  // The root directory of a known workspace; none when the id is unknown or
  // the index's lock is poisoned.
  virtual std::optional<std::filesystem::path> workspace_root(
      std::string_view workspace_id) const = 0;

  // The instructions an agent gets about itself, as its workspace file and
  // the skills hold them now: its description with its selected skills
  // composed in. None for every problem. Reads the file: call it on the
  // blocking pool.
  virtual std::optional<std::string> agent_description(std::string_view workspace_id,
                                                       std::string_view agent_id) = 0;

  // The known workspaces, most recently updated first; the index lock's
  // error when it is poisoned.
  virtual std::expected<std::vector<WorkspaceLocator>, std::string> known_workspaces() const = 0;

  // Whether the user paused the scheduler; none when the configuration's
  // lock is poisoned.
  virtual std::optional<bool> scheduler_paused() = 0;

  // The MCP client manager, held across awaits by whoever locks it.
  virtual rt::AsyncGuarded<mcp::McpClientManager>& mcp_clients() = 0;

  // The registries of shell approvals and path grants waiting for the user.
  virtual waits::PendingApprovals& waiting_approvals() = 0;
  virtual waits::PendingPathGrants& waiting_path_grants() = 0;

  // The ask_user questions waiting for the user's answer.
  virtual waits::PendingQuestions& waiting_questions() = 0;

  // The gate every decision of a session is taken in
  // (assistant/waits/session_gate.h).
  virtual waits::SessionGate& session_gate() = 0;

  // Puts the path to the user and waits for the decision
  // (approvals::await_path_grant): none when a newer request of the same run
  // superseded it.
  virtual boost::asio::awaitable<
      std::expected<std::optional<tools::PathGrantDecision>, std::string>>
  ask_path_grant(const AppHandle& app, std::string run_id, rt::CancellationToken run_cancel,
                 tools::PathGrantRequest request) = 0;
};

}  // namespace velk::assistant
