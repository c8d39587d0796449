// A tool call of an agent CLI, executed inside the run its token is bound
// to: the same context, run-lived lists and cancellation as a call of the
// engine's own turn. Nothing is stored here; the CLI reports the call in its
// own event stream and the bridge stores it from there.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "assistant/local_mcp/runtime.h"
#include "assistant/local_mcp/transport.h"
#include "core/cancel.h"
#include "core/json.h"

namespace velk::assistant::local_mcp {

using ToolOutcome = std::expected<Json, std::string>;

inline constexpr std::string_view kRunCancelled = "run cancelled";
inline constexpr std::string_view kRunEnded = "run ended before this tool call completed";
inline constexpr std::string_view kRequestCancelled = "MCP request cancelled";

// Sends the CLI "notifications/progress" once a period while a call runs,
// so its request does not time out; dropping the guard stops it.
class ProgressKeepaliveGuard {
 public:
  explicit ProgressKeepaliveGuard(rt::CancellationToken stop) : stop_(std::move(stop)) {}
  ProgressKeepaliveGuard(ProgressKeepaliveGuard&& other) noexcept
      : stop_(std::exchange(other.stop_, std::nullopt)) {}
  ProgressKeepaliveGuard& operator=(ProgressKeepaliveGuard&&) = delete;
  ~ProgressKeepaliveGuard() {
    if (stop_) stop_->cancel();
  }

 private:
  std::optional<rt::CancellationToken> stop_;  // none once moved from
};

// The period the tools/call handler uses: 20 seconds unless a test set
// another.
std::chrono::milliseconds progress_keepalive_period();
void set_progress_keepalive_period_for_tests(std::chrono::milliseconds period);

ProgressKeepaliveGuard spawn_progress_keepalive(std::shared_ptr<Peer> peer, Json progress_token,
                                                std::chrono::milliseconds period);

// `work`'s outcome, or "MCP request cancelled" when `request_cancel` fires
// first (the work is then dropped at its suspension point).
boost::asio::awaitable<ToolOutcome> run_until_mcp_request_cancelled(
    rt::CancellationToken request_cancel, boost::asio::awaitable<ToolOutcome> work);

// Loads the run's session, rebuilds its tool context and runs the tool,
// raced against the run's token ("run cancelled") and the binding's own
// ("run ended before this tool call completed"). A tool the session is not
// offered runs nothing.
boost::asio::awaitable<ToolOutcome> execute_bound_tool(AppHandle app, BoundRun bound,
                                                       std::string name, Json arguments);

// The tools/call result: the value, or {"error": text} with isError.
Json call_tool_result(ToolOutcome outcome);

}  // namespace velk::assistant::local_mcp
