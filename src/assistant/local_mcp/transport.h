// The MCP streamable HTTP transport of the application's own MCP server:
// HTTP/1.1 on a loopback listener, stateful MCP sessions (`Mcp-Session-Id`),
// JSON-RPC 2.0 framing, answers on server-sent-event streams, protocol
// revision negotiation and request cancellation. It knows nothing of runs or
// tools: every message goes to the session's handler, which the factory made
// when the session was initialised.
//
// Threads: everything runs as tasks on the executor that `serve` runs on
// (the run time's workers); one task per connection and one per request, so
// several requests of one session run at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cancel.h"
#include "core/json.h"

namespace velk::assistant::local_mcp {

// The head of the HTTP request that carried a message, as received.
struct HttpHead {
  std::string method;
  std::string target;
  // In arrival order; names as the client wrote them, values unchanged.
  std::vector<std::pair<std::string, std::string>> headers;

  // The first header of that name (compared without regard to case).
  std::optional<std::string_view> header(std::string_view name) const;
};

// A JSON-RPC error as sent: a code and a message, never a `data` member.
struct RpcError {
  int code = 0;
  std::string message;
};

// JSON-RPC error codes the server uses.
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

inline RpcError invalid_request(std::string_view message) {
  return {kInvalidRequest, std::string(message)};
}

// What a request's handler may send to the client besides its answer: a
// notification on the stream the request is answered on.
class Peer {
 public:
  virtual ~Peer() = default;
  // False when the client, its stream or its session is gone.
  virtual boost::asio::awaitable<bool> notify(std::string method, Json params) = 0;
};

struct RequestContext {
  // Absent only for a message that did not come over HTTP.
  std::shared_ptr<const HttpHead> head;
  // The params' `_meta` object, or null.
  Json meta;
  // Fired when the client cancels this request ("notifications/cancelled"
  // naming its id) or its MCP session ends. Never fired for a notification.
  rt::CancellationToken cancel;
  std::shared_ptr<Peer> peer;
};

// One per MCP session, made by the factory at the session's "initialize".
class SessionHandler {
 public:
  virtual ~SessionHandler() = default;
  // The result object, or the JSON-RPC error to answer. "initialize" comes
  // here too; the transport then fills in the negotiated protocol revision
  // and its own `serverInfo` where the result has none.
  virtual boost::asio::awaitable<std::expected<Json, RpcError>> request(std::string method,
                                                                        Json params,
                                                                        RequestContext context) = 0;
  // Every notification but "notifications/cancelled", which the transport
  // handles itself (and then also passes on).
  virtual boost::asio::awaitable<void> notification(std::string method, Json params,
                                                    RequestContext context) = 0;
};

struct TransportOptions {
  // Requests to this path and to paths below it are served; no other path.
  std::string path = "/mcp";
  std::function<std::shared_ptr<SessionHandler>()> make_handler;
  // Asked before anything else of every POST, GET and DELETE: the key the
  // request is authorised under (its bearer token), or the error. A POST is
  // answered the error as a JSON-RPC error; a GET or DELETE gets HTTP 401.
  std::function<std::expected<std::string, RpcError>(const HttpHead&)> authorize;
  // Serving stops when it fires; open streams are ended.
  rt::CancellationToken shutdown;
  // A comment line on every open event stream this often.
  std::chrono::milliseconds sse_keepalive{15000};
  // The reconnection delay announced at the start of each event stream.
  std::chrono::milliseconds sse_retry{3000};
  // `serverInfo` of "initialize" when the handler gives none.
  Json server_info;
};

// The newest protocol revision first; "initialize" answers the client's
// requested revision when it is one of these, else the newest.
inline constexpr std::string_view kProtocolRevisions[] = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                          "2024-11-05"};

class Transport : public std::enable_shared_from_this<Transport> {
 public:
  static std::shared_ptr<Transport> create(TransportOptions options);
  virtual ~Transport() = default;

  // Serves the listener until the shutdown token fires (then nothing: the
  // stop is graceful) or accepting fails (the error's text).
  virtual boost::asio::awaitable<std::expected<void, std::string>> serve(
      boost::asio::ip::tcp::acceptor acceptor) = 0;

  // Ends every MCP session whose "initialize" was authorised under `key`:
  // their requests in flight are cancelled, their streams end, and their
  // session ids are answered 404 from now on. Any thread.
  virtual void drop_sessions_of(const std::string& key) = 0;

 protected:
  Transport() = default;
};

}  // namespace velk::assistant::local_mcp
