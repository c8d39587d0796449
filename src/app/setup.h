// The set-up hook: what starts once the window's event loop runs. Four
// background activities, none awaited by the hook or by each other: the
// default skill source's refresh, workspace storage (first workspace,
// every database, then the scheduler), the agent runner and the update
// check. The window never waits on git or on a database.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "agents/scheduler.h"
#include "app/app.h"
#include "workspaces/workspace.h"

namespace velk::db {
class Pool;
}

namespace velk::setup {

// Opens one workspace's database at start-up; open_workspace_db (app/app_state.h)
// unless a test watches the opens.
using OpenWorkspaceDb = workspaces::OpenWorkspaceDb;

// At most this many databases open at once during start-up.
inline constexpr std::size_t kMaxConcurrentOpens = 8;

// The descriptors the app needs besides one lock per workspace: the idle
// database connections it keeps (three each), its sockets, terminals, agent
// processes and their pipes.
inline constexpr std::size_t kDescriptorsBesidesWorkspaces = 512;

// The sentence that says the hard limit on open files is too low for
// `workspaces` workspaces, or nothing when it is high enough (or unlimited).
std::optional<std::string> descriptor_shortage(std::size_t workspaces, std::uint64_t hard_limit);

struct StorageOptions {
  OpenWorkspaceDb open;  // empty: open_workspace_db
};

// Main thread; returns at once. The future is ready once storage
// initialisation (the scheduler fill included) has ended; the window never
// waits for it, velk-cmd does before it exits.
std::shared_future<void> run_setup_hook(const AppHandle& app);

// Creates the configured workspace directories, a first workspace titled
// "Default" when there is none, opens every workspace database (most
// recently updated first, at most 8 at a time), then fills the scheduler
// (the state's) whatever happened before. Failures end in one warning.
boost::asio::awaitable<void> initialize_workspace_storage(AppHandle app,
                                                          StorageOptions options = {});

// The steps before the scheduler fill; the error is the warning's text.
boost::asio::awaitable<std::expected<void, std::string>> prepare_workspace_storage(
    std::shared_ptr<AppState> state, StorageOptions options = {});

}  // namespace velk::setup
