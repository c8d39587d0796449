// JSON-RPC 2.0 as the own MCP server frames it: reading the messages a
// client posts, writing answers and errors (members in alphabetical order),
// event-stream frames, and the protocol revision "initialize" settles on.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace velk::assistant::local_mcp::jsonrpc {

// Codes of the transport's own refusals, beside those of transport.h.
inline constexpr int kTransportError = -32000;
inline constexpr int kSessionNotFound = -32001;
inline constexpr int kParseError = -32700;

struct Message {
  enum class Kind { Request, Notification, Response } kind = Kind::Notification;
  std::string method;  // requests and notifications
  Json id;             // requests and responses
  Json params;         // an object or an array; an absent or null one is {}
};

// A request or notification id: a string or a number.
bool valid_id(const Json& id);

// What one posted value is, or nothing when it is no JSON-RPC 2.0 message.
// Moves the id and params out of `value`.
std::optional<Message> classify(Json& value);

// The text requests are told apart by in the session's tables.
std::string id_key(const Json& id);

// The id of the request in `body`, when the text shows one; else null.
Json readable_id(std::string_view body);

// {"error": {"code", "message"}, "id", "jsonrpc"}.
Json error_message(const Json& id, int code, std::string_view message);
// {"id", "jsonrpc", "result"}.
Json result_message(const Json& id, Json result);
// {"jsonrpc", "method", "params"}.
Json notification_message(std::string method, Json params);

// One event of an event stream carrying `message`.
std::string event_frame(const Json& message);

bool supported_revision(std::string_view revision);
// The refusal of a request whose MCP-Protocol-Version header names another.
std::string unsupported_revision_text(std::string_view revision);

// Completes the result of "initialize": the client's requested revision
// (`params.protocolVersion`) when it is one of kProtocolRevisions, else the
// newest, and `server_info` as `serverInfo` unless the result has one.
void negotiate(Json& result, const Json& params, const Json& server_info);

}  // namespace velk::assistant::local_mcp::jsonrpc
