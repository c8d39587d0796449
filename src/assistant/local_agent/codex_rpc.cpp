/*
 * Runs a `codex app-server` child and talks JSON-RPC with it, one object a line. spawn() launches
 * the child and a reader task, which parses output lines into the inbox; the driver takes them
 * with next() and writes through send(). The inbox keeps its state behind one mutex, and its two
 * one-slot channels, bell_ for the driver and room_ for the reader, only say that the state is
 * worth another look. stop_ ends the reader, and reader_done_ tells kill() that nobody reads from
 * the process any more. aps_request_await() builds one request-and-answer exchange with a deadline
 * on top of this.
 */
#include "assistant/local_agent/codex_rpc.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <limits>
#include <utility>

#include "assistant/local_agent/codex_items.h"
#include "assistant/local_agent/message.h"
#include "config/text.h"
#include "core/json_scan.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/try.h"
#include "core/utf8.h"
#include "net/sse.h"

namespace velk::assistant::local_agent {
namespace codex_app_server {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kCodexRpcTarget = "velk_lib::assistant::local_agent";
constexpr std::string_view kCodexRpcLabel = "Codex";

using net::sse::member;
using net::sse::string_member;

// Fires a token when it goes, on every way out of a task.
struct CodexRpcFireOnExit {
  rt::CancellationToken token;
  ~CodexRpcFireOnExit() { token.cancel(); }
};

// Holds the process itself, so that a transport that went away early never
// leaves it reading from a process that is gone. A line that is not UTF-8
// ends the output as a read error would. The app-server's lines are not
// logged, even with VELK_LOG_CLI_STREAM on: that switch is for the
// one-shot CLIs' streams.
asio::awaitable<void> read_app_server_output(std::shared_ptr<CliProcess> process,
                                             AppServerInboxPtr inbox, std::string run_id,
                                             rt::CancellationToken stop,
                                             rt::CancellationToken done) {
  // Declared first, so it is destroyed last of the locals: `done` fires only after the inbox has
  // been closed below, and kill() can wait on it whichever way the loop ended.
  CodexRpcFireOnExit signal{std::move(done)};
  // room() looks at `stop` only between waits, so a reader parked there needs this ring to notice
  // that the token fired.
  auto on_stop = stop.on_cancel([inbox] { inbox->wake_reader(); });
  for (;;) {
    // Room is asked for before the read, not after it, so no line already read has to wait outside
    // the byte count.
    if (!co_await inbox->room(stop)) break;
    auto line = co_await process->read_line(stop);
    if (stop.is_cancelled() || !line || !utf8::is_valid(*line)) break;
    if (config::trim_white_space(*line).empty()) continue;
    auto message = json::parse(*line);
    // A bad line does not end the stream. With a readable id it becomes a JSON-RPC parse error
    // (-32700) that fails just that request; without one it is logged and dropped.
    if (!message) {
      log::warn(kCodexRpcTarget, "codex app-server: unparseable JSON line",
                {log::kv("error", message.error().text()), log::kv("line", line->substr(0, 4096))});
      // An answer that cannot be read still ends the request it answers.
      if (auto id = json::rpc_id_of(*line))
        message = Json{{"id", std::move(*id)},
                       {"error",
                        {{"code", -32700},
                         {"message", fmt::format("the answer could not be read: {}",
                                                 message.error().text())}}}};
      else
        continue;
    }
    // The count is the length of the raw line, also when an error object has taken the place of
    // its message.
    if (!inbox->push(std::move(*message), line->size())) break;
  }
  // Reached from every break, a stop included, so the driver's next() does not wait for output
  // that has ended. With no fault the reason is empty, and the end then carries no text.
  inbox->close(process->output_fault().value_or(""));
}

// Shared by thread/start and thread/resume, so a resumed thread gets the same policy, instructions
// and tool server as a new one. Values already in `params` under these four keys are overwritten.
Json params_with_config(Json params, std::string_view developer_instructions,
                        std::string_view mcp_url, std::string_view token_variable,
                        std::int64_t tool_timeout_seconds) {
  params["approvalPolicy"] = "never";
  params["sandbox"] = "danger-full-access";
  params["developerInstructions"] = std::string(developer_instructions);
  params["config"] = thread_config(mcp_url, token_variable, tool_timeout_seconds);
  return params;
}

}  // namespace

std::optional<std::int64_t> rpc_message_id(const Json& message) {
  const auto* id = member(message, "id");
  if (!id) return std::nullopt;
  // Unsigned values go first because is_number_integer() holds for them too. Without the range
  // check 9223372036854775808, one past the signed maximum, would come out as a negative id.
  if (id->is_number_unsigned()) {
    const auto value = id->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  if (id->is_number_integer()) return id->get<std::int64_t>();
  return std::nullopt;
}

bool app_server_switch_value(const char* value) {
  if (!value || !utf8::is_valid(value)) return true;
  // " Off " is trimmed and lowered to "off" and switches the server off; "00" matches no word and
  // leaves it on. A value of blanks alone trims to "" and counts as off, unlike an unset variable.
  const auto word = utf8::ascii_lower(config::trim_white_space(value));
  for (std::string_view off : {"", "0", "no", "off", "false"})
    if (word == off) return false;
  return true;
}

bool app_server_enabled() { return app_server_switch_value(std::getenv("VELK_CODEX_APP_SERVER")); }

// ---- the inbox -----------------------------------------------------------------

void AppServerInbox::ring() { (void)bell_.try_send(boost::system::error_code{}); }

bool AppServerInbox::push(Json message, std::size_t bytes) {
  {
    std::lock_guard lock(mu_);
    // After leave() nobody takes messages, so storing one would only hold memory; the false return
    // also ends the reader's loop.
    if (gone_) return false;
    messages_.push_back(Queued{std::move(message), bytes});
    queued_bytes_ += bytes;
  }
  // Rung after the lock is released, so a woken driver does not run straight into the mutex. When
  // the slot is already full the ring is dropped, which loses nothing: the ring waiting there
  // makes next() look at all the state.
  ring();
  return true;
}

asio::awaitable<bool> AppServerInbox::room(const rt::CancellationToken& stop) {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (gone_ || stop.is_cancelled()) co_return false;
      // The test is on what is queued before the next line, so the total can pass the limit by one
      // line: with 67108863 bytes waiting, one under the limit, a 10 MiB line is still let in.
      if (queued_bytes_ < kBacklogBytes) co_return true;
    }
    // A message taken (or a stop) between the look above and this wait is
    // buffered.
    auto [ec] = co_await room_.async_receive(asio::as_tuple(asio::use_awaitable));
    // An error here means the wait itself was ended, and the reader treats it like a stop.
    if (ec) co_return false;
  }
}

// The ring carries no verdict. room() checks gone_, the token and the byte count again, so an
// extra or stale ring costs one more turn of its loop.
void AppServerInbox::wake_reader() { (void)room_.try_send(boost::system::error_code{}); }

void AppServerInbox::close(std::string reason) {
  {
    std::lock_guard lock(mu_);
    // Stays set, so once the queue is empty each further next() yields Ended again instead of
    // waiting.
    closed_ = true;
    // The first reason that is not empty wins; a later close() cannot replace it.
    if (close_reason_.empty()) close_reason_ = std::move(reason);
  }
  ring();
}

void AppServerInbox::wake() {
  {
    std::lock_guard lock(mu_);
    woken_ = true;
  }
  ring();
}

void AppServerInbox::tick() {
  {
    std::lock_guard lock(mu_);
    ticked_ = true;
  }
  ring();
}

void AppServerInbox::leave() {
  {
    std::lock_guard lock(mu_);
    gone_ = true;
    // Messages and their byte count go together, or the count would no longer match the queue. The
    // reader is then woken, since it may be waiting for room that nobody would make.
    messages_.clear();
    queued_bytes_ = 0;
  }
  wake_reader();
}

asio::awaitable<Incoming> AppServerInbox::next() {
  for (;;) {
    std::optional<Incoming> out;
    bool took = false;
    {
      std::lock_guard lock(mu_);
      // Testing and clearing happen under one lock, so a wake that comes later sets the flag
      // afresh. With both flags set and two messages queued, four calls yield Woken, Tick,
      // Message, Message.
      if (std::exchange(woken_, false)) {
        out.emplace(Incoming{Incoming::Kind::Woken, {}});
      } else if (std::exchange(ticked_, false)) {
        out.emplace(Incoming{Incoming::Kind::Tick, {}});
      } else if (!messages_.empty()) {
        out.emplace(Incoming{Incoming::Kind::Message, std::move(messages_.front().message)});
        // The size is read before pop_front() destroys the entry; moving the message out has left
        // `bytes` intact.
        queued_bytes_ -= messages_.front().bytes;
        messages_.pop_front();
        took = true;
      } else if (closed_) {
        // Stays null when there is no reason, which is how a caller tells a plain end from one
        // with a text: it asks is_string().
        Json reason;
        if (!close_reason_.empty()) reason = close_reason_;
        out.emplace(Incoming{Incoming::Kind::Ended, std::move(reason)});
      }
    }
    if (out) {
      // The reader may go on once there is room.
      if (took) wake_reader();
      co_return std::move(*out);
    }
    // A ring that came between the look above and this wait is buffered.
    (void)co_await bell_.async_receive(asio::as_tuple(asio::use_awaitable));
  }
}

// ---- the transport -------------------------------------------------------------

AppServerTransport::AppServerTransport(std::shared_ptr<CliProcess> process, AppServerInboxPtr inbox)
    : process_(std::move(process)), inbox_(std::move(inbox)), tail_(process_->tail()) {
  // The pid and the stderr tail are copied out of the process, so pid() and stderr_tail() still
  // work after kill() has given process_ up.
  pid_ = process_->child().pid();
}

std::expected<AppServerTransport, std::string> AppServerTransport::spawn(proc::Command command,
                                                                         std::string run_id) {
  command.args.emplace_back("app-server");
  // Standard input belongs to send() for the life of the child, so no input prepared in the
  // command may go ahead of the messages.
  command.stdin_data.reset();
  auto launched = CliProcess::launch(std::move(command), run_id, std::string(kCodexRpcLabel));
  if (!launched)
    return std::unexpected(
        fmt::format("Failed to launch `codex app-server`: {}. Is Codex CLI installed and on PATH?",
                    launched.error().text()));
  auto process = std::make_shared<CliProcess>(std::move(*launched));
  auto inbox = std::make_shared<AppServerInbox>(rt::runtime().executor());
  // Built from copies of both pointers, before the reader takes the originals. The reader gets the
  // process, the inbox and the tokens but no reference to the transport, so the transport can be
  // moved while the reader runs.
  AppServerTransport transport(process, inbox);
  auto reader = read_app_server_output(std::move(process), std::move(inbox), std::move(run_id),
                                       transport.stop_, transport.reader_done_);
  rt::spawn(std::move(reader), "codex app-server reader");
  return transport;
}

AppServerTransport::~AppServerTransport() {
  if (!inbox_) return;  // moved from
  // Leaving first makes the inbox refuse further messages and frees a reader waiting for room; the
  // token then ends a read in progress. Neither step waits, as a destructor cannot.
  inbox_->leave();
  stop_.cancel();
  // The reader lets go of the process when its read ends; whoever holds the
  // last reference stops the group (cli_process.h).
}

asio::awaitable<std::expected<void, std::string>> AppServerTransport::send(
    const Json& message, rt::CancellationToken cancel) {
  std::string line = json::dump(json::sorted(message));
  // The newline ends the message. One inside a string is escaped by the JSON encoding, so it
  // cannot split the line.
  line += '\n';
  if (!process_) co_return std::unexpected("codex app-server stdin write failed: stopped");
  auto written = co_await process_->write_stdin(std::move(line), std::move(cancel));
  // Two layers of result: an empty outer value means the write was cancelled, while an inner error
  // carries the system's text.
  if (!written) co_return std::unexpected("codex app-server stdin write failed: cancelled");
  if (!*written)
    co_return std::unexpected(
        fmt::format("codex app-server stdin write failed: {}", written->error().text()));
  co_return std::expected<void, std::string>{};
}

asio::awaitable<void> AppServerTransport::kill() {
  // A second call finds process_ empty and returns.
  if (!process_) co_return;
  stop_.cancel();
  // The reader goes first: stopping the process reaps it under the reader.
  co_await reader_done_.cancelled();
  // Taken out before the wait for the stop, so a send() from here on reports "stopped" instead of
  // writing to a process on its way out.
  auto process = std::move(process_);
  co_await process->stop();
}

// ---- builders --------------------------------------------------------------------

Json request(std::int64_t id, std::string_view method, Json params) {
  // Every request builder below ends here. The result has sorted keys: id, jsonrpc, method,
  // params.
  Json message = Json::object();
  message["id"] = id;
  message["jsonrpc"] = "2.0";
  message["method"] = std::string(method);
  message["params"] = std::move(params);
  return json::sorted(message);
}

Json initialize_request(std::int64_t id, std::string_view client_version) {
  Json info = {{"name", "velk"}, {"title", "VELK"}, {"version", std::string(client_version)}};
  return request(id, "initialize", Json{{"clientInfo", std::move(info)}});
}

Json thread_config(std::string_view mcp_url, std::string_view token_variable,
                   std::int64_t tool_timeout_seconds) {
  // Only the name of the environment variable is sent, not the token, so the child must find the
  // token in its own environment.
  Json velk = {{"bearer_token_env_var", std::string(token_variable)},
               {"enabled", true},
               {"required", true},
               {"tool_timeout_sec", tool_timeout_seconds},
               {"url", std::string(mcp_url)}};
  Json config = {{"features", Json{{"shell_tool", false}}},
                 {"mcp_servers", Json{{"velk", std::move(velk)}}}};
  return json::sorted(config);
}

Json thread_start_request(std::int64_t id, const std::optional<std::string>& cwd,
                          const std::optional<std::string>& model, std::string_view mcp_url,
                          std::string_view token_variable, std::int64_t tool_timeout_seconds,
                          std::string_view developer_instructions) {
  Json params = Json::object();
  // An absent cwd or model leaves its key out altogether rather than sending null.
  if (cwd) params["cwd"] = *cwd;
  if (model) params["model"] = *model;
  params = params_with_config(std::move(params), developer_instructions, mcp_url, token_variable,
                              tool_timeout_seconds);
  return request(id, "thread/start", std::move(params));
}

Json thread_resume_request(std::int64_t id, std::string_view thread_id,
                           const std::optional<std::string>& model, std::string_view mcp_url,
                           std::string_view token_variable, std::int64_t tool_timeout_seconds,
                           std::string_view developer_instructions) {
  Json params = Json::object();
  params["threadId"] = std::string(thread_id);
  if (model) params["model"] = *model;
  params = params_with_config(std::move(params), developer_instructions, mcp_url, token_variable,
                              tool_timeout_seconds);
  return request(id, "thread/resume", std::move(params));
}

Json turn_start_request(std::int64_t id, std::string_view thread_id, Json input) {
  Json params = {{"input", std::move(input)}, {"threadId", std::string(thread_id)}};
  return request(id, "turn/start", std::move(params));
}

Json turn_steer_request(std::int64_t id, std::string_view thread_id,
                        std::string_view expected_turn_id, Json input) {
  // Unlike turn/start this names the turn it is meant for, so the caller must already know that
  // turn's id.
  Json params = {{"expectedTurnId", std::string(expected_turn_id)},
                 {"input", std::move(input)},
                 {"threadId", std::string(thread_id)}};
  return request(id, "turn/steer", std::move(params));
}

Json turn_interrupt_request(std::int64_t id, std::string_view thread_id) {
  return request(id, "turn/interrupt", Json{{"threadId", std::string(thread_id)}});
}

Json text_user_input(std::string_view text) {
  return Json{{"text", std::string(text)}, {"type", "text"}};
}

Json local_image_user_input(std::string_view path) {
  return Json{{"path", std::string(path)}, {"type", "localImage"}};
}

Json server_request_response(const Json& id, std::string_view method) {
  // The newer approval requests answer with accept, the older with approved.
  constexpr std::pair<std::string_view, std::string_view> kApprovals[] = {
      {"item/commandExecution/requestApproval", "accept"},
      {"item/fileChange/requestApproval", "accept"},
      {"execCommandApproval", "approved"},
      {"applyPatchApproval", "approved"},
  };
  Json answer = Json::object();
  answer["id"] = id;
  answer["jsonrpc"] = "2.0";
  // Names match exactly. A request "applyPatchApproval" with id 7 is answered
  // {"id":7,"jsonrpc":"2.0","result":{"decision":"approved"}}.
  for (const auto& [name, decision] : kApprovals) {
    if (name != method) continue;
    answer["result"] = Json{{"decision", std::string(decision)}};
    return json::sorted(answer);
  }
  // An unknown request still gets an answer, JSON-RPC's "method not found", so the server is not
  // left waiting for one.
  answer["error"] =
      Json{{"code", -32601},
           {"message", fmt::format("velk does not handle server request `{}`", method)}};
  return json::sorted(answer);
}

asio::awaitable<bool> answer_if_server_request(AppServerTransport& transport, const Json& message,
                                               rt::CancellationToken cancel) {
  const auto* id = member(message, "id");
  // Both members make a request: a notification has no id, and an answer has no method. A method
  // that is not a string still counts and is refused under an empty name.
  if (!id || !member(message, "method")) co_return false;
  const auto* name = string_member(message, "method");
  auto answer = server_request_response(*id, name ? std::string_view(*name) : std::string_view());
  (void)co_await transport.send(answer, std::move(cancel));
  co_return true;
}

std::string classify_error_message(const std::optional<std::string>& code,
                                   std::string_view message) {
  constexpr std::pair<std::string_view, std::string_view> kCodes[] = {
      {"usageLimitExceeded", "usage limit"},
      {"contextWindowExceeded", "context window"},
  };
  if (!code) return std::string(message);
  for (const auto& [name, phrase] : kCodes) {
    if (*code != name) continue;
    // With usageLimitExceeded, "Try later" becomes "Try later (usage limit exceeded)", while
    // "Usage limit reached" already has the phrase and leaves the loop unchanged.
    if (utf8::ascii_lower(message).find(phrase) != std::string::npos) break;
    return fmt::format("{} ({} exceeded)", message, phrase);
  }
  return std::string(message);
}

}  // namespace codex_app_server

boost::asio::awaitable<std::expected<Json, LocalAgentRunError>> aps_request_await(
    codex_app_server::AppServerTransport& transport, Json request, rt::CancellationToken cancel,
    std::chrono::steady_clock::duration timeout) {
  using codex_app_server::Incoming;
  using net::sse::member;
  using net::sse::string_member;
  using Outcome = std::expected<Json, LocalAgentRunError>;
  // Answers are matched on this number, so the request needs an id that fits a signed 64-bit
  // integer.
  const auto expected = codex_app_server::rpc_message_id(request);
  // Taken before the send, so time spent writing counts against the timeout.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The time is cut to whole seconds: 30s reads "30s", 1500ms reads "1s".
  auto late = [&] {
    return std::unexpected(LocalAgentRunError::failed(
        fmt::format("codex app-server did not answer the handshake within {}s",
                    std::chrono::duration_cast<std::chrono::seconds>(timeout).count())));
  };

  // The deadline and the cancellation end the inbox's wait, and the writes
  // of a server that takes no input (`writes`).
  auto inbox = transport.inbox();
  // A child token lets the deadline end the writes without cancelling the caller's own token.
  const rt::CancellationToken writes = cancel.child();
  rt::CancellationToken stop_timer;
  // Stops the timer on every return, so it does not linger and wake the inbox of a later exchange.
  codex_app_server::CodexRpcFireOnExit stop_on_exit{stop_timer};
  // Captures nothing and takes its values as parameters, which live in the coroutine's frame. The
  // task can outlast this function, and captures would go with the lambda.
  auto timer = [](std::chrono::steady_clock::duration wait, rt::CancellationToken stop,
                  codex_app_server::AppServerInboxPtr inbox,
                  rt::CancellationToken writes) -> boost::asio::awaitable<void> {
    const bool stopped = co_await rt::sleep(wait, stop);
    if (stopped) co_return;
    // Cancelled before the wake, so the loop finds the deadline marked as passed when it looks.
    writes.cancel();
    inbox->wake();
  };
  rt::spawn(timer(timeout, stop_timer, inbox, writes), "codex app-server handshake deadline");
  auto on_cancel = cancel.on_cancel([inbox] { inbox->wake(); });

  if (auto sent = co_await transport.send(request, writes); !sent) {
    // The caller's token is tested before `writes`, which it also cancels; the other order would
    // report a cancellation as a timeout.
    if (cancel.is_cancelled()) co_return std::unexpected(LocalAgentRunError::cancelled());
    if (writes.is_cancelled()) co_return late();
    co_return std::unexpected(LocalAgentRunError::failed(std::move(sent.error())));
  }

  for (;;) {
    if (cancel.is_cancelled()) co_return std::unexpected(LocalAgentRunError::cancelled());
    if (std::chrono::steady_clock::now() >= deadline || writes.is_cancelled()) co_return late();
    auto incoming = co_await inbox->next();
    if (incoming.kind == Incoming::Kind::Ended)
      co_return std::unexpected(LocalAgentRunError::failed(
          incoming.message.is_string()
              ? incoming.message.get<std::string>()
              : "codex app-server closed the connection during handshake"));
    // A wake or tick has no content of its own; going round again runs the cancellation and
    // deadline checks above.
    if (incoming.kind != Incoming::Kind::Message) continue;
    const Json& message = incoming.message;
    // Uses `writes`, so answering the server cannot outlast the deadline either.
    if (co_await codex_app_server::answer_if_server_request(transport, message, writes)) continue;
    if (member(message, "method") || !member(message, "id")) continue;
    const auto* error = member(message, "error");
    const auto* result = member(message, "result");
    if (!error && !result) continue;
    // Passes over an answer to another request, such as one that came too late for an earlier
    // call.
    if (codex_app_server::rpc_message_id(message) != expected) continue;
    // An error decides the outcome even when a result stands beside it.
    if (error) {
      const auto* text = string_member(*error, "message");
      std::string failure = text ? *text : std::string("codex app-server request failed");
      co_return std::unexpected(LocalAgentRunError::failed(std::move(failure)));
    }
    Outcome taken = *result;
    co_return taken;
  }
}

}  // namespace velk::assistant::local_agent
