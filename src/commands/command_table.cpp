/*
 * Routes a call by name to the body that answers it, using one constant table of names, kinds,
 * declared arguments and bodies. `dispatch` finds the row through a hash map built on first use,
 * wraps the arguments, then takes one of three routes: run on the calling thread, post to the
 * blocking pool, or spawn a coroutine. On each route a wrapper turns exceptions into an error
 * result before the reply is called. Rows have static storage, so work may hold a pointer to one
 * after `dispatch` has returned. An unknown name is left for the caller to answer.
 */
#include "commands/command_table.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <string>
#include <unordered_map>
#include <vector>

#include "commands/agent_templates.h"
#include "commands/app_info.h"
#include "commands/app_updates.h"
#include "commands/assistant.h"
#include "commands/assistant_compaction.h"
#include "commands/assistant_sessions.h"
#include "commands/command.h"
#include "commands/mcp_servers.h"
#include "commands/path_grants.h"
#include "commands/permissions.h"
#include "commands/provider.h"
#include "commands/provider_connections.h"
#include "commands/schedules.h"
#include "commands/skills.h"
#include "commands/system_apps.h"
#include "commands/terminal.h"
#include "commands/workspace.h"
#include "commands/workspace_agents.h"
#include "commands/workspace_files.h"
#include "commands/workspace_list.h"
#include "commands/workspace_snapshot.h"
#include "core/runtime.h"

namespace velk {

namespace {

using commands::Args;

// Holds at most one of the two pointers when built with the helpers below. `run_sync` looks only
// at `sync` and `run_async` only at `async`; a null pointer there sends the call to
// `check_declared_args` instead of a body.
struct Body {
  commands::SyncBody sync = nullptr;
  commands::AsyncBody async = nullptr;
};

// Each helper fills one slot and nulls the other, and its parameter type makes the compiler reject
// a function of the wrong shape. Passing a coroutine body to `sync_body` therefore fails to
// compile at the table row itself.
constexpr Body sync_body(commands::SyncBody b) { return {b, nullptr}; }
constexpr Body async_body(commands::AsyncBody b) { return {nullptr, b}; }
// A command whose body has not been built yet: it still reads its arguments,
// then answers that it is not available.
constexpr Body kNotYet{};

// Values for `Entry::synchronous`, kept to one letter so that the kind reads as a narrow column in
// the table.
constexpr bool S = true;
constexpr bool A = false;

// Rows are filled by position, so the order of these fields is part of the table's format.
// `off_main_thread` comes last because it has a default and most rows leave it out. The views
// point at string literals, which live as long as the program, so copies of them stay valid
// anywhere.
struct Entry {
  std::string_view name;
  // Decides the route in `dispatch` and is also published through `command_list`. It has to agree
  // with which pointer `body` holds, which `bodies_match_their_kind` checks at compile time.
  bool synchronous;
  // The arguments in reading order, as "key:type" words; "?" marks an
  // optional one. Used to read the arguments of commands not built yet.
  std::string_view args;
  // Also decides whether `args` matters: when the pointer for the row's kind is set, the body
  // reads its own arguments and the declared list is not consulted.
  Body body;
  // A synchronous command whose body walks directories, copies files or
  // runs probe processes: it keeps its synchronous body but runs on the
  // blocking pool, so the window never waits for the disk or a child.
  bool off_main_thread = false;
};

// Named so that the trailing flag of a table row explains itself; a bare `true` after the body
// would not.
constexpr bool kOffMain = true;

// The table: every command the UI can call, in its fixed order.
constexpr Entry kTable[] = {
    {"list_pending_path_grant_counts", A, "",
     async_body(&commands::list_pending_path_grant_counts)},  // 0
    {"list_pending_path_grant_requests", A, "workspaceId:text",
     async_body(&commands::list_pending_path_grant_requests)},  // 1
    {"submit_path_grant_decision", A, "requestId:text decision:record",
     async_body(&commands::submit_path_grant_decision)},  // 2
    {"list_pending_permission_counts", A, "",
     async_body(&commands::list_pending_permission_counts)},  // 3
    {"list_pending_permission_requests", A, "workspaceId:text",
     async_body(&commands::list_pending_permission_requests)},  // 4
    {"submit_permission_decision", A, "requestId:text decisions:list",
     async_body(&commands::submit_permission_decision)},  // 5
    {"workspace_agent_default_execution", A, "",
     async_body(&commands::workspace_agent_default_execution)},  // 6
    {"workspace_set_agent_enabled", A, "request:record",
     async_body(&commands::workspace_set_agent_enabled)},  // 7
    {"workspace_delete_agent", A, "workspaceId:text agentId:text",
     async_body(&commands::workspace_delete_agent)},  // 8
    {"workspace_update_agent", A, "request:record",
     async_body(&commands::workspace_update_agent)},  // 9
    {"workspace_create_agent", A, "request:record",
     async_body(&commands::workspace_create_agent)},  // 10
    {"workspace_get_agent", A, "workspaceId:text agentId:text",
     async_body(&commands::workspace_get_agent)},  // 11
    {"workspace_set_starred", A, "workspaceId:text starred:bool",
     async_body(&commands::workspace_set_starred)},  // 12
    {"workspace_mark_opened", A, "workspaceId:text",
     async_body(&commands::workspace_mark_opened)},  // 13
    {"workspace_set_title", A, "workspaceId:text title:text",
     async_body(&commands::workspace_set_title)},                                          // 14
    {"workspace_delete", A, "workspaceId:text", async_body(&commands::workspace_delete)},  // 15
    {"workspace_host_timezone", S, "", sync_body(&commands::workspace_host_timezone)},     // 16
    {"workspace_preview_schedule", A, "kind:record count:count?",
     async_body(&commands::workspace_preview_schedule)},                                      // 17
    {"get_scheduler_paused", S, "", sync_body(&commands::get_scheduler_paused)},              // 18
    {"set_scheduler_paused", A, "paused:bool", async_body(&commands::set_scheduler_paused)},  // 19
    {"workspace_set_schedule_paused", A, "workspaceId:text paused:bool",
     async_body(&commands::workspace_set_schedule_paused)},  // 20
    {"workspace_set_schedule", A, "workspaceId:text kind:record?",
     async_body(&commands::workspace_set_schedule)},                                         // 21
    {"workspace_run_now", A, "workspaceId:text", async_body(&commands::workspace_run_now)},  // 22
    {"workspace_list", A, "", async_body(&commands::workspace_list)},                        // 23
    {"workspace_fork", A, "request:record", async_body(&commands::workspace_fork)},          // 24
    {"workspace_create", A, "title:text?", async_body(&commands::workspace_create)},         // 25
    {"workspace_acknowledge_task", A, "request:record",
     async_body(&commands::workspace_acknowledge_task)},  // 26
    {"workspace_set_default_agent", A, "workspaceId:text workspaceAgentId:text",
     async_body(&commands::workspace_set_default_agent)},  // 27
    {"workspace_list_agents", A, "workspaceId:text",
     async_body(&commands::workspace_list_agents)},  // 28
    {"workspace_set_provider", A, "workspaceId:text providerConnectionId:text",
     async_body(&commands::workspace_set_provider)},  // 29
    {"workspace_update_session_mcp", A, "request:record",
     async_body(&commands::workspace_update_session_mcp)},  // 30
    {"workspace_download_file", A, "request:record",
     async_body(&commands::workspace_download_file)},  // 31
    {"workspace_pick_and_store_image", A, "workspaceId:text",
     async_body(&commands::workspace_pick_and_store_image)},  // 32
    {"workspace_store_image", A, "request:record",
     async_body(&commands::workspace_store_image)},                                            // 33
    {"workspace_move_path", A, "request:record", async_body(&commands::workspace_move_path)},  // 34
    {"workspace_copy_path", A, "request:record", async_body(&commands::workspace_copy_path)},  // 35
    {"workspace_delete_path", A, "request:record",
     async_body(&commands::workspace_delete_path)},  // 36
    {"workspace_write_file", A, "request:record",
     async_body(&commands::workspace_write_file)},  // 37
    {"workspace_search_artifacts", A, "request:record",
     async_body(&commands::workspace_search_artifacts)},                                     // 38
    {"workspace_list_dir", A, "request:record", async_body(&commands::workspace_list_dir)},  // 39
    {"workspace_read_file_base64", A, "request:record",
     async_body(&commands::workspace_read_file_base64)},                                       // 40
    {"workspace_read_file", A, "request:record", async_body(&commands::workspace_read_file)},  // 41
    {"workspace_get_or_create_session", A, "workspaceId:text?",
     async_body(&commands::workspace_get_or_create_session)},  // 42
    {"workspace_get_snapshot", A, "workspaceId:text? options:record?",
     async_body(&commands::workspace_get_snapshot)},  // 43
    {"workspace_import_files", S, "workspaceId:text? sourcePaths:texts destRelPath:text?",
     sync_body(&commands::workspace_import_files), kOffMain},  // 44
    {"open_workspace_path", S, "workspaceId:text? relPath:text? target:text",
     sync_body(&commands::open_workspace_path), kOffMain},  // 45
    {"set_system_apps_settings", S, "settings:record",
     sync_body(&commands::set_system_apps_settings), kOffMain},                           // 46
    {"get_system_apps_settings", S, "", sync_body(&commands::get_system_apps_settings)},  // 47
    {"system_apps_detect", S, "", sync_body(&commands::system_apps_detect), kOffMain},    // 48
    {"terminal_close", A, "sessionId:text", async_body(&commands::terminal_close)},       // 49
    {"terminal_resize", A, "sessionId:text cols:u16 rows:u16",
     async_body(&commands::terminal_resize)},                                                  // 50
    {"terminal_write", A, "sessionId:text data:text", async_body(&commands::terminal_write)},  // 51
    {"terminal_open", A, "workspaceId:text? cwd:text? cols:u16 rows:u16 onEvent:channel",
     async_body(&commands::terminal_open)},                                             // 52
    {"skill_source_delete", A, "id:text", async_body(&commands::skill_source_delete)},  // 53
    {"skill_source_set_enabled", S, "request:record",
     sync_body(&commands::skill_source_set_enabled), kOffMain},                           // 54
    {"skill_source_refresh", A, "id:text", async_body(&commands::skill_source_refresh)},  // 55
    {"skill_source_add", A, "request:record", async_body(&commands::skill_source_add)},   // 56
    {"skills_catalog", S, "", sync_body(&commands::skills_catalog), kOffMain},            // 57
    {"skills_list", S, "", sync_body(&commands::skills_list), kOffMain},                  // 58
    {"skill_sources_list", S, "", sync_body(&commands::skill_sources_list), kOffMain},    // 59
    {"provider_connection_test", A, "id:text",
     async_body(&commands::provider_connection_test)},  // 60
    {"provider_descriptor_models", A, "providerId:text",
     async_body(&commands::provider_descriptor_models)},  // 61
    {"provider_connection_list_models", A, "id:text",
     async_body(&commands::provider_connection_list_models)},  // 62
    {"provider_connection_secret_hint", A, "id:text",
     async_body(&commands::provider_connection_secret_hint)},                              // 63
    {"provider_connection_list", A, "", async_body(&commands::provider_connection_list)},  // 64
    {"provider_connection_get", A, "id:text",
     async_body(&commands::provider_connection_get)},  // 65
    {"provider_connection_delete", A, "id:text",
     async_body(&commands::provider_connection_delete)},  // 66
    {"provider_connection_update", A, "request:record",
     async_body(&commands::provider_connection_update)},  // 67
    {"provider_connection_create", A, "request:record",
     async_body(&commands::provider_connection_create)},  // 68
    {"provider_catalog_probe_models", A, "request:record",
     async_body(&commands::provider_catalog_probe_models)},                          // 69
    {"provider_catalog_list", A, "", async_body(&commands::provider_catalog_list)},  // 70
    {"provider_connection_list_available", A, "",
     async_body(&commands::provider_connection_list_available)},  // 71
    {"get_provider_models", S, "providerType:text",
     sync_body(&commands::get_provider_models)},  // 72
    {"validate_ai_provider", S, "provider:record", sync_body(&commands::validate_ai_provider),
     kOffMain},  // 73
    {"get_available_ai_providers", S, "", sync_body(&commands::get_available_ai_providers),
     kOffMain},                                                                       // 74
    {"clear_ai_provider", S, "", sync_body(&commands::clear_ai_provider), kOffMain},  // 75
    {"set_ai_provider", S, "provider:record", sync_body(&commands::set_ai_provider),
     kOffMain},                                                                           // 76
    {"get_ai_provider", S, "", sync_body(&commands::get_ai_provider)},                    // 77
    {"disconnect_mcp_oauth", A, "id:text", async_body(&commands::disconnect_mcp_oauth)},  // 78
    {"cancel_mcp_oauth_login", A, "loginId:text",
     async_body(&commands::cancel_mcp_oauth_login)},  // 79
    {"finish_mcp_oauth_login", A, "loginId:text",
     async_body(&commands::finish_mcp_oauth_login)},  // 80
    {"start_mcp_oauth_login", A, "request:record",
     async_body(&commands::start_mcp_oauth_login)},                                          // 81
    {"delete_mcp_server", A, "id:text", async_body(&commands::delete_mcp_server)},           // 82
    {"update_mcp_server", A, "request:record", async_body(&commands::update_mcp_server)},    // 83
    {"create_mcp_server", A, "request:record", async_body(&commands::create_mcp_server)},    // 84
    {"get_mcp_server_catalog", S, "", sync_body(&commands::get_mcp_server_catalog)},         // 85
    {"get_mcp_servers", S, "", sync_body(&commands::get_mcp_servers), kOffMain},             // 86
    {"get_mcp_server", S, "id:text", sync_body(&commands::get_mcp_server), kOffMain},        // 87
    {"agent_templates_list", S, "", sync_body(&commands::agent_templates_list), kOffMain},   // 88
    {"assistant_cancel_run", A, "runId:text", async_body(&commands::assistant_cancel_run)},  // 89
    {"assistant_retry_run", A, "runId:text connectionId:text",
     async_body(&commands::assistant_retry_run)},  // 90
    {"assistant_submit_user_input", A, "request:record",
     async_body(&commands::assistant_submit_user_input)},  // 91
    {"assistant_edit_queued_message", A, "sessionId:text messageId:text text:text",
     async_body(&commands::assistant_edit_queued_message)},  // 92
    {"assistant_delete_queued_message", A, "sessionId:text messageId:text",
     async_body(&commands::assistant_delete_queued_message)},  // 93
    {"assistant_compact_session", A, "sessionId:text connectionId:text",
     async_body(&commands::assistant_compact_session)},  // 94
    {"assistant_connection_supports_images", A, "connectionId:text",
     async_body(&commands::assistant_connection_supports_images)},  // 95
    {"assistant_send_message", A, "sessionId:text message:text connectionId:text images:list?",
     async_body(&commands::assistant_send_message)},  // 96
    {"assistant_list_tool_calls", A, "request:record",
     async_body(&commands::assistant_list_tool_calls)},                                        // 97
    {"assistant_list_runs", A, "sessionId:text", async_body(&commands::assistant_list_runs)},  // 98
    {"assistant_load_session_messages_page", A, "request:record",
     async_body(&commands::assistant_load_session_messages_page)},  // 99
    {"assistant_load_session_messages", A, "sessionId:text",
     async_body(&commands::assistant_load_session_messages)},  // 100
    {"assistant_delete_session", A, "sessionId:text",
     async_body(&commands::assistant_delete_session)},                                   // 101
    {"assistant_list_sessions", A, "", async_body(&commands::assistant_list_sessions)},  // 102
    {"assistant_get_session", A, "sessionId:text",
     async_body(&commands::assistant_get_session)},  // 103
    {"assistant_create_session", A, "request:record",
     async_body(&commands::assistant_create_session)},                                        // 104
    {"install_app_update", A, "onEvent:channel", async_body(&commands::install_app_update)},  // 105
    {"check_for_app_update", A, "", async_body(&commands::check_for_app_update)},             // 106
    {"get_app_update_status", S, "", sync_body(&commands::get_app_update_status), kOffMain},  // 107
    {"app_version_detail", S, "", sync_body(&commands::app_version_detail)},                  // 108
};

// The rows are numbered from 0 to 108 in their trailing comments, which makes 109. A row added or
// dropped by accident stops the build here; a deliberate change must update this number and the
// numbering. Only the count is checked, not the order or the names.
static_assert(std::size(kTable) == 109);

// A synchronous command has a synchronous body (or none yet) and only it may
// be moved to the blocking pool; an asynchronous one has a coroutine, which
// already runs off the main thread.
constexpr bool bodies_match_their_kind() {
  // Runs at compile time over the whole table. For example, changing the `S` of
  // `workspace_host_timezone` to `A` while keeping its `sync_body` trips the third test and stops
  // the build. A row with neither pointer set passes both body tests.
  for (const auto& e : kTable) {
    // `dispatch` looks at the flag only for synchronous commands, so on an asynchronous row it
    // would be silently ignored.
    if (e.off_main_thread && !e.synchronous) return false;
    // With a mismatch, `run_sync` would find no `sync` pointer, or `run_async` no `async` one, and
    // a command that has a body would answer that it is not available.
    if (e.body.async && e.synchronous) return false;
    if (e.body.sync && !e.synchronous) return false;
  }
  return true;
}
static_assert(bodies_match_their_kind(), "a command's body must match its kind");

// Built on the first call and only read afterwards; the language guarantees that a function's
// static is initialised once even when threads race to it, so no lock is needed. Keys and values
// refer to the table's literals and rows rather than copies, which is sound because `kTable` is
// never destroyed before the program ends.
const std::unordered_map<std::string_view, const Entry*>& index() {
  static const auto map = [] {
    std::unordered_map<std::string_view, const Entry*> m;
    // `emplace` keeps an existing key, so if two rows shared a name the earlier one would answer.
    for (const auto& e : kTable) m.emplace(e.name, &e);
    return m;
  }();
  return map;
}

// Reads the arguments a command takes by their declared types, so that a
// command that is not built yet still refuses malformed calls the way it
// will once it is.
CallResult check_declared_args(const Entry& e, const Args& args) {
  // Consumes the declaration one word at a time. For "kind:record count:count?" the first pass
  // reads key `kind` with type `record` and leaves "count:count?"; the second reads key `count`
  // with type `count`, marked optional, and leaves nothing. An empty declaration skips the loop.
  std::string_view rest = e.args;
  while (!rest.empty()) {
    auto sp = rest.find(' ');
    // On the last word `sp` is `npos`, and `substr` then takes all that is left.
    std::string_view word = rest.substr(0, sp);
    // The test for `npos` ends the loop: `npos + 1` wraps to 0, so without it the last word would
    // be handed back unchanged and read forever.
    rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
    auto colon = word.find(':');
    std::string key(word.substr(0, colon));
    std::string_view type = word.substr(colon + 1);
    // The mark sits at the end of the type, so it must be stripped before the comparisons below;
    // otherwise "text?" would match none of them and be read as a plain `Json` value.
    bool optional = type.ends_with('?');
    if (optional) type.remove_suffix(1);
    // Starts out as success, so a branch needs to assign it only when it has a failure to report,
    // as the channel branch does.
    std::expected<void, std::string> r;
    // The value read is dropped; only whether reading it as `T` succeeds matters. `T` appears in
    // no parameter and cannot be deduced, hence the explicit `operator()` calls below.
    auto check = [&]<class T>() -> std::expected<void, std::string> {
      if (optional) {
        VELK_TRY_VOID(args.opt<T>(key));
      } else {
        VELK_TRY_VOID(args.req<T>(key));
      }
      return {};
    };
    // Turns the type word, known only at run time, into a C++ type. `record` has no branch of its
    // own: it lands in the final `else`, as would any word not listed here.
    if (type == "text")
      r = check.template operator()<std::string>();
    else if (type == "bool")
      r = check.template operator()<bool>();
    else if (type == "u16")
      r = check.template operator()<std::uint16_t>();
    else if (type == "count")
      r = check.template operator()<std::uint64_t>();
    else if (type == "texts")
      r = check.template operator()<std::vector<std::string>>();
    else if (type == "list")
      r = check.template operator()<std::vector<Json>>();
    else if (type == "channel") {
      // Channels travel beside the JSON arguments and have their own lookup, so the optional mark
      // is not consulted here. Channel words in the table carry none.
      auto ch = args.channel(key);
      if (!ch) r = std::unexpected(ch.error());
    } else
      r = check.template operator()<Json>();
    // Tested inside the loop, so arguments are judged in reading order and the first bad one
    // decides the answer.
    VELK_TRY_VOID(r);
  }
  // Reached when every declared argument was acceptable. The result is still an error, so a
  // well-formed call is refused too, only with a different sentence.
  return std::unexpected(fmt::format("{} is not available yet.", e.name));
}

// Bodies answer with a value or a sentence; anything thrown is turned into a
// sentence so that every call is answered exactly once.
std::string internal_error(const char* what) { return fmt::format("Internal error: {}", what); }

// Used both on the calling thread and on the blocking pool. It catches everything because an
// exception leaving it would skip the reply and escape into whichever thread is running it.
CallResult run_sync(const Entry& e, const AppHandle& app, const Args& args) {
  try {
    if (e.body.sync) return e.body.sync(app, args);
    return check_declared_args(e, args);
  } catch (const std::exception& ex) {
    return std::unexpected(internal_error(ex.what()));
  } catch (...) {
    return std::unexpected(internal_error("unknown failure"));
  }
}

// Takes its arguments by value because the coroutine may still be running after `dispatch` has
// returned, when references to the caller's objects would dangle. The row is the exception: it
// lies in `kTable`, so a pointer to it stays good.
boost::asio::awaitable<void> run_async(const Entry* e, AppHandle app, Args args, Reply reply) {
  CallResult result;
  try {
    if (e->body.async) {
      // Moving is fine because neither object is used again on this path. Exceptions thrown by the
      // body after it has been suspended also surface at this `co_await`, so the handlers below
      // cover its whole run.
      result = co_await e->body.async(std::move(app), std::move(args));
    } else {
      result = check_declared_args(*e, args);
    }
  } catch (const std::exception& ex) {
    result = std::unexpected(internal_error(ex.what()));
  } catch (...) {
    result = std::unexpected(internal_error("unknown failure"));
  }
  // Placed after the `try` so that success and failure share a single reply. Inside it, an
  // exception thrown by the reply itself would be caught and lead to a second answer.
  reply(std::move(result));
}

}  // namespace

// `dispatch` does not use this text itself; it reports an unknown name by returning false. For the
// name `foo` the sentence is "Command foo not found".
std::string command_not_found(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

// Returns true once the call has been taken on, which for pooled and asynchronous commands may be
// before the answer exists. `get_ai_provider` is answered before the return, `skills_list` is
// posted to the pool, and `workspace_list` is spawned as a coroutine.
bool dispatch(const AppHandle& app, Call call) {
  auto it = index().find(call.name);
  // The reply has not been touched at this point, so the caller is the one who must answer.
  if (it == index().end()) return false;
  const Entry& e = *it->second;
  // Null, an array or a bare value becomes an empty object. Commands without arguments can then be
  // called with no payload, and for the others the call looks like one whose keys are all absent.
  if (!call.args.is_object()) call.args = Json::object();
  // Empties `call.name`, so this must come after the lookup; later code takes the name from `e`.
  // `call.reply` stays in place for whichever route is chosen.
  Args args(std::move(call.name), std::move(call.args), std::move(call.channels));
  if (e.synchronous && e.off_main_thread) {
    // The job may run after this function has returned, so it owns what it needs: a copy of `app`,
    // and the moved arguments and reply. Capturing `e` by reference is sound only because it
    // refers to a row of `kTable`, not to a local.
    boost::asio::post(rt::runtime().blocking_executor(),
                      [&e, app, args = std::move(args), reply = std::move(call.reply)]() {
                        reply(run_sync(e, app, args));
                      });
    return true;
  }
  if (e.synchronous) {
    // Body and reply both run on the caller's thread, so the reply callback has already run when
    // `dispatch` returns.
    call.reply(run_sync(e, app, args));
    return true;
  }
  // What remains here is asynchronous. `app` is copied into the coroutine's parameter, since the
  // caller's reference need not outlive this call.
  rt::spawn_warm(run_async(&e, app, std::move(args), std::move(call.reply)));
  return true;
}

// Built once from the table, in table order, and not changed afterwards, so the returned span
// stays valid and its elements never move. The names are views of the table's literals, not
// copies.
std::span<const CommandInfo> command_list() {
  static const auto list = [] {
    std::vector<CommandInfo> v;
    for (const auto& e : kTable) v.push_back({e.name, e.synchronous, e.off_main_thread});
    return v;
  }();
  return list;
}

}  // namespace velk
