#include "assistant/tools/store_seam.h"

#include <mutex>

#include "core/ids.h"

namespace velk::assistant::tools::store {

namespace {
std::mutex lookup_mu;
SessionLookup& lookup_slot() {
  static SessionLookup slot;
  return slot;
}
}  // namespace

void set_session_lookup(SessionLookup lookup) {
  std::lock_guard lock(lookup_mu);
  lookup_slot() = std::move(lookup);
}

boost::asio::awaitable<std::expected<std::optional<AssistantSession>, std::string>> get_session(
    std::shared_ptr<db::Pool>, std::string session_id) {
  SessionLookup lookup;
  {
    std::lock_guard lock(lookup_mu);
    lookup = lookup_slot();
  }
  if (!lookup) co_return std::optional<AssistantSession>();
  co_return lookup(session_id);
}

std::expected<void, std::string> emit_event(const AppHandle& app, const AssistantSession& session,
                                            const std::optional<std::string>& run_id,
                                            std::string_view type, Json payload) {
  Json envelope = Json::object();
  envelope["sessionId"] = session.id;
  if (run_id) envelope["runId"] = *run_id;
  if (session.context.workspace_id) envelope["workspaceId"] = *session.context.workspace_id;
  envelope["timestamp"] = now_ms();
  Json event = Json::object();
  event["type"] = std::string(type);
  event["payload"] = std::move(payload);
  envelope["event"] = std::move(event);
  app.emit("assistant://event", envelope);
  return {};
}

}  // namespace velk::assistant::tools::store
