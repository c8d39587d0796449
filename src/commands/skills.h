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

#include "app/app.h"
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

}  // namespace velk::commands
