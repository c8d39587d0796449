#include "assistant/local_mcp/bound_tool.h"

#include <fmt/format.h>

#include <atomic>

#include "assistant/services.h"
#include "assistant/store/repository.h"
#include "assistant/tools/registry.h"
#include "assistant/tools/router.h"
#include "core/runtime.h"
#include "core/try.h"

namespace velk::assistant::local_mcp {

namespace {

// A constant of the program; only tests shorten it.
std::atomic<std::int64_t> keepalive_period_ms{20'000};

boost::asio::awaitable<void> progress_keepalive_loop(std::shared_ptr<Peer> peer,
                                                     Json progress_token,
                                                     std::chrono::milliseconds period,
                                                     rt::CancellationToken stop) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  std::uint64_t ticks = 0;
  std::uint64_t slot = 0;  // the period boundaries passed so far
  for (;;) {
    // The next boundary still ahead: one the task was late for is skipped,
    // not made up.
    const auto now = Clock::now();
    const auto passed = static_cast<std::uint64_t>((now - start) / period);
    slot = std::max(slot + 1, passed + 1);
    const auto due = start + period * static_cast<std::int64_t>(slot);
    if (co_await rt::sleep(due - Clock::now(), stop)) co_return;
    ++ticks;
    Json params = Json::object();
    params["progress"] = static_cast<double>(ticks);
    params["progressToken"] = progress_token;
    auto send = peer->notify("notifications/progress", std::move(params));
    auto sent = co_await rt::until_cancelled(std::move(send), stop);
    if (!sent || !*sent) co_return;
  }
}

// A tool the binding's session is not offered: the built-in tools by the
// session's offer rules. Other names go to the session's own MCP servers,
// which the router's external destination is limited to.
bool offered_to_session(const SessionContext& context, const std::string& name) {
  const std::string canonical = tools::router::canonicalize_tool_name(name);
  if (!tools::builtin_tool(canonical)) return true;
  for (const auto& t : tools::available_tools(context, {}))
    if (t.name == canonical) return true;
  return false;
}

}  // namespace

std::chrono::milliseconds progress_keepalive_period() {
  return std::chrono::milliseconds(keepalive_period_ms.load());
}

void set_progress_keepalive_period_for_tests(std::chrono::milliseconds period) {
  keepalive_period_ms.store(period.count());
}

ProgressKeepaliveGuard spawn_progress_keepalive(std::shared_ptr<Peer> peer, Json progress_token,
                                                std::chrono::milliseconds period) {
  rt::CancellationToken stop;
  rt::spawn(progress_keepalive_loop(std::move(peer), std::move(progress_token), period, stop),
            "MCP progress keep-alive");
  return ProgressKeepaliveGuard(stop);
}

boost::asio::awaitable<ToolOutcome> run_until_mcp_request_cancelled(
    rt::CancellationToken request_cancel, boost::asio::awaitable<ToolOutcome> work) {
  auto outcome = co_await rt::until_cancelled(std::move(work), std::move(request_cancel));
  if (!outcome) co_return std::unexpected(std::string(kRequestCancelled));
  co_return std::move(*outcome);
}

boost::asio::awaitable<ToolOutcome> execute_bound_tool(AppHandle app, BoundRun bound,
                                                       std::string name, Json arguments) {
  const ToolBinding& binding = bound.binding;
  if (binding.cancel.is_cancelled()) co_return std::unexpected(std::string(kRunCancelled));
  tools::AssistantDeps deps{binding.pool, app};

  VELK_CO_TRY(auto loaded, co_await store::get_session(binding.pool, binding.session_id));
  if (!loaded)
    co_return std::unexpected(fmt::format("Assistant session not found: {}", binding.session_id));
  const AssistantSession& session = *loaded;

  if (!offered_to_session(session.context, name))
    co_return std::unexpected(fmt::format("Tool `{}` is not available to this session.",
                                          tools::router::canonicalize_tool_name(name)));

  std::optional<std::filesystem::path> root;
  if (session.context.agent_workspace_id)
    if (auto services = app.services())
      root = services->workspace_root(*session.context.agent_workspace_id);
  const auto context = tools::ToolExecutionContext::build(
      binding.session_id, binding.run_id, std::nullopt, binding.cancel, session.context,
      std::move(root), binding.lists);

  // Either the run's cancellation or the end of the binding stops the call;
  // the answer names the one that came first (a dropped tool may cancel the
  // run on its way out).
  rt::CancellationToken either;
  auto first = std::make_shared<std::atomic<int>>(0);
  auto stop_by = [either, first](int which) {
    int none = 0;
    first->compare_exchange_strong(none, which);
    either.cancel();
  };
  auto on_run = binding.cancel.on_cancel([stop_by] { stop_by(1); });
  auto on_binding = bound.cancel.on_cancel([stop_by] { stop_by(2); });
  auto call = tools::router::execute_tool(deps, context, name, std::move(arguments));
  auto outcome = co_await rt::until_cancelled(std::move(call), either);
  if (outcome) co_return std::move(*outcome);
  co_return std::unexpected(std::string(first->load() == 2 ? kRunEnded : kRunCancelled));
}

Json call_tool_result(ToolOutcome outcome) {
  const bool failed = !outcome.has_value();
  // The value is moved, not copied, into the answer: a listing's tree can
  // hold thousands of entries.
  Json structured = failed ? Json{{"error", std::move(outcome.error())}} : std::move(*outcome);
  Json text_item = Json::object();
  text_item["text"] = json::dump(structured);
  text_item["type"] = "text";
  Json content = Json::array();
  content.push_back(std::move(text_item));
  Json result = Json::object();
  result["content"] = std::move(content);
  result["isError"] = failed;
  // Structured content is an object by the protocol's schema, which clients
  // check: a value of another kind travels as the text alone.
  if (structured.is_object()) result["structuredContent"] = std::move(structured);
  return result;
}

}  // namespace velk::assistant::local_mcp
