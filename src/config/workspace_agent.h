// One agent of a workspace's roster, the references it keeps to skills and
// MCP servers, and the conversions between those references and the ids
// that commands and the UI use. camelCase keys, like the workspace file
// that holds the agents.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/app_config.h"
#include "config/execution.h"
#include "config/schedule_kind.h"
#include "core/codec.h"

namespace velk {

// A skill is stored by where it comes from, not by the id of a configured
// source: ids change when a source is removed and added again, the
// repository address or the personal directory does not.
namespace skill_ref {
struct Bundled {  // the default skill source
  std::string slug;
  bool operator==(const Bundled&) const = default;
  VELK_RECORD(Bundled, required("slug", &T::slug));
};
struct Personal {  // the personal skill directory; also a whole unresolved skill id
  std::string slug;
  bool operator==(const Personal&) const = default;
  VELK_RECORD(Personal, required("slug", &T::slug));
};
struct Remote {  // the git source at `url`
  std::string url;
  std::string slug;
  bool operator==(const Remote&) const = default;
  VELK_RECORD(Remote, required("url", &T::url), required("slug", &T::slug));
};
}  // namespace skill_ref

using SkillRef = std::variant<skill_ref::Bundled, skill_ref::Personal, skill_ref::Remote>;

// A selected MCP server. A disabled reference stays selected but switched
// off; `disabled` is written only when true.
struct McpRef {
  std::string id;
  bool disabled = false;
  bool operator==(const McpRef&) const = default;
  VELK_RECORD(McpRef, defaulted("id", &T::id), defaulted("disabled", &T::disabled));
};

struct WorkspaceAgent {
  std::string id;
  std::string name;
  std::string description;
  bool enabled = false;
  std::vector<SkillRef> selected_skills;
  std::vector<McpRef> selected_mcp_servers;
  std::vector<std::string> provider_connection_ids;  // in the order they are tried
  ExecutionCapabilityConfig execution;               // the record default when the key is absent
  std::int64_t created_at = 0;                       // Unix milliseconds
  std::int64_t updated_at = 0;

  // The manager of a new workspace: enabled, named "Manager", with the
  // capabilities of a new agent plus a restricted shell and the web tools.
  static WorkspaceAgent new_manager(std::string id, std::int64_t now_ms);

  bool operator==(const WorkspaceAgent&) const = default;
  VELK_RECORD(WorkspaceAgent, required("id", &T::id), required("name", &T::name),
              required("description", &T::description), required("enabled", &T::enabled),
              defaulted("selectedSkills", &T::selected_skills),
              defaulted("selectedMcpServers", &T::selected_mcp_servers),
              defaulted("providerConnectionIds", &T::provider_connection_ids),
              defaulted("execution", &T::execution), required("createdAt", &T::created_at),
              required("updatedAt", &T::updated_at));
};

// The agent record built from a workspace agent for a session's binding, a
// scheduled run or a task; never stored. Times are RFC 3339 text in UTC,
// empty when the instant is no calendar date.
struct AgentConfig {
  std::string id;
  std::string workspace_id;
  std::string name;
  std::string description;
  std::vector<std::string> mcp_server_ids;  // the switched-on references
  std::vector<std::string> provider_connection_ids;
  std::vector<std::string> skill_ids;
  ExecutionCapabilityConfig execution;
  std::string created_at;
  std::string updated_at;
  ScheduleKind schedule;
  bool schedule_enabled = false;
  bool enabled = false;

  // "dashboard", "tabs", "fs", then "bash" unless the shell is off, then
  // "web" when web access is on.
  std::vector<std::string> required_tools() const;
};

namespace config::workspace_config {

// Skill references as "{sourceId}:{slug}" ids, resolved against the
// configured sources (enabled or not) in stored order. Bundled and Remote
// references without a matching source are left out; a Personal one without
// a personal source is its bare slug.
std::vector<std::string> refs_to_skill_ids(std::span<const SkillRef> refs, const AppConfig& config);

// One reference per id, in order. An id that names no configured source (or
// a local source that is neither the personal nor the default one) is kept
// whole as a Personal slug, so that nothing the user chose is lost.
std::vector<SkillRef> skill_ids_to_refs(std::span<const std::string> ids, const AppConfig& config);

// Ids of the references, in order with repeats: all of them, the switched
// on ones, the switched off ones.
std::vector<std::string> refs_to_mcp_ids(std::span<const McpRef> refs);
std::vector<std::string> enabled_mcp_ids(std::span<const McpRef> refs);
std::vector<std::string> disabled_mcp_ids(std::span<const McpRef> refs);

// The short form of an agent's description: the first non-blank line,
// trimmed, cut to 240 characters plus "...". None for none or blank text.
std::optional<std::string> concise_agent_description(const std::optional<std::string>& text);

// One switched-on reference per id, in order.
std::vector<McpRef> mcp_ids_to_refs(std::span<const std::string> ids);

// The new selection as references, in the order of `selected` with repeats:
// a server keeps being switched off when any current reference to it is;
// servers no longer selected are dropped.
std::vector<McpRef> merge_mcp_selection(std::span<const std::string> selected,
                                        std::span<const McpRef> current);

}  // namespace config::workspace_config

}  // namespace velk

template <>
struct velk::json::Tagged<velk::SkillRef> {
  static constexpr std::string_view name = "SkillRef";
  static constexpr std::string_view tag = "source";
  static constexpr std::array<std::string_view, 3> tags = {"bundled", "personal", "remote"};
  static constexpr std::array<std::string_view, 3> variants = {"Bundled", "Personal", "Remote"};
};

// Read by the record's rules; written with `disabled` only when it is true,
// which the record's field rules cannot say of a boolean.
template <>
struct velk::json::Codec<velk::McpRef> {
  static Result<velk::McpRef> read(const Json& v, Decoder& d) {
    return read_record<velk::McpRef>(v, d, "struct McpRef");
  }
  static Json write(const velk::McpRef& v) {
    Json out = Json::object();
    out["id"] = v.id;
    if (v.disabled) out["disabled"] = true;
    return out;
  }
};
