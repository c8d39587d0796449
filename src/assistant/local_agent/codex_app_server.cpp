/*
 * Runs one assistant turn through a Codex child process that speaks JSON messages over its
 * standard streams. The driver starts the child, makes the initialize and thread requests one
 * after the other, sends turn/start, then stays in a loop that takes server messages, steering
 * ticks, cancel wake-ups and the end of the stream from a single inbox. Since that loop handles
 * one entry at a time, the turn state (parts, usage, first error, steers awaiting an answer) is
 * changed without a lock. Items are rewritten to the names the exec driver uses before they are
 * stored, and queued user messages are fed into the live turn. The child is killed on the way out,
 * whether the turn completed, failed or was cancelled.
 */
#include "assistant/local_agent/codex_app_server.h"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "assistant/local_agent/cli_process.h"
#include "assistant/local_agent/codex_exec.h"
#include "assistant/local_agent/images.h"
#include "assistant/local_agent/message.h"
#include "assistant/local_agent/prompt.h"
#include "assistant/providers/cli.h"
#include "assistant/store/events.h"
#include "assistant/store/repository.h"
#include "assistant/tools/ask_user.h"
#include "config/text.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/try.h"
#include "core/utf8.h"
#include "net/sse.h"

namespace velk::assistant::local_agent {
namespace {

namespace asio = boost::asio;
namespace aps = codex_app_server;
constexpr std::string_view kAppServerTarget = "velk_lib::assistant::local_agent";
// Ids of the three opening requests. Steers and the interrupt take theirs from
// turn.next_request_id, which must stay clear of these: handle_app_server_response tests for
// kTurnStartId first, so a steer numbered 3 would have its answer read as the one to turn/start.
constexpr std::int64_t kInitializeId = 1;
constexpr std::int64_t kThreadRequestId = 2;
constexpr std::int64_t kTurnStartId = 3;

using net::sse::member;
using net::sse::string_member;
using Handled = std::expected<void, LocalAgentRunError>;

// Fires a token when it goes, on every way out of a task.
struct AppServerFireOnExit {
  rt::CancellationToken token;
  ~AppServerFireOnExit() { token.cancel(); }
};

// A copy of `item` under the exec name of its type.
Json renamed_item(const Json& item, std::string_view exec_type) {
  Json copy = item;
  copy["type"] = std::string(exec_type);
  return copy;
}

// An integer count 0..2^63-1; anything else is absent.
std::optional<std::uint64_t> app_server_count(const Json& total, const char* key) {
  const Json* value = member(total, key);
  if (!value) return std::nullopt;
  // The unsigned test has to come first, because is_number_integer is true for unsigned values too
  // and reading 2^63 as int64 would turn it negative. So 9223372036854775807 is kept, while
  // 9223372036854775808, -1 and 1.5 all come out as absent.
  if (value->is_number_unsigned()) {
    const auto n = value->get<std::uint64_t>();
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return n;
    return std::nullopt;
  }
  if (value->is_number_integer()) {
    const auto n = value->get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

// The failure text of an "error" object of a notification or a turn.
std::string app_server_error_text(const Json* error, std::string_view fallback) {
  // The code is passed on when codexErrorInfo is a string; in another shape it counts as missing.
  // The fallback stands when there is no error object or its message is not a string.
  std::optional<std::string> code;
  std::string text(fallback);
  if (error) {
    if (const auto* given = string_member(*error, "codexErrorInfo")) code = *given;
    if (const auto* given = string_member(*error, "message")) text = *given;
  }
  return aps::classify_error_message(code, text);
}

// The model to name in the thread request, or none to leave the choice to the server. The id is
// trimmed before the test, so " default " gives none; the comparison is case-sensitive, so
// "Default" is sent as a model name.
std::optional<std::string> connection_model(const ProviderConnection& connection) {
  const std::string model(config::trim_white_space(connection.model_id));
  if (model.empty() || model == "default") return std::nullopt;
  return model;
}

bool has_image(const AssistantMessage& message) {
  for (const auto& part : message.content)
    if (std::holds_alternative<content_part::Image>(part)) return true;
  return false;
}

// First tick at once; ticks the driver has not taken yet are taken as one.
asio::awaitable<void> app_server_ticker(aps::AppServerInboxPtr inbox, rt::CancellationToken stop) {
  for (;;) {
    inbox->tick();
    // A true result means `stop` fired during the sleep. The task then ends without another tick,
    // as the loop that would take it is gone.
    const bool stopped = co_await rt::sleep(kCodexSteerTick, stop);
    if (stopped) co_return;
  }
}

// The end of a running turn: the child stopped, the message stored, the
// outcome with the stderr tail on a failure.
asio::awaitable<DriverResult> end_app_server_turn(AppServerTurn& turn) {
  auto& call = turn.call;
  // The child goes first, so the stderr tail read below can still hold lines it wrote while being
  // stopped.
  co_await turn.transport.kill();
  VELK_CO_TRY_VOID(co_await finalize_assistant_message_from_parts(
      call.deps, call.session, call.run_id, turn.message, turn.stream.parts));
  // Usage travels with either outcome: as the result of a good turn, or inside the error of a
  // failed one, so tokens spent before a failure are still reported.
  if (!turn.turn_error) co_return std::move(turn.usage);
  auto text = append_stderr_tail(std::move(*turn.turn_error), *turn.transport.stderr_tail());
  co_return std::unexpected(LocalAgentRunError::failed(std::move(text), std::move(turn.usage)));
}

// Cancels `token` once `wait` has passed, unless `done` fired first.
asio::awaitable<void> cancel_after(std::chrono::steady_clock::duration wait,
                                   rt::CancellationToken token, rt::CancellationToken done) {
  const bool stopped = co_await rt::sleep(wait, done);
  if (!stopped) token.cancel();
}

// Ends a turn whose call.cancel has fired: a best-effort interrupt, then the kill, then the
// partial message is stored and the usage so far goes out with the cancelled error. The send gets
// a fresh token because call.cancel has already fired and could not serve as a deadline.
asio::awaitable<DriverResult> cancel_app_server_turn(AppServerTurn& turn) {
  auto& call = turn.call;
  // The id is taken without advancing the counter: no further request follows in this turn, and
  // the answer to the interrupt is not waited for.
  auto interrupt = aps::turn_interrupt_request(turn.next_request_id, turn.thread_id);
  // A server that takes no more input does not hold the cancellation: the
  // interrupt gets the stop's grace, and the stop follows anyway.
  rt::CancellationToken give_up;
  rt::CancellationToken sent;
  // `sent` fires when this function returns, not when the send does. If the kill and the store
  // take longer than kStopGrace, give_up fires meanwhile, which changes nothing because the send
  // it guards is already over.
  AppServerFireOnExit end_timer{sent};
  rt::spawn(cancel_after(kStopGrace, give_up, sent), "codex app-server interrupt deadline");
  (void)co_await turn.transport.send(interrupt, give_up);
  co_await turn.transport.kill();
  VELK_CO_TRY_VOID(co_await finalize_assistant_message_from_parts(
      call.deps, call.session, call.run_id, turn.message, turn.stream.parts));
  co_return std::unexpected(LocalAgentRunError::cancelled(std::move(turn.usage)));
}

// A response of the server: the answer to turn/start or to a steer.
// True when it ends the loop.
asio::awaitable<std::expected<bool, LocalAgentRunError>> handle_app_server_response(
    AppServerTurn& turn, const Json& response) {
  using Outcome = std::expected<bool, LocalAgentRunError>;
  const auto id = aps::rpc_message_id(response);
  if (!id) co_return Outcome{false};
  const auto* error = member(response, "error");
  // A successful answer to turn/start carries nothing used here; the turn id comes with the
  // turn/started notification. A refusal ends the loop, since no turn/completed can be expected
  // for a turn that was not accepted.
  if (*id == kTurnStartId) {
    if (!error) co_return Outcome{false};
    const auto* text = string_member(*error, "message");
    turn.turn_error = text ? *text : std::string("codex app-server rejected turn/start");
    co_return Outcome{true};
  }
  // An id that is not a pending steer is ignored and the loop goes on.
  auto pending = turn.pending_steers.find(*id);
  if (pending == turn.pending_steers.end()) co_return Outcome{false};
  // The ids are moved out before the erase, which destroys the map entry, and they live in this
  // frame while the call below holds a reference to them across its suspensions.
  const std::vector<std::string> ids = std::move(pending->second);
  turn.pending_steers.erase(pending);
  VELK_CO_TRY_VOID(co_await resolve_codex_steer_response(turn, response, ids));
  co_return Outcome{false};
}

// Takes inbox entries until the turn is over. Leaving by `break` goes through end_app_server_turn,
// which stores the message; a cancellation takes its own path, and a handler's error returns
// directly, leaving the child to the kill in CodexAppServerDriver::run.
asio::awaitable<DriverResult> app_server_loop(AppServerTurn& turn) {
  using aps::Incoming;
  auto& call = turn.call;
  auto inbox = turn.transport.inbox();
  rt::CancellationToken stop_ticker;
  // Stops the ticker on each co_return and break below; without it the task would go on ticking
  // into an inbox nobody reads.
  AppServerFireOnExit stop_on_exit{stop_ticker};
  rt::spawn(app_server_ticker(inbox, stop_ticker), "codex app-server steering tick");
  // Cancellation does not put a server message into the inbox, so without this wake the loop would
  // sit in next() until the following entry. The Woken entry itself carries nothing: it leads back
  // to the check at the top of the loop.
  auto on_cancel = call.cancel.on_cancel([inbox] { inbox->wake(); });

  for (;;) {
    if (call.cancel.is_cancelled()) co_return co_await cancel_app_server_turn(turn);
    auto incoming = co_await inbox->next();
    if (incoming.kind == Incoming::Kind::Woken) continue;
    if (incoming.kind == Incoming::Kind::Tick) {
      co_await build_codex_steer(turn);
      continue;
    }
    if (incoming.kind == Incoming::Kind::Ended) {
      // The stream ended before turn/completed, which counts as a failure. An error the server
      // reported earlier is kept, as it says more than the closed connection does.
      if (!turn.turn_error)
        turn.turn_error = incoming.message.is_string()
                              ? incoming.message.get<std::string>()
                              : "codex app-server closed the connection mid-turn";
      break;
    }
    const Json& message = incoming.message;
    // Requests from the server carry a method as well, so they are picked out here, before the
    // method test below would treat them as notifications.
    if (co_await aps::answer_if_server_request(turn.transport, message, call.cancel)) continue;
    const auto* method = member(message, "method");
    const auto* id = member(message, "id");
    std::expected<bool, LocalAgentRunError> handled{false};
    // A message with a method is a notification; one without, but with an id and a result or
    // error, is a response. Anything else leaves `handled` at false and is dropped.
    if (method) {
      const auto* name = string_member(message, "method");
      if (!name) continue;
      const auto* params = member(message, "params");
      const Json no_params;
      handled = co_await handle_app_server_notification(turn, *name, params ? *params : no_params);
    } else if (id && (member(message, "result") || member(message, "error"))) {
      handled = co_await handle_app_server_response(turn, message);
    }
    if (!handled) co_return std::unexpected(std::move(handled.error()));
    if (*handled) break;
  }
  co_return co_await end_app_server_turn(turn);
}

// Everything after the child started; the caller stops it afterwards.
asio::awaitable<DriverResult> drive_app_server(DriverCall& call, aps::AppServerTransport& transport,
                                               const AssistantMessage& message, std::string prompt,
                                               const std::string& instructions,
                                               const std::optional<std::string>& resume_id,
                                               const std::optional<std::filesystem::path>& root,
                                               std::chrono::steady_clock::duration timeout) {
  // The order is fixed: initialize must be answered before the thread request goes out, and the
  // thread id from that answer is needed for turn/start. The timeout covers the first two
  // requests; turn/start is sent without waiting, and its answer reaches app_server_loop under
  // kTurnStartId.
  const auto model = connection_model(call.connection);
  auto initialize = aps::initialize_request(kInitializeId, aps::kClientVersion);
  VELK_CO_TRY_VOID(
      co_await aps_request_await(transport, std::move(initialize), call.cancel, timeout));

  Json thread_request;
  if (resume_id) {
    thread_request =
        aps::thread_resume_request(kThreadRequestId, *resume_id, model, call.mcp_base_url,
                                   kCodexTokenVariable, kCodexToolTimeoutSeconds, instructions);
  } else {
    std::optional<std::string> cwd;
    // The working directory is named for a new thread but not for a resumed one. A path that is
    // not valid UTF-8 is converted with loss, since JSON text cannot carry it as it is.
    if (root) cwd = config::lossy_utf8(root->string());
    thread_request =
        aps::thread_start_request(kThreadRequestId, cwd, model, call.mcp_base_url,
                                  kCodexTokenVariable, kCodexToolTimeoutSeconds, instructions);
  }
  VELK_CO_TRY(auto thread, co_await aps_request_await(transport, std::move(thread_request),
                                                      call.cancel, timeout));
  const auto* thread_object = member(thread, "thread");
  const auto* reported = thread_object ? string_member(*thread_object, "id") : nullptr;
  if (reported) {
    VELK_CO_TRY_VOID(co_await set_cli_session_id(call.deps, call.session, *reported, kCodexSource));
  }
  // The session is tested rather than `reported`, so an answer without an id is accepted when the
  // session already holds one, as a resumed session may. With neither there is no thread to start
  // a turn on.
  if (!call.session.context.cli_session_id)
    co_return std::unexpected(
        LocalAgentRunError::failed("codex app-server did not return a thread id"));
  const std::string thread_id = *call.session.context.cli_session_id;

  Json input = Json::array();
  input.push_back(aps::text_user_input(prompt));
  // Images follow the prompt text in the input and are passed as file paths, not as data, so the
  // files must remain readable for the child.
  auto images = co_await resolve_codex_image_paths(call.deps, call.session, call.run_id, root);
  for (const auto& path : images)
    input.push_back(aps::local_image_user_input(config::lossy_utf8(path.string())));
  auto start = aps::turn_start_request(kTurnStartId, thread_id, std::move(input));
  if (auto sent = co_await transport.send(start, call.cancel); !sent) {
    // A cancelled send also comes back as an error; the token is checked so that a user's stop is
    // not reported as a failure.
    if (call.cancel.is_cancelled()) co_return std::unexpected(LocalAgentRunError::cancelled());
    co_return std::unexpected(LocalAgentRunError::failed(std::move(sent.error())));
  }

  // The message is copied into the turn because split_codex_assistant_message replaces it when a
  // steer is accepted. The call and transport are the caller's and must outlive the loop.
  AppServerTurn turn{
      .call = call, .transport = transport, .thread_id = thread_id, .message = message};
  co_return co_await app_server_loop(turn);
}

}  // namespace

// ---- items and usage ---------------------------------------------------------------

std::string app_server_reasoning_text(const Json& item) {
  // Accepts both shapes of a list element, an object with a "text" string and a bare string, and
  // skips empty texts so they add no blank lines.
  auto collect = [](const Json* list) {
    std::vector<std::string> texts;
    if (!list || !list->is_array()) return texts;
    for (const auto& element : *list) {
      if (const auto* text = string_member(element, "text")) {
        if (!text->empty()) texts.push_back(*text);
      } else if (element.is_string() && !element.get_ref<const std::string&>().empty()) {
        texts.push_back(element.get<std::string>());
      }
    }
    return texts;
  };
  // The summary is used when the content yields no text, never in addition to it. With content []
  // and summary [{"text":"a"},"b"] the result is "a\nb".
  auto texts = collect(member(item, "content"));
  if (texts.empty()) texts = collect(member(item, "summary"));
  std::string joined;
  for (const auto& text : texts) {
    if (!joined.empty()) joined += '\n';
    joined += text;
  }
  return joined;
}

// Turns a camelCase item into the shape handle_codex_item is given. None means there is nothing to
// store: no type, a type not listed here, or reasoning without text; the caller then skips the
// item.
std::optional<Json> normalize_app_server_item(const Json& item) {
  constexpr std::pair<std::string_view, std::string_view> kRenamed[] = {
      {"commandExecution", "command_execution"},
      {"fileChange", "file_change"},
      {"mcpToolCall", "mcp_tool_call"},
      {"webSearch", "web_search"},
  };
  const auto* type = string_member(item, "type");
  if (!type) return std::nullopt;
  if (*type == "agentMessage") {
    const auto* text = member(item, "text");
    Json normalized = Json::object();
    normalized["type"] = "agent_message";
    // A missing text becomes an explicit null, so the "text" key is present in either case.
    normalized["text"] = text ? *text : Json(nullptr);
    return normalized;
  }
  if (*type == "reasoning") {
    auto text = app_server_reasoning_text(item);
    if (text.empty()) return std::nullopt;
    Json normalized = Json::object();
    normalized["type"] = "reasoning";
    normalized["text"] = std::move(text);
    return normalized;
  }
  // These types keep all their fields as the server sent them; the "type" value alone changes, for
  // example from "fileChange" to "file_change".
  for (const auto& [name, exec_type] : kRenamed)
    if (*type == name) return renamed_item(item, exec_type);
  return std::nullopt;
}

// Reads the "total" object of a usage report. None means that no count was usable, which lets the
// caller keep the usage of an earlier report instead of overwriting it with blanks.
std::optional<RunUsage> run_usage_from_app_server(const Json* token_usage) {
  if (!token_usage) return std::nullopt;
  const auto* total = member(*token_usage, "total");
  if (!total) return std::nullopt;
  RunUsage usage;
  usage.input_tokens = app_server_count(*total, "inputTokens");
  usage.output_tokens = app_server_count(*total, "outputTokens");
  usage.reasoning_tokens = app_server_count(*total, "reasoningOutputTokens");
  usage.total_tokens = app_server_count(*total, "totalTokens");
  if (!usage.input_tokens && !usage.output_tokens && !usage.reasoning_tokens && !usage.total_tokens)
    return std::nullopt;
  // A total the server gave is taken as it is. Otherwise it is the sum of the counts present: 100
  // input and 20 output tokens with no reasoning count give 120.
  if (!usage.total_tokens) {
    // Three counts below 2^63 may still pass 2^64: the total stays at the top.
    std::uint64_t sum = 0;
    // The test compares with the room left, so the addition itself cannot wrap. With three counts
    // of 2^63-1, the first two make 2^64-2; that leaves room for 1, so the third sets the sum to
    // 2^64-1.
    for (const auto& count : {usage.input_tokens, usage.output_tokens, usage.reasoning_tokens})
      sum = count.value_or(0) > std::numeric_limits<std::uint64_t>::max() - sum
                ? std::numeric_limits<std::uint64_t>::max()
                : sum + count.value_or(0);
    usage.total_tokens = sum;
  }
  return usage;
}

// ---- notifications -------------------------------------------------------------------

asio::awaitable<std::expected<bool, LocalAgentRunError>> handle_app_server_notification(
    AppServerTurn& turn, std::string_view method, const Json& params) {
  using Outcome = std::expected<bool, LocalAgentRunError>;
  // The result is true for turn/completed alone, which ends the loop. Methods not named here fall
  // through to false and are ignored.
  auto& call = turn.call;
  if (method == "turn/started") {
    const auto* started = member(params, "turn");
    const auto* id = started ? string_member(*started, "id") : nullptr;
    // Cleared first, so a notification without an id leaves no id of an earlier turn behind for a
    // steer to use.
    turn.turn_id.reset();
    if (id) turn.turn_id = *id;
  } else if (method == "item/started" || method == "item/completed") {
    const bool completed = method == "item/completed";
    const auto* item = member(params, "item");
    if (!item) co_return Outcome{false};
    const auto* type = string_member(*item, "type");
    // At its start an item matters here only if it is an MCP tool call; the other types are taken
    // once, when they are completed.
    if (!completed && !(type && *type == "mcpToolCall")) co_return Outcome{false};
    auto normalized = normalize_app_server_item(*item);
    if (!normalized) co_return Outcome{false};
    VELK_CO_TRY_VOID(co_await handle_codex_item(call.deps, call.session, call.run_id, turn.message,
                                                turn.stream, *normalized, completed));
  } else if (method == "thread/tokenUsage/updated") {
    if (auto usage = run_usage_from_app_server(member(params, "tokenUsage")))
      turn.usage = std::move(usage);
  } else if (method == "thread/started") {
    const auto* thread = member(params, "thread");
    const auto* id = thread ? string_member(*thread, "id") : nullptr;
    if (id) {
      VELK_CO_TRY_VOID(co_await set_cli_session_id(call.deps, call.session, *id, kCodexSource));
    }
  } else if (method == "error") {
    // The first error is kept and the loop goes on: the turn ends at turn/completed or when the
    // stream closes, and end_app_server_turn then reports this text.
    if (!turn.turn_error)
      turn.turn_error = app_server_error_text(member(params, "error"), "Codex run failed");
  } else if (method == "turn/completed") {
    const auto* completed = member(params, "turn");
    const auto* status = completed ? string_member(*completed, "status") : nullptr;
    // An error recorded by an earlier "error" notification has priority over the one in the failed
    // turn. If the turn failed with no error object or a null one, kCodexSilentTurnFailure
    // supplies the text.
    if (status && *status == "failed" && !turn.turn_error) {
      const auto* error = member(*completed, "error");
      if (error && !error->is_null())
        turn.turn_error = app_server_error_text(error, "Codex turn failed");
      else
        turn.turn_error = std::string(kCodexSilentTurnFailure);
    }
    // With the id gone, build_codex_steer sends nothing more for this turn.
    turn.turn_id.reset();
    co_return Outcome{true};
  }
  co_return Outcome{false};
}

// ---- steering --------------------------------------------------------------------------

asio::awaitable<void> build_codex_steer(AppServerTurn& turn) {
  auto& call = turn.call;
  // A steer names the live turn, so nothing is sent before turn/started or after turn/completed.
  // Each early return here leaves the messages queued, and a later tick looks again.
  if (!turn.turn_id) co_return;
  if (tools::ask_user::session_has_pending_ask(call.deps.app, call.session.id)) co_return;
  auto pending = co_await store::list_pending_queued_messages(call.deps.db, call.session.id);
  if (!pending) co_return;
  std::uint64_t total = 0;
  Json input = Json::array();
  std::vector<std::string> ids;
  for (const auto& queued : *pending) {
    // Messages queued for another connection, already in a steer awaiting its answer, with an
    // image, or with blank text are passed over and stay queued. They do not count towards the
    // budget either.
    if (queued.connection_id != call.connection.id) continue;
    if (turn.in_flight.contains(queued.message.id)) continue;
    if (has_image(queued.message)) continue;
    std::string text = message_text(queued.message);
    if (config::trim_white_space(text).empty()) continue;
    const std::uint64_t chars = utf8::char_count(text);
    // Counts characters, not bytes, and stops at the maximum instead of wrapping, as a wrapped
    // total would slip under the budget.
    total = chars > std::numeric_limits<std::uint64_t>::max() - total
                ? std::numeric_limits<std::uint64_t>::max()
                : total + chars;
    // Stops at the first message that does not fit instead of trying shorter ones behind it, so
    // messages are not delivered out of order for size. If the first takes 60% of the budget and
    // the second 50%, the first is sent alone; the total starts at zero again on the next tick.
    if (total > kCodexSteerBudget) break;
    input.push_back(codex_app_server::text_user_input(text));
    ids.push_back(queued.message.id);
  }
  if (ids.empty()) co_return;
  // Marked before the send suspends, so the messages count as taken from the moment the request is
  // under way. A failed send takes the marks off again below.
  turn.in_flight.insert(ids.begin(), ids.end());
  const std::int64_t id = turn.next_request_id++;
  auto steer =
      codex_app_server::turn_steer_request(id, turn.thread_id, *turn.turn_id, std::move(input));
  auto sent = co_await turn.transport.send(steer, call.cancel);
  if (sent) {
    // Recorded after the send, yet in time for the answer: app_server_loop awaits this function
    // before it takes the next message from the inbox.
    turn.pending_steers[id] = std::move(ids);
  } else {
    for (const auto& message_id : ids) turn.in_flight.erase(message_id);
  }
}

asio::awaitable<std::expected<void, LocalAgentRunError>> resolve_codex_steer_response(
    AppServerTurn& turn, const Json& response, const std::vector<std::string>& message_ids) {
  auto& call = turn.call;
  // The ids are released whatever the answer is. After a refusal the messages are still queued in
  // the store, so they can be picked up again.
  for (const auto& id : message_ids) turn.in_flight.erase(id);
  const auto count = message_ids.size();
  if (member(response, "error")) {
    log::info(kAppServerTarget,
              "codex turn/steer rejected; leaving messages queued for the followup run",
              {log::kv("run_id", call.run_id), log::kv("count", count)});
    co_return Handled{};
  }
  // The delivered event follows a successful store update, so the interface is not told of a
  // delivery that was not recorded. A failed update is logged and does not end the turn, because
  // the server has already accepted the text.
  auto marked = co_await store::mark_queued_messages_delivered(call.deps.db, call.session.id,
                                                               call.run_id, message_ids);
  if (marked) {
    store::events::emit_or_drop(call.deps.app, call.session, call.run_id,
                                ui_event::QueuedMessagesDelivered{message_ids});
    log::info(kAppServerTarget, "Steered queued user message(s) into the live Codex turn",
              {log::kv("run_id", call.run_id), log::kv("count", count)});
  } else {
    log::warn(kAppServerTarget,
              "codex steer accepted but marking delivered failed; the followup run may re-deliver",
              {log::kv("run_id", call.run_id), log::kv("error", marked.error())});
  }
  // Reached even when marking failed: the accepted text is part of the turn, so the output after
  // it belongs in a new assistant message.
  co_return co_await split_codex_assistant_message(turn);
}

// Closes the current assistant message and opens another in the same run, so that text before and
// after a steered user message is stored separately. Later items then go to the new turn.message.
asio::awaitable<std::expected<void, LocalAgentRunError>> split_codex_assistant_message(
    AppServerTurn& turn) {
  auto& call = turn.call;
  // A message with content or a registered MCP item is finalized. One with neither is deleted and
  // its removal announced, so no empty assistant message stays in front of the steered one.
  if (!non_empty_content_parts(turn.stream.parts).empty() ||
      !turn.stream.registered_mcp_items.empty()) {
    VELK_CO_TRY_VOID(co_await finalize_assistant_message_from_parts(
        call.deps, call.session, call.run_id, turn.message, turn.stream.parts));
  } else {
    (void)co_await store::delete_message(call.deps.db, turn.message.id);
    store::events::emit_or_drop(call.deps.app, call.session, call.run_id,
                                ui_event::MessageDeleted{turn.message.id});
  }
  turn.stream.parts.clear();
  turn.stream.last_update_emit.reset();
  // The old message is taken out of the slot before the call below, which is handed the same slot
  // and has to supply a new one.
  call.assistant_message.reset();
  VELK_CO_TRY(auto next,
              co_await ensure_assistant_message_slot(call.deps, call.session, call.run_id,
                                                     kCodexSource, call.assistant_message));
  turn.message = std::move(next);
  co_return Handled{};
}

// ---- the drivers -------------------------------------------------------------------------

asio::awaitable<DriverResult> CodexAppServerDriver::run(DriverCall& call) {
  VELK_CO_TRY(auto launch, co_await prepare_codex_launch(call, "app-server"));
  auto& [resume_id, prompt, instructions, message, root, command] = launch;
  VELK_CO_TRY_MAP(auto transport,
                  codex_app_server::AppServerTransport::spawn(std::move(command), call.run_id),
                  LocalAgentRunError::failed);

  // The result is held until the child has been killed. After a finished or cancelled turn this is
  // a second kill, so kill() has to tolerate being repeated; for a failed handshake or a handler's
  // error it is the first.
  auto result = co_await drive_app_server(call, transport, message, std::move(prompt), instructions,
                                          resume_id, root, handshake_timeout);
  // Whatever way the attempt ended, no process of the child outlives it.
  co_await transport.kill();
  co_return result;
}

// Chooses between the two drivers on each run. The chosen driver is a local of this coroutine, so
// it lives until its run has finished.
asio::awaitable<DriverResult> CodexDriver::run(DriverCall& call) {
  if (codex_app_server::app_server_enabled()) {
    CodexAppServerDriver app_server;
    co_return co_await app_server.run(call);
  }
  CodexExecDriver exec;
  co_return co_await exec.run(call);
}

}  // namespace velk::assistant::local_agent
