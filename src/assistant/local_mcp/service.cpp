/*
 * Answers the MCP requests of one session, which the transport passes in by method name. The
 * request entry point picks a branch by that name: listing and calling tools go to their own
 * coroutines, while the rest are answered on the spot with a fixed result or an error. Both tool
 * paths first turn the request's bearer token into a run binding through the shared runtime, and a
 * refused token ends them there. Listing then reads the run's session to decide which tools to
 * show; calling checks the parameters and races the tool against the request's cancellation. Only
 * the client's initialize parameters are shared between requests, behind a mutex.
 */
#include "assistant/local_mcp/service.h"

#include "assistant/engine/mcp_tools.h"
#include "assistant/local_mcp/bound_tool.h"
#include "assistant/services.h"
#include "assistant/store/repository.h"
#include "assistant/tools/registry.h"
#include "core/log.h"
#include "core/try.h"
#include "mcp/client_manager.h"

namespace velk::assistant::local_mcp {

namespace {

constexpr std::string_view kServiceTarget = "velk_lib::assistant::local_mcp";

using Answer = std::expected<Json, RpcError>;

// The error text is the bare method name, so a "prompts/get" request gets the message
// "prompts/get".
Answer not_found(std::string_view method) {
  return std::unexpected(RpcError{kMethodNotFound, std::string(method)});
}

Json server_description() {
  Json capabilities = Json::object();
  capabilities["tools"] = Json::object();
  Json d = Json::object();
  d["capabilities"] = std::move(capabilities);
  d["instructions"] = std::string(kInstructions);
  // A starting value: before sending, the transport hands a successful initialize result to
  // negotiate, together with the client's params and the server info.
  d["protocolVersion"] = std::string(kProtocolRevisions[0]);
  return d;
}

// The methods answered with a fixed, empty result.
struct EmptyList {
  // A request for method is answered with member as its one key, so "prompts/list" gives
  // {"prompts": []}.
  std::string_view method;
  std::string_view member;
};
constexpr EmptyList kEmptyLists[] = {
    {"prompts/list", "prompts"},
    {"resources/list", "resources"},
    {"resources/templates/list", "resourceTemplates"},
};

}  // namespace

std::optional<Json> VelkMcpService::peer_info() const {
  // Requests of one session run as separate tasks, so an initialize may be writing this meanwhile;
  // the caller gets a copy made under the lock.
  std::lock_guard lock(mutex_);
  return peer_info_;
}

boost::asio::awaitable<Answer> VelkMcpService::request(std::string method, Json params,
                                                       RequestContext context) {
  // The context goes by reference, which holds because this coroutine's frame owns it and waits
  // for the listing to finish.
  if (method == "tools/list") co_return co_await list_tools(context);
  if (method == "tools/call") co_return co_await call_tool(std::move(params), std::move(context));
  if (method == "ping") co_return Json::object();
  if (method == "initialize") {
    {
      std::lock_guard lock(mutex_);
      // A repeated initialize on the same session is answered again but leaves the first
      // parameters in place.
      if (!peer_info_) peer_info_ = params;
    }
    co_return server_description();
  }
  if (method == "completion/complete") {
    Json completion = Json::object();
    completion["values"] = Json::array();
    co_return Json{{"completion", std::move(completion)}};
  }
  for (const auto& list : kEmptyLists)
    if (method == list.method) co_return Json{{std::string(list.member), Json::array()}};
  // Everything else, the methods this server does not offer included
  // (logging/setLevel, prompts/get, resources/read, tasks/...), is answered
  // with its own name.
  co_return not_found(method);
}

boost::asio::awaitable<void> VelkMcpService::notification(std::string method, Json,
                                                          RequestContext) {
  if (method == "notifications/initialized") log::info(kServiceTarget, "client initialized");
  co_return;
}

boost::asio::awaitable<Answer> VelkMcpService::list_tools(const RequestContext& context) {
  VELK_CO_TRY(auto bound, runtime_->binding_from_request(context));
  // The listing does not watch the run's cancellation.
  ToolBinding binding = std::move(bound.binding);

  auto loaded = co_await store::get_session(binding.pool, binding.session_id);
  // Two levels of failure: the outer one is a load that went wrong, the inner one a load that
  // worked but found no session.
  if (!loaded) co_return std::unexpected(RpcError{kInternalError, std::move(loaded.error())});
  if (!*loaded) co_return std::unexpected(RpcError{kInvalidRequest, "assistant session not found"});
  const AssistantSession& session = **loaded;

  // The CLI puts its own prefix before these names, which leaves less room.
  std::vector<tools::ToolDefinition> extra;
  // Without services the extra list stays empty and the listing is made from the session's context
  // alone.
  if (auto services = runtime_->app_handle().services())
    extra = co_await engine::mcp_tools::list_tools_for_servers(
        services->mcp_clients(), session.context.mcp_server_ids, mcp::kMaxOwnServerToolNameLength);
  Json listed = Json::array();
  for (auto& definition : tools::available_tools(session.context, extra))
    listed.push_back(tool_definition_to_mcp(std::move(definition)));
  co_return Json{{"tools", std::move(listed)}};
}

boost::asio::awaitable<Answer> VelkMcpService::call_tool(Json params, RequestContext context) {
  if (params.is_object() && params.contains("task"))
    co_return std::unexpected(RpcError{kInternalError, "Task processing not implemented"});
  VELK_CO_TRY(auto bound, runtime_->binding_from_request(context));
  if (!params.is_object() || !params.contains("name") || !params["name"].is_string())
    co_return std::unexpected(RpcError{kInvalidParams, "tools/call needs the tool's name"});
  std::string name = params["name"].get<std::string>();
  Json arguments = Json::object();
  // Absent and null arguments both become {}, while an array or a string is refused. The name was
  // copied out earlier, so moving from params here loses nothing.
  if (auto it = params.find("arguments"); it != params.end() && !it->is_null()) {
    if (!it->is_object())
      co_return std::unexpected(RpcError{kInvalidParams, "tools/call arguments must be an object"});
    arguments = std::move(*it);
  }

  // Stays empty unless the client sent a non-null progressToken; it is created after the parameter
  // checks, so a refused call starts no keepalive.
  std::optional<ProgressKeepaliveGuard> keepalive;
  if (context.meta.is_object())
    if (auto token = context.meta.find("progressToken");
        token != context.meta.end() && !token->is_null())
      keepalive.emplace(
          spawn_progress_keepalive(context.peer, *token, progress_keepalive_period()));

  auto work = execute_bound_tool(runtime_->app_handle(), std::move(bound), std::move(name),
                                 std::move(arguments));
  // This token is a child of the session's ended token, so it fires on a notifications/cancelled
  // for this id and also when the session ends. The run's own tokens travel separately, inside
  // bound.
  auto outcome = co_await run_until_mcp_request_cancelled(context.cancel, std::move(work));
  // Dropped before the result is built, not left until the coroutine's frame goes.
  keepalive.reset();
  co_return call_tool_result(std::move(outcome));
}

}  // namespace velk::assistant::local_mcp
