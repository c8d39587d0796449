// The skill source commands: list skills and sources, read the catalogue
// with discovery diagnostics, add, enable, refresh and delete sources.
//
// Threads: the synchronous bodies walk the skill directories (discovery is
// blocking), so the table marks them `kOffMain` and runs them on the
// blocking pool, never on the GTK main thread. The asynchronous ones hand
// their git work, configuration saves and the workspace sweep's file work to
// the blocking pool; the sweep awaits workspace opens between them. The
// configuration manager's lock is held only for one
// manager call at a time, never across git work or the sweep.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "app.h"
#include "commands/args.h"
#include "core/ipc.h"

namespace velk {
struct AppState;
}

namespace velk::commands {

CallResult skills_list(const AppHandle& app, const Args& args);
CallResult skills_catalog(const AppHandle& app, const Args& args);
CallResult skill_sources_list(const AppHandle& app, const Args& args);
CallResult skill_source_set_enabled(const AppHandle& app, const Args& args);

boost::asio::awaitable<CallResult> skill_source_add(AppHandle app, Args args);
boost::asio::awaitable<CallResult> skill_source_refresh(AppHandle app, Args args);
boost::asio::awaitable<CallResult> skill_source_delete(AppHandle app, Args args);

// Start-up's refresh of the default skill source from its remote: nothing
// when the source is missing, disabled or local. The error is the warning's
// text ("Lock error: {}", git's failure, "Failed to update default skill
// source: {}").
boost::asio::awaitable<std::expected<void, std::string>> sync_default_skill_source(AppHandle app);

// Removes the skills of the source `source_id` from every workspace agent.
// Only files in which an agent changes are saved, and only while this
// instance has the workspace open (AppState::workspace_db, whose pool holds
// the workspace lock). A workspace whose configuration cannot be loaded, or
// whose database cannot be opened, is logged and skipped. One that is open in
// another VELK instance ends the sweep with "Workspace {root} is open in
// another VELK instance.": nothing of it is changed, the delete fails and
// keeps the source, and repeating it once that instance is gone finishes the
// work.
boost::asio::awaitable<std::expected<void, std::string>> sweep_workspace_agent_skill_ids(
    std::shared_ptr<AppState> state, std::string source_id);

}  // namespace velk::commands
