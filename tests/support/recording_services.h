// A stand-in for what the assistant layers use of the application: answers
// what the test set and records what was asked, so the engine, the tools,
// the approvals and the agents are tested without an AppState. Put it in a
// handle as `AppHandle::services_double`.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "assistant/approvals/registry.h"
#include "assistant/engine/session_gate.h"
#include "assistant/records/session.h"
#include "assistant/services.h"
#include "assistant/waits/pending_questions.h"
#include "config/app_config.h"
#include "config/provider_connection.h"
#include "mcp/client_manager.h"
#include "workspaces/index.h"

namespace velk::testing {

// Each lookup first writes its name and arguments to one list under a mutex, then answers from
// public fields that a test fills in beforehand. The remaining overrides hand out references to
// registries, a session gate and an MCP client manager owned by this object, so the code under
// test and the test work on the same state. The mutex covers the list alone: the answer fields are
// read without it, so set them before other threads start calling. The references hold only as
// long as this object lives.
class RecordingServices final : public assistant::AssistantServices {
 public:
  // What the double answers; every lookup not set here finds nothing.
  std::map<std::string, ProviderConnection> connections;
  // Succeeds with a default AppConfig until a test assigns another value or an error string.
  // app_config() returns a copy, so a caller that edits its result leaves this field alone.
  std::expected<AppConfig, std::string> config{AppConfig{}};
  std::map<std::string, std::filesystem::path> roots;
  std::map<std::pair<std::string, std::string>, std::string> descriptions;  // (workspace, agent)
  // An empty list is a successful answer, so a test can tell "no workspaces" apart from a failed
  // lookup, which needs an error string here.
  std::expected<std::vector<WorkspaceLocator>, std::string> workspaces{
      std::vector<WorkspaceLocator>{}};
  std::optional<bool> paused = false;
  // Three outcomes fit: a decision, an empty optional or an error string. The default is a denial,
  // so a test that sets nothing grants no path.
  std::expected<std::optional<assistant::tools::PathGrantDecision>, std::string> path_grant_answer{
      assistant::tools::PathGrantDecision{assistant::tools::path_grant_decision::Deny{}}};
  // The user never decides: the ask waits until the run is cancelled.
  bool path_grant_waits = false;

  // Every call, as "name(argument, ...)", in order.
  std::vector<std::string> asked() const {
    // The list is copied under the lock, so a test can walk the result while other threads still
    // add calls.
    std::lock_guard lock(mutex_);
    return asked_;
  }

  std::expected<AppConfig, std::string> app_config() override {
    note("app_config()");
    return config;
  }
  std::expected<ProviderConnection, std::string> provider_connection(std::string_view id) override {
    note("provider_connection(" + std::string(id) + ")");
    auto found = connections.find(std::string(id));
    // An unknown id is an error here, while workspace_root and agent_description answer nullopt
    // for theirs.
    if (found == connections.end())
      return std::unexpected("Provider connection not found: " + std::string(id));
    return found->second;
  }
  boost::asio::awaitable<std::expected<std::optional<ExecutionCapabilityConfig>, std::string>>
  fresh_execution(const assistant::AssistantSession& session) override {
    // An asio coroutine starts when it is awaited or spawned, so an awaitable that is dropped
    // records nothing. The session is held by reference and must live until then.
    note("fresh_execution(" + session.id + ")");
    co_return std::optional<ExecutionCapabilityConfig>{};
  }
  std::optional<std::filesystem::path> workspace_root(std::string_view id) const override {
    note("workspace_root(" + std::string(id) + ")");
    auto found = roots.find(std::string(id));
    if (found == roots.end()) return std::nullopt;
    return found->second;
  }
  std::optional<std::string> agent_description(std::string_view workspace_id,
                                               std::string_view agent_id) override {
    note("agent_description(" + std::string(workspace_id) + ", " + std::string(agent_id) + ")");
    auto found = descriptions.find({std::string(workspace_id), std::string(agent_id)});
    if (found == descriptions.end()) return std::nullopt;
    return found->second;
  }
  std::expected<std::vector<WorkspaceLocator>, std::string> known_workspaces() const override {
    note("known_workspaces()");
    return workspaces;
  }
  std::optional<bool> scheduler_paused() override {
    note("scheduler_paused()");
    return paused;
  }
  // This accessor and the four below it leave no entry in asked(); their use shows in the state of
  // the returned objects instead.
  rt::AsyncGuarded<mcp::McpClientManager>& mcp_clients() override { return mcp_; }
  assistant::engine::SessionGate& session_gate() override { return gate_; }
  assistant::approvals::PendingApprovals& waiting_approvals() override { return approvals_; }
  assistant::approvals::PendingPathGrants& waiting_path_grants() override { return path_grants_; }
  assistant::waits::PendingQuestions& waiting_questions() override { return questions_; }
  boost::asio::awaitable<
      std::expected<std::optional<assistant::tools::PathGrantDecision>, std::string>>
  ask_path_grant(const AppHandle&, std::string run_id, rt::CancellationToken run_cancel,
                 assistant::tools::PathGrantRequest request) override {
    note("ask_path_grant(" + run_id + ", " + request.requested_path + ")");
    // The call is noted before the wait, so a test can see the ask arrive and then cancel the run.
    // Once the wait ends, the coroutine still returns path_grant_answer as it stands at that
    // moment.
    if (path_grant_waits) co_await run_cancel.cancelled();
    co_return path_grant_answer;
  }

 private:
  // Const because workspace_root and known_workspaces are const and still have to record, which is
  // also why the mutex and the list are mutable.
  void note(std::string call) const {
    std::lock_guard lock(mutex_);
    asked_.push_back(std::move(call));
  }

  mutable std::mutex mutex_;
  mutable std::vector<std::string> asked_;
  rt::AsyncGuarded<mcp::McpClientManager> mcp_{mcp::McpClientManager{}};
  assistant::approvals::PendingApprovals approvals_;
  assistant::approvals::PendingPathGrants path_grants_;
  assistant::waits::PendingQuestions questions_;
  assistant::engine::SessionGate gate_;
};

}  // namespace velk::testing
