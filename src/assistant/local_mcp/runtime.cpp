/*
 * Ties bearer tokens to runs. `bind_run` stores a binding under a fresh token and returns a guard;
 * while that guard lives, a request whose Authorization header carries the token resolves to the
 * run. Releasing the guard cancels the binding, removes the entry and drops the token's transport
 * sessions, in that order. The guard and the lookups share one `Bindings`, whose mutex is held
 * exclusively for changes and shared for lookups.
 */
#include "assistant/local_mcp/runtime.h"

#include <fmt/format.h>

#include "core/ids.h"

namespace velk::assistant::local_mcp {

namespace {

bool visible_ascii_or_tab(std::string_view s) {
  for (unsigned char c : s)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

std::string_view trim_blanks(std::string_view s) {
  constexpr std::string_view kBlanks = " \t";
  auto first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(kBlanks);
  return s.substr(first, last - first + 1);
}

}  // namespace

// ---- bindings -------------------------------------------------------------

BindingGuard::BindingGuard(std::string token, std::shared_ptr<Bindings> bindings,
                           rt::CancellationToken cancel)
    : token_(std::move(token)), bindings_(std::move(bindings)), cancel_(std::move(cancel)) {}

BindingGuard& BindingGuard::operator=(BindingGuard&& other) noexcept {
  // Without this test a self-assignment would release the very binding it is meant to keep.
  if (this != &other) {
    release();
    token_ = std::move(other.token_);
    bindings_ = std::move(other.bindings_);
    cancel_ = std::move(other.cancel_);
  }
  return *this;
}

BindingGuard::~BindingGuard() { release(); }

void BindingGuard::release() {
  // Empty after a move or an earlier release, which makes a second call harmless and leaves a
  // moved-from guard nothing to end.
  if (!bindings_) return;
  auto bindings = std::move(bindings_);
  bindings_.reset();
  // Calls in flight end before the token stops working, so none of them can
  // outlive its run unnoticed.
  cancel_.cancel();
  // Declared outside the locked block so that the sessions are dropped after the mutex is free. It
  // stays null when the transport is already gone.
  std::shared_ptr<Transport> transport;
  {
    std::unique_lock lock(bindings->mutex);
    bindings->runs.erase(token_);
    transport = bindings->transport.lock();
  }
  // A killed CLI never ends its MCP sessions itself.
  if (transport) transport->drop_sessions_of(token_);
}

LocalMcpRuntime::LocalMcpRuntime(AppHandle app, std::string base_url,
                                 rt::CancellationToken shutdown, std::shared_ptr<Bindings> bindings)
    : app_(std::move(app)),
      base_url_(std::move(base_url)),
      shutdown_(std::move(shutdown)),
      bindings_(std::move(bindings)) {}

// The binding lasts as long as the returned guard, so a caller that discards the guard ends the
// binding at once.
BindingGuard LocalMcpRuntime::bind_run(ToolBinding binding) const {
  std::string token = new_uuid();
  // The stored entry and the guard hold the same cancellation: when the guard releases, calls
  // already running on a copy of the `BoundRun` see it. It is separate from the run's own
  // `binding.cancel`.
  rt::CancellationToken cancel;
  {
    std::unique_lock lock(bindings_->mutex);
    bindings_->runs.insert_or_assign(token, BoundRun{std::move(binding), cancel});
  }
  return BindingGuard(std::move(token), bindings_, cancel);
}

// The result is a view into `authorization` and must not outlive it. "Bearer  abc " yields "abc";
// a scheme followed by blanks alone yields none.
std::optional<std::string_view> bearer_token(std::string_view authorization) {
  constexpr std::string_view kScheme = "Bearer ";
  if (!visible_ascii_or_tab(authorization)) return std::nullopt;
  if (!authorization.starts_with(kScheme)) return std::nullopt;
  auto token = trim_blanks(authorization.substr(kScheme.size()));
  if (token.empty()) return std::nullopt;
  return token;
}

std::expected<BoundRun, RpcError> LocalMcpRuntime::binding_from_head(const HttpHead* head) const {
  if (!head) return std::unexpected(invalid_request(kMissingBearer));
  auto authorization = head->header("Authorization");
  if (!authorization) return std::unexpected(invalid_request(kMissingBearer));
  auto token = bearer_token(*authorization);
  if (!token) return std::unexpected(invalid_request(kMissingBearer));
  // Lookups may run side by side, but not during a bind or release.
  std::shared_lock lock(bindings_->mutex);
  auto found = bindings_->runs.find(*token);
  if (found == bindings_->runs.end()) return std::unexpected(invalid_request(kInvalidBearer));
  // Returns a copy, made while the lock is still held, because a release may erase the entry right
  // afterwards.
  return found->second;
}

std::expected<BoundRun, RpcError> LocalMcpRuntime::binding_from_request(
    const RequestContext& context) const {
  return binding_from_head(context.head.get());
}

Json tool_definition_to_mcp(tools::ToolDefinition definition) {
  Json tool = Json::object();
  tool["annotations"] = Json{{"openWorldHint", true}};
  tool["description"] = std::move(definition.description);
  // A schema that is not an object is replaced by {}, so `inputSchema` is an object in either
  // case.
  tool["inputSchema"] =
      definition.input_schema.is_object() ? std::move(definition.input_schema) : Json::object();
  // The name is copied here and moved on the next line; swapping the two would read a moved-from
  // string.
  tool["name"] = definition.name;
  tool["title"] = std::move(definition.name);
  return tool;
}

}  // namespace velk::assistant::local_mcp
