// The Codex driver over the app-server protocol (codex_rpc.h), the default
// way to run Codex: one long-lived child per attempt, a handshake that
// starts or resumes the session's thread with the `velk` MCP server in its
// configuration, one turn started, and then the child's notifications
// mapped through the Codex items (codex_items.h) until the turn completes.
// While the turn is live, user messages queued for the session are steered
// into it ("turn/steer"); each accepted steer closes the assistant message
// written so far and opens the next, so the answer to them is stored after
// them.
//
// `CodexDriver` is what the turn registers: it reads VELK_CODEX_APP_SERVER
// at every attempt and runs this driver or the exec one (codex_exec.h).
//
// Threads: the driver's task owns the turn state; the transport's reader and
// a ticker feed it through the inbox, the stderr logger through the tail.
// The child's process group is stopped on every way out of the attempt.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "assistant/local_agent/codex_items.h"
#include "assistant/local_agent/codex_rpc.h"
#include "assistant/local_agent/turn.h"
#include "core/json.h"

namespace velk::assistant::local_agent {

inline constexpr std::chrono::milliseconds kCodexSteerTick{400};
// Characters (Unicode scalar values) of message text one steer may carry.
inline constexpr std::uint64_t kCodexSteerBudget = 1'048'576;
inline constexpr std::int64_t kCodexFirstSteerId = 10;
// Stored when Codex marks a turn failed without saying why.
inline constexpr std::string_view kCodexSilentTurnFailure =
    "Codex reported that the turn failed without an error message.";

class CodexAppServerDriver final : public CliDriver {
 public:
  boost::asio::awaitable<DriverResult> run(DriverCall& call) override;
  // How long the handshake's answers may take (tests shorten it).
  std::chrono::steady_clock::duration handshake_timeout = codex_app_server::kHandshakeTimeout;
};

// The app-server driver or the exec one, by the switch at each attempt.
class CodexDriver final : public CliDriver {
 public:
  boost::asio::awaitable<DriverResult> run(DriverCall& call) override;
};

// ---- the app-server's items in the exec items' shape --------------------------

std::optional<Json> normalize_app_server_item(const Json& item);
// The non-empty texts of "content" (an element's "text", or the element
// when it is a text), else of "summary", one a line.
std::string app_server_reasoning_text(const Json& item);
// From "total": inputTokens, outputTokens, reasoningOutputTokens and
// totalTokens (integers 0..2^63-1); the total is the sum of the others when
// not given. None without a value, without "total" or without any count.
std::optional<RunUsage> run_usage_from_app_server(const Json* token_usage);

// ---- one attempt's turn state ----------------------------------------------------

struct AppServerTurn {
  DriverCall& call;
  codex_app_server::AppServerTransport& transport;
  std::string thread_id;
  AssistantMessage message;
  CodexStreamState stream;
  std::optional<RunUsage> usage;
  std::optional<std::string> turn_error;
  std::optional<std::string> turn_id;
  std::int64_t next_request_id = kCodexFirstSteerId;
  // Steer request id -> the queued message ids it carries.
  std::map<std::int64_t, std::vector<std::string>> pending_steers;
  std::set<std::string> in_flight;
};

// What one notification does: go on (false), end the loop (true), or fail.
boost::asio::awaitable<std::expected<bool, LocalAgentRunError>> handle_app_server_notification(
    AppServerTurn& turn, std::string_view method, const Json& params);

// ---- steering queued messages into the live turn --------------------------------

// At most one "turn/steer" with the plain-text messages queued for the
// run's connection, within the budget, in queue order; nothing without a
// live turn or while the session has an open ask-user question.
boost::asio::awaitable<void> build_codex_steer(AppServerTurn& turn);
// The answer to a steer: rejected leaves its messages queued; accepted
// marks them delivered and splits the assistant message.
boost::asio::awaitable<std::expected<void, LocalAgentRunError>> resolve_codex_steer_response(
    AppServerTurn& turn, const Json& response, const std::vector<std::string>& message_ids);
// Finishes the current assistant message (or deletes it when nothing was
// written into it and no tool call of the turn was stored) and opens a new
// one in the caller's slot.
boost::asio::awaitable<std::expected<void, LocalAgentRunError>> split_codex_assistant_message(
    AppServerTurn& turn);

}  // namespace velk::assistant::local_agent
