// The receiving end of an MCP OAuth login's browser redirect: a small HTTP
// server on 127.0.0.1 at a port the system picks, serving only GET
// "/oauth/mcp/callback". The first redirect that carries the login's state
// hands one result (the code, or the error) to the login; every redirect
// whose query could be read gets the same small page. The issuer is
// checked by finishing the login.
//
// Threads: the server is a task of its own on the run time, one task per
// connection. The result slot's mutex makes the hand-over exactly once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/cancel.h"
#include "core/runtime.h"

namespace velk::mcp {

inline constexpr std::string_view kOAuthCallbackPath = "/oauth/mcp/callback";

struct McpOAuthCallback {
  std::string code;                   // as received, not trimmed
  std::string state;                  // as received, not trimmed
  std::optional<std::string> issuer;  // "iss" unless blank

  bool operator==(const McpOAuthCallback&) const = default;
};

using McpOAuthCallbackResult = std::expected<McpOAuthCallback, std::string>;

// The redirect's parameters of interest; others are ignored.
struct CallbackQuery {
  std::optional<std::string> code;
  std::optional<std::string> state;
  std::optional<std::string> iss;
  std::optional<std::string> error;
  std::optional<std::string> error_description;
};

// A query string (without "?") as form-encoded pairs; "duplicate field
// `code`" and the like when one of the five keys comes twice.
std::expected<CallbackQuery, std::string> read_callback_query(std::string_view query);

// "OAuth authorization failed: {error}[: {description}]", "OAuth callback
// did not include an authorization code", "OAuth callback did not include
// state", or the callback.
McpOAuthCallbackResult callback_result(const CallbackQuery& query);

// The page every readable callback is answered with.
std::string_view oauth_callback_page();

struct CallbackSlot;

// One login's listener. Destroying it stops the server (the port then
// refuses connections once open requests are answered), so a login that
// ends in any way, dropped with its record, frees its port.
class McpOAuthCallbackListener {
 public:
  McpOAuthCallbackListener(std::string redirect_uri, rt::CancellationToken shutdown,
                           rt::OneshotReceiver<McpOAuthCallbackResult> result,
                           std::shared_ptr<CallbackSlot> slot);

  // Only a callback carrying this state delivers its result; others (and
  // every callback before this is called) get the page and change nothing,
  // so a stray or forged redirect cannot end the login.
  void expect_state(std::string state);

  // "http://127.0.0.1:<port>/oauth/mcp/callback".
  const std::string& redirect_uri() const { return redirect_uri_; }
  const rt::CancellationToken& shutdown() const { return shutdown_; }
  rt::OneshotReceiver<McpOAuthCallbackResult>& result() { return result_; }

 private:
  struct StopOnDrop {
    explicit StopOnDrop(rt::CancellationToken t) : token(std::move(t)) {}
    StopOnDrop(const StopOnDrop&) = delete;
    StopOnDrop& operator=(const StopOnDrop&) = delete;
    ~StopOnDrop() { token.cancel(); }
    rt::CancellationToken token;
  };
  std::string redirect_uri_;
  rt::CancellationToken shutdown_;
  rt::OneshotReceiver<McpOAuthCallbackResult> result_;
  std::shared_ptr<CallbackSlot> slot_;
  std::unique_ptr<StopOnDrop> stop_;
};

// "Failed to bind OAuth callback listener: {}", "Failed to read OAuth
// callback listener address: {}" with the system's text.
boost::asio::awaitable<std::expected<McpOAuthCallbackListener, std::string>>
start_callback_listener();

}  // namespace velk::mcp
