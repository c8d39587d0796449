#include "app/setup.h"

#include <fmt/format.h>
#include <sys/resource.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <system_error>
#include <utility>
#include <vector>

#include "agents/init.h"
#include "agents/runner.h"
#include "app/app_state.h"
#include "config/skill_sources.h"
#include "config/workspace_config.h"
#include "core/files.h"
#include "core/heap.h"
#include "core/ids.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/try.h"
#include "db/pool.h"
#include "db/workspace_db.h"
#include "updates/updates.h"
#include "workspaces/workspace.h"

namespace velk::setup {

namespace {

namespace asio = boost::asio;
using Finished =
    asio::experimental::concurrent_channel<void(boost::system::error_code, WorkspaceDbOutcome)>;

OpenWorkspaceDb opener(const StorageOptions& options) {
  if (options.open) return options.open;
  return [](std::filesystem::path root) { return open_workspace_db(std::move(root)); };
}

std::expected<void, std::string> create_workspace_dirs(
    const std::vector<std::filesystem::path>& dirs) {
  for (const auto& dir : dirs) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
      return std::unexpected(fmt::format("Failed to create workspace dir {}: {}", dir.string(),
                                         files::os_error(ec.value())));
    }
  }
  return {};
}

asio::awaitable<std::expected<void, std::string>> create_first_workspace(
    std::shared_ptr<AppState> state, OpenWorkspaceDb open) {
  std::string title = "Default";
  VELK_CO_TRY_VOID(
      co_await workspaces::create_workspace(std::move(state), std::move(title), std::move(open)));
  co_return std::expected<void, std::string>{};
}

// One start-up open; its outcome goes to the queue the opener loop reads,
// which drops the pool when it has given up.
asio::awaitable<void> open_one(std::shared_ptr<Finished> finished, OpenWorkspaceDb open,
                               std::string id, std::filesystem::path root) {
  WorkspaceDbOutcome outcome = std::unexpected(std::string("the open did not finish"));
  try {
    auto pool = co_await open(root);
    outcome = WorkspaceDbOpen{std::move(id), std::move(root), std::move(pool)};
  } catch (const std::exception& e) {
    outcome = std::unexpected(std::string(e.what()));
  } catch (...) {
    outcome = std::unexpected(std::string("unknown failure"));
  }
  const boost::system::error_code no_error;
  auto token = asio::as_tuple(asio::use_awaitable);
  co_await finished->async_send(no_error, std::move(outcome), token);
}

// Opens every workspace of the index with `open`, or, when it is empty,
// with open_workspace_db on threads of the pass's own.
asio::awaitable<std::expected<void, std::string>> open_all_workspaces(
    std::shared_ptr<AppState> state, OpenWorkspaceDb open) {
  VELK_CO_TRY_MAP(auto locators, state->workspace_index->read([](const WorkspaceIndex& index) {
    return index.locators_sorted();
  }),
                  index_lock_error);

  auto finished = std::make_shared<Finished>(rt::runtime().executor(), kMaxConcurrentOpens);
  // The opens run, and take their blocking steps, on threads that end with
  // the pass, and those take with them what the closed connections left in
  // their caches (db::OpeningThreads).
  db::OpeningThreads openers(kMaxConcurrentOpens);
  if (!open)
    open = [&openers](std::filesystem::path root) {
      return open_workspace_db(std::move(root), &openers);
    };
  std::size_t running = 0;
  auto settle_one = [&]() -> asio::awaitable<std::expected<void, std::string>> {
    auto token = asio::as_tuple(asio::use_awaitable);
    auto [ec, outcome] = co_await finished->async_receive(token);
    --running;
    if (ec)
      co_return std::unexpected(
          fmt::format("Workspace DB initialization task failed: {}", ec.message()));
    co_return attach_workspace_db_result(state->workspace_index, std::move(outcome));
  };

  std::expected<void, std::string> result;
  for (auto& locator : locators) {
    asio::co_spawn(openers.tasks(),
                   open_one(finished, open, std::move(locator.id), std::move(locator.root)),
                   asio::detached);
    ++running;
    if (running == kMaxConcurrentOpens) {
      result = co_await settle_one();
      if (!result) break;
    }
  }
  while (result && running > 0) result = co_await settle_one();
  // Giving up early: what the opens still running open is dropped as they
  // end, and the threads they use end after them.
  while (running > 0) {
    auto token = asio::as_tuple(asio::use_awaitable);
    auto dropped = co_await finished->async_receive(token);
    --running;
  }
  auto finish = [&openers] { openers.finish(); };
  co_await rt::blocking(std::move(finish));
  // The index's entries, made again among what the opens left.
  (void)state->workspace_index->with([](WorkspaceIndex& index) { index.compact(); });
  heap::release_free_pages_soon();
  co_return result;
}

// Said once at start, so that a fleet too large for the system's limit
// shows why, rather than as commands failing here and there later.
void warn_when_descriptors_short(std::size_t workspaces) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max == RLIM_INFINITY) return;
  if (auto sentence = descriptor_shortage(workspaces, limit.rlim_max)) {
    log::warn(kLogTarget, *sentence,
              {log::kv("workspaces", workspaces),
               log::kv("hard_limit", static_cast<std::uint64_t>(limit.rlim_max))});
  }
}

}  // namespace

std::optional<std::string> descriptor_shortage(std::size_t workspaces, std::uint64_t hard_limit) {
  const std::uint64_t needed = workspaces + kDescriptorsBesidesWorkspaces;
  if (hard_limit >= needed) return std::nullopt;
  return fmt::format(
      "The system lets VELK open at most {} files, too few for {} workspaces: some commands will "
      "fail "
      "until the hard limit on open files (ulimit -Hn) is raised to at least {}.",
      hard_limit, workspaces, needed);
}

asio::awaitable<std::expected<void, std::string>> prepare_workspace_storage(
    std::shared_ptr<AppState> state, StorageOptions options) {
  VELK_CO_TRY(auto config, state->app_config());

  auto dirs = config.expanded_workspace_dirs();
  auto make_dirs = [dirs]() { return create_workspace_dirs(dirs); };
  VELK_CO_TRY_VOID(co_await rt::blocking(std::move(make_dirs)));

  VELK_CO_TRY_MAP(auto count, state->workspace_index->read([](const WorkspaceIndex& index) {
    return index.size();
  }),
                  index_lock_error);
  warn_when_descriptors_short(count);
  if (count == 0) co_return co_await create_first_workspace(state, opener(options));
  // Every database is open for a moment; what the connections let go of
  // goes back to the system once their closes stop (db::Connection).
  auto opened = co_await open_all_workspaces(state, std::move(options.open));
  co_return opened;
}

asio::awaitable<void> initialize_workspace_storage(AppHandle app, StorageOptions options) {
  auto state = app.state;
  if (!state) co_return;
  auto prepared = co_await prepare_workspace_storage(state, std::move(options));
  if (!prepared) {
    log::warn(kLogTarget,
              fmt::format("Failed to initialize workspace storage: {}", prepared.error()));
  }
  co_await agents::init::populate_scheduler_from_workspace_agents(state, state->scheduler);
}

namespace {

asio::awaitable<void> refresh_default_skill_source(AppHandle app) {
  if (!app.state) co_return;
  auto synced = co_await config::sync_default_skill_source(app.state->config_manager);
  if (!synced)
    log::warn(kLogTarget, fmt::format("Failed to sync default skill source: {}", synced.error()));
}

asio::awaitable<void> storage_then_signal(AppHandle app, std::shared_ptr<std::promise<void>> done) {
  // Set however the work ends, a throw included.
  struct Signal {
    std::shared_ptr<std::promise<void>> done;
    ~Signal() { done->set_value(); }
  } signal{std::move(done)};
  co_await initialize_workspace_storage(std::move(app));
}

}  // namespace

std::shared_future<void> run_setup_hook(const AppHandle& app) {
  auto storage_done = std::make_shared<std::promise<void>>();
  std::shared_future<void> storage_future = storage_done->get_future().share();
  rt::spawn(refresh_default_skill_source(app), "default skill source refresh");
  rt::spawn(storage_then_signal(app, std::move(storage_done)), "workspace storage");
  agents::runner::start_agent_runner(app, app.state->scheduler);
  app_updates::spawn_startup_check(app);
  return storage_future;
}

}  // namespace velk::setup
