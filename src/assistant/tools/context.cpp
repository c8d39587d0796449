/*
 * Builds the context handed to a tool call and gives locked access to the lists a run shares.
 * `build` copies the session's settings into a fresh object but passes the list pointers on, so
 * what one context adds, other contexts holding the same lists can read. Prefixes, commands and
 * grants are added without repeats, notices with them, and readers get copies. A null list drops
 * additions and reads as empty.
 */
#include "assistant/tools/context.h"

#include <algorithm>
#include <utility>

#include "config/text.h"
#include "core/ids.h"

namespace velk::assistant::tools {

namespace {

template <class T>
SharedList<T> new_list() {
  return std::make_shared<Guarded<std::vector<T>>>();
}

// The lambda returns a vector, not a reference, so the copy is made under the lock and the caller
// can walk it without one.
template <class T>
std::vector<T> snapshot(const SharedList<T>& list) {
  if (!list) return {};
  auto copy = list->with([](std::vector<T>& v) { return v; });
  return copy ? std::move(*copy) : std::vector<T>{};
}

void add_prefix(const SharedList<std::string>& list, std::string prefix) {
  if (!list) return;
  std::string_view trimmed = config::trim_white_space(prefix);
  if (trimmed.empty()) return;
  (void)list->with([&](std::vector<std::string>& v) {
    // Search and insertion share one lock, so two calls adding the same text at once leave one
    // entry. Inner blanks and case count as differences.
    if (std::find(v.begin(), v.end(), trimmed) == v.end()) v.emplace_back(trimmed);
  });
}

}  // namespace

RunLists RunLists::create() {
  // Values go by position, in the field order of RunLists. A field added there without a value
  // here would be a null pointer, and additions to it would vanish silently.
  return RunLists{new_list<RunNotice>(), new_list<FilesystemPathGrant>(), new_list<std::string>(),
                  new_list<std::string>(), new_list<std::string>()};
}

ToolExecutionContext ToolExecutionContext::build(
    std::string session_id, std::string run_id, std::optional<std::string> tool_call_id,
    rt::CancellationToken cancel_token, const SessionContext& session,
    std::optional<std::filesystem::path> workspace_root, RunLists lists) {
  ToolExecutionContext c;
  c.session_id = std::move(session_id);
  c.run_id = std::move(run_id);
  c.tool_call_id = std::move(tool_call_id);
  c.cancel_token = std::move(cancel_token);
  c.workspace_id = session.workspace_id;
  c.space_id = session.space_id;
  c.room_id = session.room_id;
  c.mcp_server_ids = session.mcp_server_ids;
  c.agent_workspace_id = session.agent_workspace_id;
  c.workspace_root = std::move(workspace_root);
  c.automation_id = session.automation_id;
  c.workspace_agents = session.workspace_agents;
  c.execution = session.execution;
  c.lists = std::move(lists);
  return c;
}

void ToolExecutionContext::add_notice(RunNoticeKind kind, std::string message) const {
  if (!lists.notices) return;
  // Stamped before the lock is taken, so under concurrent calls the list order can differ from the
  // time order.
  RunNotice notice{kind, std::move(message), now_ms()};
  (void)lists.notices->with([&](std::vector<RunNotice>& v) { v.push_back(std::move(notice)); });
}

std::vector<RunNotice> ToolExecutionContext::take_notices() const {
  if (!lists.notices) return {};
  // Reading and emptying are one step under the lock: a notice goes to a single taker, and none
  // added in between is lost.
  auto taken = lists.notices->with([](std::vector<RunNotice>& v) { return std::exchange(v, {}); });
  return taken ? std::move(*taken) : std::vector<RunNotice>{};
}

void ToolExecutionContext::add_session_grant(FilesystemPathGrant grant) const {
  if (!lists.session_grants) return;
  (void)lists.session_grants->with([&](std::vector<FilesystemPathGrant>& v) {
    bool known = std::any_of(v.begin(), v.end(), [&](const FilesystemPathGrant& g) {
      return g.path == grant.path && g.access == grant.access;
    });
    if (!known) v.push_back(std::move(grant));
  });
}

std::vector<FilesystemPathGrant> ToolExecutionContext::session_grants_snapshot() const {
  return snapshot(lists.session_grants);
}

void ToolExecutionContext::add_session_allowed_command_prefix(std::string prefix) const {
  add_prefix(lists.session_allowed_command_prefixes, std::move(prefix));
}

// Independent of the allowed list: adding here removes nothing there, so a prefix can stand in
// both.
void ToolExecutionContext::add_session_blocked_command_prefix(std::string prefix) const {
  add_prefix(lists.session_blocked_command_prefixes, std::move(prefix));
}

std::vector<std::string> ToolExecutionContext::session_allowed_command_prefixes_snapshot() const {
  return snapshot(lists.session_allowed_command_prefixes);
}

std::vector<std::string> ToolExecutionContext::session_blocked_command_prefixes_snapshot() const {
  return snapshot(lists.session_blocked_command_prefixes);
}

// Borrows `add_prefix` for trimming and the repeat check only; the entry carries no mark that it
// is exact, so readers of the snapshot must compare whole texts.
void ToolExecutionContext::add_session_allowed_command(std::string text) const {
  add_prefix(lists.session_allowed_commands, std::move(text));
}

std::vector<std::string> ToolExecutionContext::session_allowed_commands_snapshot() const {
  return snapshot(lists.session_allowed_commands);
}

}  // namespace velk::assistant::tools
