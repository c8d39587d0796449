/*
 * Creates, lists, reads and deletes assistant sessions, and reads back their messages, runs and
 * tool calls as JSON. Commands given a session id first find the workspace database that holds it,
 * while listing goes through the database of each located workspace and merges the results.
 * Deleting checks for an active run, collects image paths and removes the row under the session's
 * gate, then sweeps the image files once the gate is free. A page of messages is first tried as
 * stored text and is assembled from records only when that read yields no page.
 */
#include "commands/assistant_sessions.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/app_state.h"
#include "assistant/engine/session_gate.h"
#include "assistant/providers/wire.h"
#include "assistant/records/requests.h"
#include "assistant/store/events.h"
#include "assistant/store/image_store.h"
#include "assistant/store/repository.h"
#include "assistant/store/stored_page.h"
#include "core/json_raw.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/try.h"
#include "db/pool.h"
#include "workspaces/lookup.h"

namespace velk::commands {

namespace {

namespace repo = assistant::store;
using assistant::AssistantMessage;
using assistant::AssistantMessageCursor;
using assistant::AssistantMessagePage;
using assistant::AssistantSession;
using assistant::SessionContext;

constexpr std::string_view kAssistantSessionsTarget = "velk_lib::commands::assistant";
constexpr std::string_view kRunActive =
    "Wait for the current assistant run to finish before clearing the conversation.";
// Must stay equal to the start of the lookup's error text: assistant_get_session tells a missing
// session from other failures by this prefix.
constexpr std::string_view kSessionNotFound = "Assistant session not found";

constexpr std::uint32_t kDefaultPageSize = 100;
constexpr std::uint32_t kMaxPageSize = 500;

// No limit gives 100, while a limit of 0 becomes 1 and one of 10000 becomes 500. The result is at
// least 1, so the page loop below reads at least one batch.
std::uint32_t page_size(std::optional<std::uint32_t> limit) {
  if (!limit) return kDefaultPageSize;
  return std::clamp<std::uint32_t>(*limit, 1, kMaxPageSize);
}

// The distinct store paths of the session's image parts; anything else an
// image part names is never touched.
std::set<std::string> collect_session_image_paths(const std::vector<AssistantMessage>& messages) {
  // A set lists an image used in several messages once, and in a fixed order that
  // sweep_session_images relies on.
  std::set<std::string> paths;
  for (const auto& message : messages) {
    for (const auto& part : message.content) {
      const auto* image = std::get_if<assistant::content_part::Image>(&part);
      if (image && assistant::store::image_store::is_store_relative_path(image->path))
        paths.insert(image->path);
    }
  }
  return paths;
}

// Each tool call the page's parts name, once, in order of first mention.
std::vector<std::string> mentioned_tool_call_ids(const std::vector<AssistantMessage>& messages) {
  std::vector<std::string> ids;
  std::set<std::string, std::less<>> seen;
  for (const auto& message : messages) {
    for (const auto& part : message.content) {
      const std::string* id = nullptr;
      if (const auto* use = std::get_if<assistant::content_part::ToolUse>(&part))
        id = &use->tool_call_id;
      else if (const auto* result = std::get_if<assistant::content_part::ToolResult>(&part))
        id = &result->tool_call_id;
      // `insert` reports false for an id seen before, so a tool call and its result, which share
      // an id, give one entry.
      if (id && seen.insert(*id).second) ids.push_back(*id);
    }
  }
  return ids;
}

// Removes the image files the deleted session alone referenced, one at a
// time. A file already gone is passed over; any other failure is logged and
// the sweep goes on. Only files that still lie in the workspace's own image
// store are removed, never through a link that leads out of it.
boost::asio::awaitable<void> sweep_session_images(AppState& state, const AssistantSession& session,
                                                  const std::set<std::string>& stored_paths) {
  // Without a workspace id or a root for it there is no store to look in, and the files are left
  // alone.
  const auto& workspace_id = workspaces::lookup::session_workspace(session.context);
  if (!workspace_id) co_return;
  auto root = state.workspace_root(*workspace_id);
  if (!root) co_return;
  const auto files = workspaces::lookup::resolve_session_image_files(*root, stored_paths);
  // Files and stored paths are paired by position. This needs resolve_session_image_files to
  // return one file for each path, in the set's order.
  auto stored_it = stored_paths.begin();
  for (const auto& file : files) {
    const std::string stored = *stored_it++;
    auto remove = [root = *root, stored, file]() -> std::error_code {
      std::error_code ec;
      // Resolved in the same job as the removal, so the answer is fresh when the file is removed.
      if (!assistant::store::image_store::resolve_store_path(root, stored)) {
        // Gone already (or a link leading out of the store): nothing of ours to remove.
        return ec;
      }
      std::filesystem::remove(file, ec);
      if (ec == std::errc::no_such_file_or_directory) ec.clear();
      return ec;
    };
    // Takes either the returned error code's message or the text of an exception from the blocking
    // call, so both end in the one warning below. Empty means success.
    std::string error;
    try {
      auto ec = co_await rt::blocking(std::move(remove));
      if (ec) error = ec.message();
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (!error.empty()) {
      log::warn(kAssistantSessionsTarget, "Clear: failed to remove orphaned image file; ignoring",
                {log::kv("session_id", session.id), log::kv("file", file.string()),
                 log::kv("error", error)});
    }
  }
}

}  // namespace

// ---- sessions -------------------------------------------------------------

boost::asio::awaitable<CallResult> assistant_create_session(AppHandle app, Args args) {
  VELK_CO_TRY(auto request, args.req<assistant::CreateAssistantSessionRequest>("request"));
  auto& state = *app.state;
  const auto workspace_id = workspaces::lookup::session_workspace(request.context);
  if (!workspace_id)
    co_return std::unexpected(
        std::string("Cannot create assistant session: session context has no workspace_id"));
  VELK_CO_TRY(auto pool, co_await state.workspace_db(*workspace_id));

  // The parent is looked up in the new session's own database, so one from another workspace is
  // refused. This comes before the create, so that a refusal leaves no session behind.
  if (request.parent_session_id) {
    VELK_CO_TRY(auto parent, co_await repo::get_session(pool, *request.parent_session_id));
    if (!parent)
      co_return std::unexpected(fmt::format(
          "Parent assistant session not found in this workspace: {}", *request.parent_session_id));
  }

  const auto kind = request.kind.value_or(assistant::SessionKind::Interactive);
  VELK_CO_TRY(auto session, co_await repo::create_session(pool, kind, std::move(request.title),
                                                          std::move(request.context)));
  // The link needs the new session's id, so it follows the create. It is written before
  // SessionCreated goes out, so whoever reacts to the event can already follow the session to its
  // parent.
  if (request.parent_session_id) {
    VELK_CO_TRY_VOID(
        co_await repo::create_session_rotation_link(pool, session.id, *request.parent_session_id));
  }
  assistant::ui_event::SessionCreated created{session};
  VELK_CO_TRY_VOID(
      assistant::store::events::emit_event(app, session, std::nullopt, std::move(created)));
  co_return json::to_value(session);
}

boost::asio::awaitable<CallResult> assistant_get_session(AppHandle app, Args args) {
  VELK_CO_TRY(auto session_id, args.req<std::string>("sessionId"));
  auto found = co_await workspaces::lookup::session_pool(*app.state, std::move(session_id));
  if (found) co_return json::to_value(found->session);
  // An unknown session is answered with null, while any other lookup failure stays an error.
  if (found.error().starts_with(kSessionNotFound)) co_return Json(nullptr);
  co_return std::unexpected(std::move(found).error());
}

boost::asio::awaitable<CallResult> assistant_list_sessions(AppHandle app, Args) {
  auto& state = *app.state;
  VELK_CO_TRY(auto locators, workspaces::lookup::locators_by_recency(state));
  std::vector<AssistantSession> sessions;
  for (const auto& locator : locators) {
    // A workspace whose database cannot be opened or listed fails the whole command, so a list
    // that is answered is never silently short.
    VELK_CO_TRY(auto pool, co_await state.workspace_db(locator.id));
    VELK_CO_TRY(auto listed, co_await repo::list_sessions(pool));
    sessions.insert(sessions.end(), std::make_move_iterator(listed.begin()),
                    std::make_move_iterator(listed.end()));
  }
  // Merges the workspaces' lists, newest update first. The sort is stable: sessions with equal
  // times keep the order of the locators and, within one workspace, the order the store gave.
  std::stable_sort(sessions.begin(), sessions.end(),
                   [](const AssistantSession& a, const AssistantSession& b) {
                     return a.updated_at > b.updated_at;
                   });
  co_return json::to_value(sessions);
}

boost::asio::awaitable<CallResult> assistant_delete_session(AppHandle app, Args args) {
  VELK_CO_TRY(auto session_id, args.req<std::string>("sessionId"));
  auto& state = *app.state;
  VELK_CO_TRY(auto found, co_await workspaces::lookup::session_pool(state, session_id));
  auto pool = found.pool;

  // Declared outside the block because the sweep needs them after the pass is dropped. Removing
  // files can take long, and the session's other decisions should not wait for it.
  std::set<std::string> image_paths;
  bool deleted = false;
  {
    // No run may start between the check and the delete.
    auto pass = co_await assistant::engine::session_gate(app).enter(session_id);
    VELK_CO_TRY(auto active, co_await repo::session_has_active_run(pool, session_id));
    if (active) co_return std::unexpected(std::string(kRunActive));
    // Read before the delete, since the messages are the source of the image paths and cannot be
    // counted on once their session is gone.
    VELK_CO_TRY(auto messages, co_await repo::list_messages(pool, session_id));
    image_paths = collect_session_image_paths(messages);
    auto job = [session_id](SQLite::Database& db) {
      SQLite::Statement s(db, "DELETE FROM assistant_sessions WHERE id = ?");
      s.bind(1, session_id);
      // False when no row had this id, for example because another delete held the gate first. The
      // command then answers false and sweeps nothing.
      return s.exec() > 0;
    };
    auto removed = co_await pool->run(std::move(job));
    if (!removed)
      co_return std::unexpected(
          fmt::format("Failed to delete assistant session: {}", removed.error().text()));
    deleted = *removed;
  }
  if (deleted && !image_paths.empty())
    co_await sweep_session_images(state, found.session, image_paths);
  co_return Json(deleted);
}

// ---- history --------------------------------------------------------------

boost::asio::awaitable<CallResult> assistant_load_session_messages_page(AppHandle app, Args args) {
  VELK_CO_TRY(auto request, args.req<assistant::LoadSessionMessagesPageRequest>("request"));
  auto& state = *app.state;
  // The page as stored, written out without building it as records or a
  // tree; a row that is not as this app writes it is decoded instead. The
  // page needs the session's pool, not its row: through the session's hint
  // its read checks that the session is there; without a hint, or where
  // the session is not, the workspaces are asked.
  auto stored_page = [&](repo::PoolPtr pool) {
    return repo::read_stored_page(std::move(pool), request.session_id, request.before,
                                  page_size(request.limit), request.include_ancestors);
  };
  repo::PoolPtr pool;
  if (auto hinted = co_await workspaces::lookup::hinted_session_pool(state, request.session_id)) {
    // There are three outcomes. A page is answered as it is; no page but an existing session keeps
    // this pool for the decoding below; no session leaves `pool` unset, so the workspaces are
    // asked.
    VELK_CO_TRY(auto stored, co_await stored_page(*hinted));
    if (stored.page) co_return std::move(*stored.page);
    if (stored.session_exists) pool = std::move(*hinted);
  }
  // A failed lookup ends the call here, so past this block `pool` is set and the stored read has
  // given no page.
  if (!pool) {
    VELK_CO_TRY(auto found, co_await workspaces::lookup::session_pool(state, request.session_id));
    pool = std::move(found.pool);
    VELK_CO_TRY(auto stored, co_await stored_page(pool));
    if (stored.page) co_return std::move(*stored.page);
  }

  // Walks from the newest session back through its parents until the page is full or the chain
  // ends. With a limit of 100, a session that gives 30 messages leaves 70 to be read from its
  // parent.
  std::uint32_t remaining = page_size(request.limit);
  std::optional<AssistantMessageCursor> cursor = request.before;
  // A cursor from an earlier page may lie in an ancestor, in which case reading resumes there and
  // not at the requested session.
  std::string current = cursor ? cursor->session_id : request.session_id;
  // The oldest message taken so far. It becomes the next cursor only if more messages may follow.
  std::optional<AssistantMessageCursor> candidate;
  bool has_more = false;
  // Newest session first; each batch oldest first.
  std::vector<std::vector<AssistantMessage>> batches;
  // Sessions already read: a loop of links ends where it closes.
  std::set<std::string> visited;

  while (remaining > 0) {
    visited.insert(current);
    std::optional<AssistantMessageCursor> here;
    // The cursor bounds only the session it names; a parent is read from its newest message.
    if (cursor && cursor->session_id == current) here = cursor;
    // Asks for one row more than is needed to learn whether older ones exist. With 100 remaining,
    // a batch of 101 sets `has_more` and is cut to 100. Rows arrive newest first, so the one cut
    // is the oldest.
    VELK_CO_TRY(auto batch,
                co_await repo::list_messages_before(pool, current, here, remaining + 1));
    if (batch.size() > remaining) {
      has_more = true;
      batch.resize(remaining);
    }
    std::reverse(batch.begin(), batch.end());
    // A session with nothing to give adds no batch and keeps the earlier candidate, and the walk
    // can still go on to its parent.
    if (!batch.empty()) {
      const auto& oldest = batch.front();
      candidate = AssistantMessageCursor{oldest.session_id, oldest.created_at, oldest.id};
      remaining -= static_cast<std::uint32_t>(batch.size());
      batches.push_back(std::move(batch));
    }
    if (has_more || !request.include_ancestors) break;
    VELK_CO_TRY(auto parent, co_await repo::parent_session_id(pool, current));
    if (parent && visited.contains(*parent)) parent.reset();
    // The page filled up exactly where this session ends. An unread parent counts as more: the
    // next call resumes from the cursor, finds nothing older here and moves on to that parent.
    if (remaining == 0) {
      if (parent) has_more = true;
      break;
    }
    if (!parent) {
      candidate.reset();
      break;
    }
    current = std::move(*parent);
    cursor.reset();
  }

  AssistantMessagePage page;
  // Batches were gathered from the newest session back, so walking them in reverse puts the whole
  // page oldest first: batches C, B, A come out as A, B, C.
  for (auto it = batches.rbegin(); it != batches.rend(); ++it)
    page.messages.insert(page.messages.end(), std::make_move_iterator(it->begin()),
                         std::make_move_iterator(it->end()));
  page.has_more = has_more;
  if (has_more && !page.messages.empty()) page.next_cursor = candidate;

  auto ids = mentioned_tool_call_ids(page.messages);
  // Only calls named by this page's messages are fetched, and a page that names none spares the
  // query.
  if (!ids.empty()) {
    VELK_CO_TRY(page.tool_calls, co_await repo::list_tool_calls_by_ids(pool, std::move(ids)));
  }
  // Counted from the requested session and not from the cursor's, so the total does not shrink as
  // the caller pages back into ancestors.
  VELK_CO_TRY(page.total_count, co_await repo::count_session_chain_messages(
                                    pool, request.session_id, request.include_ancestors));
  co_return json::to_value(page);
}

boost::asio::awaitable<CallResult> assistant_load_session_messages(AppHandle app, Args args) {
  VELK_CO_TRY(auto session_id, args.req<std::string>("sessionId"));
  VELK_CO_TRY(auto found, co_await workspaces::lookup::session_pool(*app.state, session_id));
  VELK_CO_TRY(auto messages, co_await repo::list_messages(found.pool, session_id));
  co_return json::to_value(messages);
}

boost::asio::awaitable<CallResult> assistant_list_runs(AppHandle app, Args args) {
  VELK_CO_TRY(auto session_id, args.req<std::string>("sessionId"));
  VELK_CO_TRY(auto found, co_await workspaces::lookup::session_pool(*app.state, session_id));
  VELK_CO_TRY(auto runs, co_await repo::list_runs(found.pool, session_id));
  co_return json::to_value(runs);
}

boost::asio::awaitable<CallResult> assistant_list_tool_calls(AppHandle app, Args args) {
  VELK_CO_TRY(auto request, args.req<assistant::ListToolCallsRequest>("request"));
  VELK_CO_TRY(auto found,
              co_await workspaces::lookup::session_pool(*app.state, request.session_id));
  VELK_CO_TRY(auto calls,
              co_await repo::list_tool_calls(found.pool, request.session_id, request.run_id));
  co_return json::to_value(calls);
}

// ---- connections ----------------------------------------------------------

boost::asio::awaitable<CallResult> assistant_connection_supports_images(AppHandle app, Args args) {
  VELK_CO_TRY(auto connection_id, args.req<std::string>("connectionId"));
  VELK_CO_TRY(auto connection, workspaces::lookup::provider_connection(*app.state, connection_id));
  // A failed lookup is an error, so false is only answered for a connection that was found.
  co_return Json(assistant::providers::connection_supports_images(connection));
}

}  // namespace velk::commands
