// One turn of a session whose connection is an agent CLI installed on the
// host: the turn loads the session, connection and run, compacts a grown
// history, binds the run to the own MCP server under a fresh bearer token
// and hands the rest to the driver of that CLI, then retries or ends the run
// from the driver's outcome (outcome.h). The drivers share one contract,
// `CliDriver`; a CLI without a driver yet ends its turns failed with one
// sentence naming it.
//
// Threads: the turn is one task on the run time; nothing here holds a lock
// across a wait. The run-lived lists are shared with the run's MCP tool
// calls, which append to them from their own tasks.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "assistant/engine/cli_bridge.h"
#include "assistant/engine/engine.h"
#include "assistant/local_mcp/runtime.h"
#include "assistant/providers/cli.h"
#include "assistant/records/message.h"
#include "assistant/records/run.h"
#include "assistant/records/session.h"
#include "config/provider_connection.h"
#include "core/cancel.h"

namespace velk::assistant::local_agent {

using engine::AssistantDeps;
using engine::AssistantEngineError;
using engine::EngineResult;
using engine::RunTurnInput;

// The agent CLIs a turn can run on, by the protocol id of the connection.
class CliProviderRuntime {
 public:
  enum class Kind { ClaudeCode, Codex, OpenCode };

  // Exact, case-sensitive: "claude-code", "codex", "opencode"; else none.
  static std::optional<CliProviderRuntime> for_provider_id(std::string_view protocol_id);

  constexpr explicit CliProviderRuntime(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  std::string_view provider_id() const;   // "claude-code"
  std::string_view display_name() const;  // "Claude Code"
  providers::CliKind cli_kind() const;

  bool operator==(const CliProviderRuntime&) const = default;

 private:
  Kind kind_;
};

// What a driver, and every operation a driver calls, fails with. Lost
// sessions, context-limit overflows and usage limits are recognised in the
// text of `Failed` (outcome.h), so a driver passes the CLI's text unchanged.
struct LocalAgentRunError {
  enum class Kind { Failed, Cancelled };
  Kind kind = Kind::Failed;
  std::optional<RunUsage> usage;
  std::string message;  // Failed only

  static LocalAgentRunError failed(std::string message,
                                   std::optional<RunUsage> usage = std::nullopt) {
    return {Kind::Failed, std::move(usage), std::move(message)};
  }
  static LocalAgentRunError cancelled(std::optional<RunUsage> usage = std::nullopt) {
    return {Kind::Cancelled, std::move(usage), {}};
  }
  bool operator==(const LocalAgentRunError&) const = default;
};

// A driver's outcome: the usage it collected (none when the CLI reported
// none), or its failure.
using DriverResult = std::expected<std::optional<RunUsage>, LocalAgentRunError>;

// Claude Code resumes or starts the session id the turn chose.
struct ClaudeSession {
  std::string session_id;
  bool new_session = false;  // minted for this attempt
};

// Everything one attempt of a driver gets. The turn owns what the references
// name for its whole length, across attempts.
struct DriverCall {
  const AssistantDeps& deps;
  // The driver stores the CLI's own session id through set_cli_session_id.
  AssistantSession& session;
  const ProviderConnection& connection;
  const std::string& run_id;
  rt::CancellationToken cancel;
  RunTrigger trigger;
  // Empty on the first attempt; a retry continues writing into the message
  // an earlier attempt created (message.h).
  std::optional<AssistantMessage>& assistant_message;
  // The generated trigger message of an automation run, stored by the first
  // attempt that needs it; later attempts reuse it rather than store it again.
  std::optional<AssistantMessage>& trigger_message;
  // The own MCP server and this run's bearer token.
  std::string mcp_base_url;
  std::string mcp_token;
  // Claude Code only.
  std::optional<ClaudeSession> claude;
};

class CliDriver {
 public:
  virtual ~CliDriver() = default;
  // Cancelled when `call.cancel` fires; Failed with the CLI's text otherwise.
  virtual boost::asio::awaitable<DriverResult> run(DriverCall& call) = 0;
};

// How a turn reaches the own MCP server: the process's server, started on
// first use, or its failure's text ("Failed to bind local MCP server: {}").
using OwnServer = std::function<boost::asio::awaitable<
    std::expected<std::shared_ptr<local_mcp::LocalMcpRuntime>, std::string>>(const AppHandle&)>;

// What a turn is built on besides the engine's inputs.
struct TurnSeams {
  OwnServer own_server;
  // A CLI without an entry cannot run turns yet.
  std::map<CliProviderRuntime::Kind, std::shared_ptr<CliDriver>> drivers;
};

// The application's: the own server through local_mcp::ensure_started, and
// the drivers built so far. Defined apart (own_server.cpp) so that code not
// starting the server does not link it.
TurnSeams production_seams();

// The engine's bridge over these seams; start-up installs it.
std::shared_ptr<engine::cli_bridge::CliTurnBridge> make_bridge(TurnSeams seams);
void install_bridge();

// The whole turn. Ends the run itself on every path that knows the run, so
// that no run is left running: early failures fail it with their text.
boost::asio::awaitable<EngineResult<>> run_session_turn(AssistantDeps deps, RunTurnInput input,
                                                        const TurnSeams& seams);
// The same on the session and the connection the engine read for the turn
// (the bridge's way in): they are not read again.
boost::asio::awaitable<EngineResult<>> run_loaded_turn(AssistantDeps deps, RunTurnInput input,
                                                       const TurnSeams& seams,
                                                       engine::cli_bridge::LoadedTurn loaded);

// What a turn on a CLI without a driver stores on its run.
std::string no_driver_sentence(const CliProviderRuntime& runtime);

// ---- the CLI's own session in the session context ----------------------

// Claude Code's session id for this attempt and whether it was minted now:
// a new UUID when none is stored; the stored one, re-labelled with the
// protocol id when another (or none) created it. "persistence error: {}".
boost::asio::awaitable<EngineResult<ClaudeSession>> ensure_cli_session_id(
    const AssistantDeps& deps, AssistantSession& session, std::string_view protocol_id);

// Stores the id a CLI reported (nothing when it is already stored with that
// provider). The store's text as Failed.
boost::asio::awaitable<std::expected<void, LocalAgentRunError>> set_cli_session_id(
    const AssistantDeps& deps, AssistantSession& session, std::string cli_session_id,
    std::string_view protocol_id);

// Forgets both keys. "persistence error: {}".
boost::asio::awaitable<EngineResult<>> clear_cli_session_id(const AssistantDeps& deps,
                                                            AssistantSession& session);

// The root of the session's workspace; none without a workspace id or for
// an id the application does not know.
std::optional<std::filesystem::path> workspace_root_for_session(const AssistantDeps& deps,
                                                                const AssistantSession& session);

// Adds `added` to `total` counter by counter (a counter only one side has
// is kept); none becomes a copy.
void merge_run_usage(std::optional<RunUsage>& total, const RunUsage& added);

}  // namespace velk::assistant::local_agent
