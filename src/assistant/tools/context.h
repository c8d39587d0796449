// What travels with every tool call of a run: who calls (session, run, tool
// call), what the session is bound to (workspace, agent, MCP servers,
// roster), the capabilities the tools obey, the run's cancellation token,
// and four lists that live as long as the run and are shared by all of its
// tool calls (notices, session grants, session allowed and blocked command
// prefixes).
//
// Threads: a context is built afresh for each call and may be read from any
// task. Each shared list has a mutex of its own, held for one comparison and
// push, copy or take, never across a wait; no operation takes two of them.
// A poisoned list drops additions and answers empty snapshots.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "assistant/records/run.h"
#include "assistant/records/session.h"
#include "config/execution.h"
#include "core/cancel.h"
#include "core/locks.h"

namespace velk::db {
class Pool;
}

namespace velk::assistant::tools {

// What a run hands to the tools besides their context: the workspace
// database pool and the application handle.
struct AssistantDeps {
  std::shared_ptr<db::Pool> db;
  AppHandle app;
};

template <class T>
using SharedList = std::shared_ptr<Guarded<std::vector<T>>>;

// The four run-lived lists, created empty when a run starts (by the turn
// engine, or by the CLI agent bridge when it binds a run). Copies share them.
struct RunLists {
  SharedList<RunNotice> notices;
  SharedList<FilesystemPathGrant> session_grants;
  SharedList<std::string> session_allowed_command_prefixes;
  SharedList<std::string> session_blocked_command_prefixes;
  // Exact segment texts the user allowed once: they run again unasked in
  // this run, but cover nothing longer.
  SharedList<std::string> session_allowed_commands;

  static RunLists create();
};

struct ToolExecutionContext {
  std::string session_id;
  std::string run_id;
  std::optional<std::string> tool_call_id;  // absent for calls of an agent CLI
  rt::CancellationToken cancel_token;       // cancelling it cancels the run
  std::optional<std::string> workspace_id;
  std::optional<std::string> space_id;
  std::optional<std::string> room_id;
  std::vector<std::string> mcp_server_ids;
  std::optional<std::string> agent_workspace_id;
  std::optional<std::filesystem::path> workspace_root;  // of agent_workspace_id
  std::optional<std::string> automation_id;
  std::vector<WorkspaceAgentSummary> workspace_agents;
  ExecutionCapabilityConfig execution;
  RunLists lists;

  // Copies the session context's members; the root is the caller's lookup
  // of agent_workspace_id.
  static ToolExecutionContext build(std::string session_id, std::string run_id,
                                    std::optional<std::string> tool_call_id,
                                    rt::CancellationToken cancel_token,
                                    const SessionContext& session,
                                    std::optional<std::filesystem::path> workspace_root,
                                    RunLists lists);

  void add_notice(RunNoticeKind kind, std::string message) const;
  std::vector<RunNotice> take_notices() const;
  // Skipped when a grant with the same path text and access is there (the
  // origin is not compared).
  void add_session_grant(FilesystemPathGrant grant) const;
  std::vector<FilesystemPathGrant> session_grants_snapshot() const;
  // Trimmed; empty and repeated prefixes are skipped.
  void add_session_allowed_command_prefix(std::string prefix) const;
  void add_session_blocked_command_prefix(std::string prefix) const;
  std::vector<std::string> session_allowed_command_prefixes_snapshot() const;
  std::vector<std::string> session_blocked_command_prefixes_snapshot() const;
  void add_session_allowed_command(std::string text) const;
  std::vector<std::string> session_allowed_commands_snapshot() const;
};

}  // namespace velk::assistant::tools
