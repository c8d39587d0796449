/*
 * Turns the agents stored in a workspace's configuration into the shapes other code asks for:
 * rows, roster entries, short summaries and the manager's full config. Entries are built from rows
 * and summaries from entries, so the order and the blank-name rule are settled early and carried
 * through. The manager is the row whose id equals the configured default. The runtime description
 * goes around the rows to the agent record itself, and answers none where the other loaders return
 * an error.
 */
#include "workspaces/roster.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "config/skills.h"
#include "config/text.h"
#include "core/ids.h"
#include "core/try.h"
#include "workspaces/config.h"

namespace velk::workspaces {

namespace {

namespace wc = config::workspace_config;

// Only the test trims; callers keep the original text, so a name like "  Ann " counts as visible
// and is stored with its spaces.
bool has_visible(std::string_view text) { return !config::trim_white_space(text).empty(); }

// RFC 3339 in UTC; empty for an instant no calendar date in years 1 to 9999
// holds.
std::string rfc3339_or_empty(std::int64_t ms) {
  constexpr std::int64_t kFirst = -62135596800000;  // 0001-01-01T00:00:00Z
  constexpr std::int64_t kLast = 253402300799999;   // 9999-12-31T23:59:59.999Z
  // Both bounds are inclusive. Refusing years outside 1 to 9999 also keeps the year at the four
  // digits the format below pads to.
  if (ms < kFirst || ms > kLast) return {};
  // The largest millisecond count whose value in nanoseconds still fits a signed 64-bit integer:
  // 9223372036854, in the year 2262. Instants further from 1970 than this, either way, are
  // formatted by hand below.
  constexpr std::int64_t kNsSafe = std::numeric_limits<std::int64_t>::max() / 1'000'000;
  if (ms >= -kNsSafe && ms <= kNsSafe) return rfc3339_from_ms(ms);
  using namespace std::chrono;
  const sys_time<milliseconds> t{milliseconds(ms)};
  // Rounds towards the past, so the time of day is never negative. One millisecond after kFirst
  // gives day 0001-01-01 plus 1 ms, written "0001-01-01T00:00:00.001Z"; a cast that truncates
  // towards zero would land on January 2 with a negative time.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<milliseconds> time{t - day};
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  time.hours().count(), time.minutes().count(), time.seconds().count());
  // The fraction appears only when it is not zero, padded to three digits so that 7 ms reads
  // ".007" and not ".7".
  if (time.subseconds().count() != 0) out += fmt::format(".{:03}", time.subseconds().count());
  return out + "Z";
}

}  // namespace

// Takes the row by value and empties it field by field, so the order matters: a field is moved out
// only after its last use.
WorkspaceAgentResponse workspace_agent_response_from_row(
    WorkspaceAgentRow row, const std::optional<std::string>& default_agent_id) {
  WorkspaceAgentResponse r;
  // Copied, not moved, because both fields are read again below. A name of two spaces with
  // definition id "d1" displays as "d1" and leaves agent_name absent.
  r.display_name = has_visible(row.name) ? row.name : row.agent_definition_id;
  if (has_visible(row.name)) r.agent_name = row.name;
  if (has_visible(row.description)) r.agent_description = std::move(row.description);
  // False for each row when there is no default id. The comparison has to come before agent_id is
  // moved out on the next line.
  r.is_default = default_agent_id && *default_agent_id == row.agent_id;
  r.id = std::move(row.agent_id);
  r.workspace_id = std::move(row.workspace_id);
  r.agent_definition_id = std::move(row.agent_definition_id);
  r.role = std::move(row.role);
  r.enabled = row.enabled;
  r.provider_connection_ids = std::move(row.provider_connection_ids);
  r.skill_ids = std::move(row.skill_ids);
  r.selected_mcp_server_ids = std::move(row.selected_mcp_server_ids);
  r.execution = std::move(row.execution);
  r.created_at = row.created_at;
  r.updated_at = row.updated_at;
  return r;
}

std::expected<std::vector<WorkspaceAgentRow>, std::string> load_workspace_agent_rows(
    WorkspaceServices& services, std::string_view id) {
  // The global configuration is read first, so a lock error is reported ahead of an unknown
  // workspace.
  VELK_TRY(auto app, services.app_config());
  VELK_TRY(auto loaded, load_workspace_config(services, id));
  return workspace_agent_rows(app, loaded.second, AgentRowOrder::ByCreation);
}

std::expected<std::optional<std::string>, std::string> workspace_default_agent_id(
    WorkspaceServices& services, std::string_view id) {
  VELK_TRY(auto loaded, load_workspace_config(services, id));
  // The stored id is a plain string, so a success always holds a value, possibly an empty one; it
  // is not checked against the agents.
  return std::optional<std::string>(std::move(loaded.second.default_agent_id));
}

std::expected<AgentRoster, std::string> list_workspace_agent_responses(WorkspaceServices& services,
                                                                       std::string_view id) {
  VELK_TRY(auto rows, load_workspace_agent_rows(services, id));
  VELK_TRY(auto default_id, workspace_default_agent_id(services, id));
  AgentRoster roster;
  roster.agents.reserve(rows.size());
  for (auto& row : rows)
    roster.agents.push_back(workspace_agent_response_from_row(std::move(row), default_id));
  // Moved only after the loop, since each row was compared with it.
  roster.default_agent_id = std::move(default_id);
  return roster;
}

std::expected<std::vector<assistant::WorkspaceAgentSummary>, std::string> workspace_agent_summaries(
    WorkspaceServices& services, std::string_view id) {
  VELK_TRY(auto roster, list_workspace_agent_responses(services, id));
  std::vector<assistant::WorkspaceAgentSummary> out;
  out.reserve(roster.agents.size());
  for (auto& r : roster.agents) {
    assistant::WorkspaceAgentSummary s;
    s.id = r.id;
    s.agent_definition_id = r.id;
    s.display_name = std::move(r.display_name);
    s.role = std::move(r.role);
    s.is_default = r.is_default;
    s.description = concise_agent_description(r.agent_description);
    out.push_back(std::move(s));
  }
  return out;
}

// Unlike the roster entry, this keeps the name and description as stored, blank or not. The
// schedule belongs to the workspace and is the same whichever row is given; a timestamp outside
// the calendar range becomes an empty string.
AgentConfig agent_config_from_row(const WorkspaceAgentRow& row, const WorkspaceSchedule& schedule) {
  AgentConfig a;
  a.id = row.agent_id;
  a.workspace_id = row.workspace_id;
  a.name = row.name;
  a.description = row.description;
  a.mcp_server_ids = row.selected_mcp_server_ids;
  a.provider_connection_ids = row.provider_connection_ids;
  a.skill_ids = row.skill_ids;
  a.execution = row.execution;
  a.created_at = rfc3339_or_empty(row.created_at);
  a.updated_at = rfc3339_or_empty(row.updated_at);
  a.schedule = schedule.kind;
  a.schedule_enabled = schedule.enabled;
  a.enabled = row.enabled;
  return a;
}

std::expected<std::optional<AgentConfig>, std::string> resolve_workspace_manager_agent(
    WorkspaceServices& services, std::string_view id) {
  auto root = services.workspace_root(id);
  if (!root) return std::unexpected(fmt::format("Workspace not found: {}", id));
  // Loaded here for the default id and the schedule, which the rows do not carry.
  VELK_TRY_MAP(auto loaded, wc::load(*root), error_text);
  const std::string default_id = loaded.default_agent_id;
  const WorkspaceSchedule schedule = loaded.schedule;
  VELK_TRY(auto rows, load_workspace_agent_rows(services, id));
  for (const auto& row : rows)
    if (row.agent_id == default_id)
      return std::optional<AgentConfig>(agent_config_from_row(row, schedule));
  // No matching row is a success without a value, which callers must tell apart from an error.
  return std::optional<AgentConfig>();
}

std::optional<std::string> workspace_agent_runtime_description(WorkspaceServices& services,
                                                               std::string_view workspace_id,
                                                               std::string_view agent_id) {
  auto root = services.workspace_root(workspace_id);
  if (!root) return std::nullopt;
  auto loaded = wc::load(*root);
  if (!loaded) return std::nullopt;
  // Points into `loaded`, which therefore has to stay alive and unchanged until the instructions
  // are composed.
  const WorkspaceAgent* agent = loaded->find_agent(agent_id);
  if (!agent) return std::nullopt;
  // Fetched last, so the global configuration is not copied for an unknown workspace or agent.
  auto app = services.app_config();
  if (!app) return std::nullopt;
  const auto skill_ids = wc::refs_to_skill_ids(agent->selected_skills, *app);
  return config::compose_agent_instructions(*app, agent->description, skill_ids);
}

}  // namespace velk::workspaces
