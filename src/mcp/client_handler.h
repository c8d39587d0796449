// What the client answers when a connected server sends a request or a
// notification of its own. The application offers servers no sampling, no
// roots and no elicitation; the one message that matters is progress, which
// is handed to the tool call waiting under its token.
//
// Threads: every message is handled in a task of its own; the progress map
// is shared with the connection's tool calls, which add and remove entries.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <variant>

#include "core/json.h"

namespace velk::mcp {

// A number token matches only the same number, a string only the same
// bytes.
using ProgressToken = std::variant<std::int64_t, std::string>;

// Where a tool call takes its progress notifications ("progressToken",
// "progress", "total", "message"). False when the call has stopped
// listening; the text says why.
using ProgressSink = std::function<std::expected<void, std::string>(const Json& params)>;

struct ProgressMap {
  std::shared_mutex mu;
  std::map<ProgressToken, ProgressSink> sinks;  // guarded by mu
};

// A JSON-RPC answer: a result, or an error's code and message.
struct RpcError {
  int code = 0;
  std::string message;
};
using RpcAnswer = std::expected<Json, RpcError>;

inline constexpr int kMethodNotFound = -32601;

class VelkMcpClientHandler {
 public:
  explicit VelkMcpClientHandler(std::shared_ptr<ProgressMap> progress)
      : progress_(std::move(progress)) {}

  RpcAnswer handle_request(const std::string& method, const Json& params) const;
  void handle_notification(const std::string& method, const Json& params) const;

  // The token of a "progressToken" member, if it has one of the two forms.
  static std::optional<ProgressToken> token_of(const Json& value);

 private:
  std::shared_ptr<ProgressMap> progress_;
};

}  // namespace velk::mcp
