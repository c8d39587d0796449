// A workspace's own configuration, <root>/.velk/config.json: identity, title
// and times, preferred provider connection, default (manager) agent, the
// roster of agents and the schedule.
//
// The file is always written whole and atomically (a new temporary file
// beside it, synced, renamed over: files::write_atomic), so a reader sees the
// old or the new file, never part of one; a link planted in `.velk` is never
// followed. A new workspace's first file is written with `save`; every change
// after that is one load-modify-save through `update`, under UPDATE_LOCK.
//
// Locking: UPDATE_LOCK is one process-wide mutex for all workspaces' files.
// `load` and `save` take no lock. Callers that refresh the workspace index
// with the configuration `update` returns take the index's lock only after
// `update` has returned: UPDATE_LOCK is never held while the index's lock is
// taken. Edits run under UPDATE_LOCK and so must not call `update` again nor
// take the index's lock.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "config/provider_connection.h"
#include "config/schedule_kind.h"
#include "config/workspace_agent.h"
#include "core/codec.h"
#include "core/try.h"

namespace velk {

struct WorkspaceSchedule {
  bool enabled = false;
  bool paused = false;
  ScheduleKind kind;
  std::optional<std::int64_t> next_run_at_unix_ms;  // kept by the scheduler
  // Why the schedule has no next run for its manager (the manager is
  // disabled, or the runner stopped it); absent while it runs as set.
  std::optional<std::string> halted_reason;
  bool operator==(const WorkspaceSchedule&) const = default;
  VELK_RECORD(WorkspaceSchedule, defaulted("enabled", &T::enabled), defaulted("paused", &T::paused),
              defaulted("kind", &T::kind), optional("nextRunAtUnixMs", &T::next_run_at_unix_ms),
              optional("haltedReason", &T::halted_reason));
};

struct WorkspaceConfig {
  std::uint32_t version = 1;  // written back as read
  std::string id;
  std::string title;
  std::int64_t created_at = 0;  // Unix milliseconds; 0 below means never
  std::int64_t updated_at = 0;  // set by the edits, not by `update`
  std::int64_t last_run_completed_at = 0;
  std::int64_t last_opened_at = 0;
  std::int64_t starred_at = 0;  // 0: not starred
  std::optional<std::string> preferred_provider_connection_id;
  std::string default_agent_id;
  WorkspaceSchedule schedule;
  std::vector<WorkspaceAgent> agents;  // roster order

  // A new workspace with the default schedule and one manager agent.
  static WorkspaceConfig create(std::string id, std::string title, std::int64_t now_ms,
                                std::string manager_agent_id);

  // Prefers the first enabled connection (in the global configuration's
  // order) and makes it the default agent's only one. Without an enabled
  // connection nothing changes, not even `updated_at`.
  void attach_default_provider(std::span<const ProviderConnection> connections,
                               std::int64_t now_ms);

  // The first agent with the id, or null.
  WorkspaceAgent* find_agent(std::string_view agent_id);
  const WorkspaceAgent* find_agent(std::string_view agent_id) const;

  bool operator==(const WorkspaceConfig&) const = default;
  VELK_RECORD(WorkspaceConfig, defaulted("version", &T::version), required("id", &T::id),
              required("title", &T::title), required("createdAt", &T::created_at),
              required("updatedAt", &T::updated_at),
              defaulted("lastRunCompletedAt", &T::last_run_completed_at),
              defaulted("lastOpenedAt", &T::last_opened_at), defaulted("starredAt", &T::starred_at),
              optional("preferredProviderConnectionId", &T::preferred_provider_connection_id),
              required("defaultAgentId", &T::default_agent_id), defaulted("schedule", &T::schedule),
              defaulted("agents", &T::agents));
};

// Why loading or saving a workspace's file failed. Callers show `text()`.
struct WorkspaceConfigError {
  enum class Kind { Io, Parse, Serialize };

  Kind kind;
  // Io: "read", "create directory", "create", "write", "sync" or "rename".
  std::string operation;
  std::filesystem::path path;  // Io, Parse: the file or directory concerned
  std::string source;          // the system's, the reader's or the writer's message

  // "Failed to {operation} {path}: {source}", "Failed to parse {path}:
  // {source}", "Failed to serialize workspace config: {source}".
  std::string text() const;
};

// The user's answer to one segment of a shell command that waited for
// approval. Only the always-variants change anything stored.
enum class DecisionScope { Agent };

namespace segment_decision {
struct AllowOnce {
  bool operator==(const AllowOnce&) const = default;
  VELK_RECORD(AllowOnce);
};
struct AllowAlways {
  DecisionScope scope = DecisionScope::Agent;
  std::string prefix;  // as the user chose it; trimmed when stored
  bool operator==(const AllowAlways&) const = default;
  VELK_RECORD(AllowAlways, required("scope", &T::scope), required("prefix", &T::prefix));
};
struct DenyOnce {
  bool operator==(const DenyOnce&) const = default;
  VELK_RECORD(DenyOnce);
};
struct DenyAlways {
  DecisionScope scope = DecisionScope::Agent;
  std::string prefix;
  bool operator==(const DenyAlways&) const = default;
  VELK_RECORD(DenyAlways, required("scope", &T::scope), required("prefix", &T::prefix));
};
}  // namespace segment_decision

using SegmentDecision = std::variant<segment_decision::AllowOnce, segment_decision::AllowAlways,
                                     segment_decision::DenyOnce, segment_decision::DenyAlways>;

namespace permissions {
// Appends each always-decision's trimmed, non-empty prefix to the agent's
// allowed or blocked command prefixes unless the list already holds it
// (exact comparison; an earlier decision of the same list counts). True when
// anything was appended. Sets no time.
bool apply_decisions_to_shell_policy(WorkspaceAgent& agent,
                                     std::span<const SegmentDecision> decisions);
}  // namespace permissions

namespace config::workspace_config {

// Serialises every load-modify-save of an existing workspace's file, on all
// workspaces (also the skill sweep and the path-grant persistence, which do
// their own). An edit that throws releases it on the way out; the next
// holder simply takes it.
extern std::mutex UPDATE_LOCK;

// <root>/.velk/config.json
std::filesystem::path config_path(const std::filesystem::path& root);

// Reads and normalises the file (MCP references with an empty id are
// dropped); never writes or creates anything.
std::expected<WorkspaceConfig, WorkspaceConfigError> load(const std::filesystem::path& root);

// Writes the whole file atomically, creating `.velk` (0700) when missing.
// Takes no lock: only for a workspace nobody else knows yet, or from inside
// a holder of UPDATE_LOCK.
std::expected<void, WorkspaceConfigError> save(const std::filesystem::path& root,
                                               const WorkspaceConfig& config);

// The text `save` writes: two-space indentation, no final line break.
std::string to_text(const WorkspaceConfig& config);

// What `update` gives: the edit's value and the configuration as saved.
template <class T>
struct Updated {
  T value;
  WorkspaceConfig config;
};
template <>
struct Updated<void> {
  WorkspaceConfig config;
};

namespace detail {
template <class R>
struct EditResult {  // an edit that cannot fail
  using value_type = R;
  static constexpr bool fallible = false;
};
template <class V>
struct EditResult<std::expected<V, std::string>> {
  using value_type = V;
  static constexpr bool fallible = true;
};
}  // namespace detail

template <class F>
using EditValue =
    typename detail::EditResult<std::invoke_result_t<F&, WorkspaceConfig&>>::value_type;

// Under UPDATE_LOCK: loads the configuration of `root`, runs `edit` on it and
// saves it, changed or not. The edit gives a value, or an
// std::expected<value, std::string> whose error ends the update unsaved with
// that text unchanged. A failed load or save gives the error's text.
template <class F>
std::expected<Updated<EditValue<F>>, std::string> update(const std::filesystem::path& root,
                                                         F&& edit);

// ---- edits that other subsystems run through `update` -------------------

// Removes every reference to a deleted MCP server from every agent, stamping
// the agents it changed and then the configuration with one reading of the
// clock. True when any agent changed.
bool remove_mcp_server_refs(WorkspaceConfig& config, std::string_view server_id);

// Saves one approval's always-decisions into the agent's shell policy and
// stamps the agent and the configuration when a prefix was added. Fails with
// "Workspace agent not found: {agent id}" when no agent has the id.
std::expected<void, std::string> persist_decisions(WorkspaceConfig& config,
                                                   std::string_view agent_id,
                                                   std::span<const SegmentDecision> decisions);

}  // namespace config::workspace_config

template <class F>
std::expected<config::workspace_config::Updated<config::workspace_config::EditValue<F>>,
              std::string>
config::workspace_config::update(const std::filesystem::path& root, F&& edit) {
  using R = std::invoke_result_t<F&, WorkspaceConfig&>;
  using V = EditValue<F>;
  std::lock_guard lock(UPDATE_LOCK);
  VELK_TRY_MAP(WorkspaceConfig config, load(root), error_text);

  auto finish = [&](auto&&... value) -> std::expected<Updated<V>, std::string> {
    VELK_TRY_VOID_MAP(save(root, config), error_text);
    return Updated<V>{std::forward<decltype(value)>(value)..., std::move(config)};
  };

  if constexpr (detail::EditResult<R>::fallible) {
    if constexpr (std::is_void_v<V>) {
      VELK_TRY_VOID(edit(config));
      return finish();
    } else {
      VELK_TRY(auto r, edit(config));
      return finish(std::move(r));
    }
  } else if constexpr (std::is_void_v<V>) {
    edit(config);
    return finish();
  } else {
    V value = edit(config);
    return finish(std::move(value));
  }
}

}  // namespace velk

template <>
struct velk::json::Enum<velk::DecisionScope> {
  static constexpr std::string_view name = "DecisionScope";
  static constexpr std::array values = {
      std::pair{velk::DecisionScope::Agent, std::string_view("agent")}};
};

template <>
struct velk::json::Tagged<velk::SegmentDecision> {
  static constexpr std::string_view name = "SegmentDecision";
  static constexpr std::string_view tag = "kind";
  static constexpr std::array<std::string_view, 4> tags = {"allowOnce", "allowAlways", "denyOnce",
                                                           "denyAlways"};
  static constexpr std::array<std::string_view, 4> variants = {"AllowOnce", "AllowAlways",
                                                               "DenyOnce", "DenyAlways"};
};
