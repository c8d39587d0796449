#include "mcp/client_handler.h"

#include <mutex>

#include "core/log.h"
#include "mcp/process_env.h"

namespace velk::mcp {

RpcAnswer VelkMcpClientHandler::handle_request(const std::string& method, const Json&) const {
  if (method == "ping") return Json::object();
  if (method == "roots/list") return Json{{"roots", Json::array()}};
  if (method == "elicitation/create") return Json{{"action", "decline"}};
  // sampling/createMessage among them: nothing is ever asked of a model.
  return std::unexpected(RpcError{kMethodNotFound, method});
}

std::optional<ProgressToken> VelkMcpClientHandler::token_of(const Json& value) {
  if (value.is_string()) return ProgressToken(value.get<std::string>());
  if (value.is_number_integer()) return ProgressToken(value.get<std::int64_t>());
  return std::nullopt;
}

void VelkMcpClientHandler::handle_notification(const std::string& method,
                                               const Json& params) const {
  // Every other notification (log messages, list changes, cancellations)
  // is ignored: the tool list kept for the server is not refreshed.
  if (method != "notifications/progress" || !params.is_object() ||
      !params.contains("progressToken"))
    return;
  auto token = token_of(params["progressToken"]);
  if (!token) return;
  // Held through the delivery, so that a call cannot remove its entry while
  // it is being fed.
  std::shared_lock lock(progress_->mu);
  auto it = progress_->sinks.find(*token);
  if (it == progress_->sinks.end()) return;
  if (auto sent = it->second(params); !sent) {
    log::warn(kClientLog, fmt::format("Failed to send progress notification: {}", sent.error()));
  }
}

}  // namespace velk::mcp
