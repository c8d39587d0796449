// The two services of the session store the tools use: loading a session
// and emitting an assistant event. Kept in this one place so that the
// store's own `repository::get_session` and `events::emit_event` replace
// them without touching the tools.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app.h"
#include "assistant/session.h"
#include "core/json.h"

namespace velk::db {
class Pool;
}

namespace velk::assistant::tools::store {

using SessionLookup = std::function<std::expected<std::optional<AssistantSession>, std::string>(
    const std::string& session_id)>;

// Until the store reads sessions, whoever runs tools names where sessions
// come from (the tool driver, tests). Without one no session is found.
void set_session_lookup(SessionLookup lookup);

// The session with that id, or none; "Failed to load assistant session: {}"
// on a database failure.
boost::asio::awaitable<std::expected<std::optional<AssistantSession>, std::string>> get_session(
    std::shared_ptr<db::Pool> db, std::string session_id);

// Wraps {"type", "payload"} in the assistant event envelope of `session`
// and emits it as "assistant://event".
std::expected<void, std::string> emit_event(const AppHandle& app, const AssistantSession& session,
                                            const std::optional<std::string>& run_id,
                                            std::string_view type, Json payload);

}  // namespace velk::assistant::tools::store
