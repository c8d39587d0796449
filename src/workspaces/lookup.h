// Finding what an assistant command works on: the workspace database that
// holds a session or a run, a provider connection, a session's refreshed
// execution settings and its image files. Shared by the assistant commands,
// the run tasks and the background agent runner. Errors are full sentences
// that the calling command passes on unchanged.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "assistant/store/repository.h"
#include "config/execution.h"
#include "workspaces/services.h"

namespace velk::workspaces::lookup {

using assistant::AssistantRun;
using assistant::AssistantSession;
using PoolPtr = std::shared_ptr<db::Pool>;

struct SessionInPool {
  PoolPtr pool;
  AssistantSession session;
  std::string workspace_id;
};
struct RunInPool {
  PoolPtr pool;
  AssistantRun run;
  std::string workspace_id;
};

// The known workspaces, most recently updated first: "Workspace index lock
// error: {}".
std::expected<std::vector<WorkspaceLocator>, std::string> locators_by_recency(
    WorkspaceServices& services);

// The workspace a session belongs to: its own, else the one of the agent it
// runs as.
const std::optional<std::string>& session_workspace(const assistant::SessionContext& context);

// Where sessions (or runs) were last seen: id to workspace id, so that a
// lookup opens the one database that holds the row instead of every
// workspace until it finds it. A hint only, never the truth: each use is
// checked against the database, and a miss or a wrong hint falls back to
// asking every workspace (a session scan records the sessions of each
// database it reads on the way). Nothing of it is stored, so a crash loses
// nothing but the hints. Only ids in the lower-case hyphenated UUID form
// are kept, at most `kLimit` of them (past that it starts afresh).
// Thread-safe; nothing waits while holding its lock.
class Places {
 public:
  static constexpr std::size_t kLimit = 1 << 16;

  std::optional<std::string> find(std::string_view session_id) const;
  void remember(std::string_view session_id, std::string_view workspace_id);
  void forget(std::string_view session_id);
  std::size_t size() const;

 private:
  struct Key {
    std::uint64_t hi = 0, lo = 0;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept {
      return k.hi ^ (k.lo * 0x9e3779b97f4a7c15ULL);
    }
  };
  static std::optional<Key> key_of(std::string_view session_id);

  mutable std::mutex mu_;
  std::unordered_map<Key, std::uint32_t, KeyHash> places_;          // guarded by mu_
  std::vector<std::string> workspaces_;                             // guarded by mu_
  std::unordered_map<std::string, std::uint32_t> workspace_slots_;  // guarded by mu_
};

// The process's hints, one set for sessions and one for runs.
// Process-wide because a hint names a database on disk, not anything of a
// state: a state started again in the same process finds its sessions
// through the hints the last one left, and since a hint is checked before
// it is believed, states of one process can only mislead each other into a
// scan.
Places& session_places();
Places& run_places();

// The session's workspace from its hint, else asks every known workspace,
// most recently updated first; in that scan the first database that cannot
// be opened or read ends the search with its error. Not found anywhere:
// "Assistant session not found: {}".
boost::asio::awaitable<std::expected<SessionInPool, std::string>> session_pool(
    WorkspaceServices& services, std::string session_id);
// The pool of the workspace the session's hint names, with nothing read:
// for a command that needs only the pool and checks in its own read that
// the session is there, calling `session_pool` when it is not (which drops
// a wrong hint). None without a hint, or when that workspace cannot be
// opened.
boost::asio::awaitable<std::optional<PoolPtr>> hinted_session_pool(WorkspaceServices& services,
                                                                   std::string_view session_id);
// The run's workspace from its hint (noted where a run was found or
// created), else asks every known workspace as above: "Assistant run not
// found: {}".
boost::asio::awaitable<std::expected<RunInPool, std::string>> run_pool(WorkspaceServices& services,
                                                                       std::string run_id);

// A copy of the connection (its enabled flag is not looked at): "Lock error:
// {}", "Provider connection not found: {}".
std::expected<ProviderConnection, std::string> provider_connection(WorkspaceServices& services,
                                                                   std::string_view connection_id);

// The execution settings of the agent the session runs as, when they differ
// from the ones stored with the session; none when they are equal or the
// agent or its workspace is no longer known. Reads the workspace's file on
// the blocking pool.
boost::asio::awaitable<std::expected<std::optional<ExecutionCapabilityConfig>, std::string>>
fresh_execution_for_session(WorkspaceServices& services, const AssistantSession& session);

// The stored image paths joined onto the workspace root (nothing is looked
// up on disk).
std::vector<std::filesystem::path> resolve_session_image_files(
    const std::filesystem::path& workspace_root, const std::set<std::string>& stored_paths);

}  // namespace velk::workspaces::lookup
