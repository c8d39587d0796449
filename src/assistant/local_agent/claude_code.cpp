/*
 * Drives one run through the Claude Code program: it writes a configuration file and the prompt,
 * turns the JSON lines printed by the program into message parts, live events and stored tool
 * calls, and reports usage or a failure once the output ends. One helper task reads the output and
 * another ticks; both feed a channel that a single driver loop empties, so run and stream state is
 * changed by the driver alone. Queued user messages are written to the program's open input on a
 * tick or after a result. That input is closed when no further turn is expected, which lets the
 * program finish.
 */
#include "assistant/local_agent/claude_code.h"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>

#include "assistant/local_agent/cli_process.h"
#include "assistant/local_agent/prompt.h"
#include "assistant/local_agent/tool_parts.h"
#include "assistant/store/events.h"
#include "assistant/store/repository.h"
#include "assistant/tools/ask_user.h"
#include "config/paths.h"
#include "config/text.h"
#include "core/files.h"
#include "core/ids.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/try.h"
#include "net/sse.h"

namespace velk::assistant::local_agent {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kClaudeCodeTarget = "velk_lib::assistant::local_agent";
constexpr std::string_view kProvider = "claude-code";
constexpr std::string_view kLabel = "Claude Code";
constexpr std::string_view kDebugFileName = "velk-cc-debug.log";
// The pause between two looks at the queue. A queued message can wait this long before it is
// noticed, and longer while a tool result is outstanding.
constexpr auto kDeliveryTick = std::chrono::milliseconds(1200);
// Room for a burst of output while the driver stores a tool call.
constexpr std::size_t kChannelCapacity = 256;
// Of long lines, the output read ahead of the driver stops at this much
// (one line always goes): 256 lines of up to 32 MiB are no burst.
constexpr std::size_t kBacklogBytes = std::size_t{64} << 20;

// The program's own tools that would act outside the application's.
constexpr std::string_view kDisallowedTools =
    "Bash,Read,Edit,Write,Glob,Grep,WebFetch,WebSearch,Task,TodoWrite,NotebookEdit,LSP";

// Long tool calls (an approval the user takes a while over) must not time
// the program's MCP client out.
const std::vector<std::pair<std::string, std::string>> kEnvironment = {
    {"MCP_TIMEOUT", "3600000"},
    {"CLAUDE_CODE_MCP_TOOL_IDLE_TIMEOUT", "86400000"},
    {"ENABLE_TOOL_SEARCH", "false"},
};

using Expected = std::expected<void, LocalAgentRunError>;

using net::sse::member;

// Absent and wrongly typed members look the same to callers: for {"id": 7} the key "id" gives
// nothing, as does {}.
std::optional<std::string> optional_string_member(const Json& object, const char* key) {
  const Json* value = member(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// Accepts a null pointer, so the result of member() can be passed straight in. The string "true"
// and the number 1 count as false.
bool is_true(const Json* value) { return value && value->is_boolean() && value->get<bool>(); }

// Helpers for the coroutines below, which must not hold a `?:` of class
// values (g++ 12 destroys such a value twice in a coroutine).
Json member_or(const Json& object, const char* key, Json fallback) {
  const Json* value = member(object, key);
  return value ? *value : std::move(fallback);
}
// The object may be null, which gives the fallback just as a missing or non-string member does.
std::string string_member_or(const Json* object, const char* key, std::string fallback) {
  if (!object) return fallback;
  return optional_string_member(*object, key).value_or(std::move(fallback));
}
// A thinking delta's text: `thinking`, else `text`.
std::optional<std::string> thinking_text(const Json& delta) {
  // Once `thinking` is found it decides alone: if it is not a string the result is empty, and
  // `text` is not tried.
  if (member(delta, "thinking")) return optional_string_member(delta, "thinking");
  return optional_string_member(delta, "text");
}

// Removes the configuration file when the attempt ends, however it ends.
class ScopedFile {
 public:
  explicit ScopedFile(std::filesystem::path path) : path_(std::move(path)) {}
  // A copy would delete the file when it went out of scope, while the program may still need it.
  ScopedFile(const ScopedFile&) = delete;
  ScopedFile& operator=(const ScopedFile&) = delete;
  ~ScopedFile() {
    std::error_code ignored;
    // The overload taking an error code reports failure through it instead of throwing, as a
    // destructor may run while an exception is unwinding.
    std::filesystem::remove(path_, ignored);
  }

 private:
  std::filesystem::path path_;
};

// ---- the channel the driver reads from ----------------------------------------

struct StreamItem {
  // Line carries one line of output and End says that no more will come. Tick asks the driver to
  // look for queued messages. Wake carries nothing and exists to make a waiting receive return.
  enum class Kind { Line, End, Tick, Wake };
  Kind kind = Kind::Wake;
  std::string line;
};
using StreamChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, StreamItem)>;
using ChannelPtr = std::shared_ptr<StreamChannel>;

// The bytes of the lines read and not yet taken by the driver; the reader
// waits for `room` while they are over kBacklogBytes.
struct Backlog {
  explicit Backlog(asio::any_io_executor executor) : room(std::move(executor), 1) {}
  // Call once for every Line received, with the size the reader added. The subtraction comes
  // before the signal, so a reader woken by it sees the lower count.
  void taken(std::size_t n) {
    bytes.fetch_sub(n);
    (void)room.try_send(boost::system::error_code{});
  }
  std::atomic<std::size_t> bytes{0};
  // Holds one signal. One sent between the reader's test of `bytes` and its wait is kept, so the
  // wake-up is not lost; when one is already stored, a second is not needed because the reader
  // tests the count again.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> room;
};
using BacklogPtr = std::shared_ptr<Backlog>;

// No line means the end of the output, whereas an empty line is still a Line item.
StreamItem line_item(std::optional<std::string> line) {
  if (!line) return StreamItem{StreamItem::Kind::End, {}};
  return StreamItem{StreamItem::Kind::Line, std::move(*line)};
}

// Fires a token when it goes, on every way out of a task.
struct FireOnExit {
  // Tokens are passed by value and copies share one state: cancelling this one is what the holder
  // of the other copy waits for.
  rt::CancellationToken token;
  ~FireOnExit() { token.cancel(); }
};

// Holds the process itself, so that a driver that went away early never
// leaves it reading from a process that is gone. `done` fires when it no
// longer touches the process.
asio::awaitable<void> read_stdout(std::shared_ptr<CliProcess> process, ChannelPtr channel,
                                  BacklogPtr backlog, rt::CancellationToken stop,
                                  rt::CancellationToken done) {
  FireOnExit signal{std::move(done)};
  for (;;) {
    // The limit is tested before a read, not after, so a line of any size gets through. With lines
    // of 32 MiB the first leaves the count at 32 MiB and a second is read; at 64 MiB the reader
    // waits until the driver takes one.
    while (backlog->bytes.load() >= kBacklogBytes) {
      auto [ec] = co_await backlog->room.async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec || stop.is_cancelled()) co_return;
    }
    auto line = co_await process->read_line(stop);
    // Tested before the line is looked at, so that a read cut short by the stop is not passed on
    // as the end of the output.
    if (stop.is_cancelled()) co_return;
    const bool ended = !line;
    // Counted before the item is sent. Otherwise the driver could take the line and subtract its
    // size first, and the unsigned count would wrap round to a huge value and hold the reader
    // back.
    if (line) backlog->bytes.fetch_add(line->size());
    StreamItem item = line_item(std::move(line));
    auto [ec] = co_await channel->async_send(boost::system::error_code{}, std::move(item),
                                             asio::as_tuple(asio::use_awaitable));
    if (ec || ended) co_return;
  }
}

// First tick at once; a tick the driver has not taken yet is not doubled.
asio::awaitable<void> tick(ChannelPtr channel, rt::CancellationToken stop) {
  for (;;) {
    if (stop.is_cancelled()) co_return;
    StreamItem item{StreamItem::Kind::Tick, {}};
    (void)channel->try_send(boost::system::error_code{}, std::move(item));
    // The sleep returns true when the token ended it, so the task goes at once instead of sleeping
    // out the interval.
    const bool stopped = co_await rt::sleep(kDeliveryTick, stop);
    if (stopped) co_return;
  }
}

// Ends the helper tasks on every way out of the driver.
class Pumps {
 public:
  Pumps(ChannelPtr channel, BacklogPtr backlog, rt::CancellationToken stop)
      : channel_(std::move(channel)), backlog_(std::move(backlog)), stop_(std::move(stop)) {}
  Pumps(const Pumps&) = delete;
  Pumps& operator=(const Pumps&) = delete;
  // Reaches the places where the reader can wait: the read ends by the token, a send by the closed
  // channel and the wait for room by the closed `room`. A destructor cannot await the reader, so
  // the reader may still run for a moment afterwards; it shares ownership of what it uses.
  ~Pumps() {
    stop_.cancel();
    channel_->close();
    backlog_->room.close();
  }

 private:
  ChannelPtr channel_;
  BacklogPtr backlog_;
  rt::CancellationToken stop_;
};

// ---- one attempt ----------------------------------------------------------------

struct RunState {
  // Replaced by the figures of message_start and message_delta events, merged with those of a
  // result. It is also handed over with a cancellation or failure.
  std::optional<RunUsage> usage;
  // Set by an error event or a failed result and acted on when the output has ended. Until then
  // the loop goes on reading.
  std::optional<std::string> failure_text;
  // True from the first user, assistant, system or stream_event line until the next result. It
  // decides whether a delivery on a tick interrupts.
  bool turn_in_flight = false;
  // Set when a delivery sent an interrupt, cleared by the next result. In between, a result with
  // is_error is the expected end of the interrupted turn.
  bool interrupt_sent = false;
  // Whether a delivery has already raised pending_turns for this turn. Cleared when the first line
  // of a new turn arrives.
  bool turn_counted = false;
  // The first result answers the prompt itself, which was never added to pending_turns, so it must
  // not lower that count.
  bool result_seen = false;
  // Turns still expected because of messages delivered during the run. While it is above zero the
  // program's input stays open.
  std::uint64_t pending_turns = 0;
  bool stdin_open = false;
};

// State of a single attempt. run() comes first: it fills process_, channel_ and backlog_, which
// the other methods use without testing them.
class ClaudeAttempt {
 public:
  ClaudeAttempt(DriverCall& call, ClaudeSwitches switches) : call_(call), switches_(switches) {}

  asio::awaitable<DriverResult> run();

 private:
  asio::awaitable<DriverResult> read_loop();
  asio::awaitable<DriverResult> cancelled();
  asio::awaitable<void> stop_reader();
  asio::awaitable<DriverResult> output_ended();
  asio::awaitable<Expected> handle_line(const std::string& raw, bool& invalid);
  asio::awaitable<Expected> handle_event(const Json& event, std::string_view type);
  asio::awaitable<Expected> handle_tool_result(const Json& event);
  asio::awaitable<Expected> adopt_complete_assistant_message(const Json& event);
  asio::awaitable<Expected> handle_stream_event(const Json& event);
  void handle_result(const Json& event);
  asio::awaitable<Expected> after_result();
  asio::awaitable<Expected> rotate_assistant_bubble();
  asio::awaitable<void> deliver(bool interrupt);
  asio::awaitable<Expected> persist(const std::string& id, std::string_view name, Json input);
  void delta(std::string text);
  void thinking_delta(std::string text);

  // Needs a filled slot. run() fills it before the program is started, and
  // rotate_assistant_bubble() empties it just until the next one is made.
  const AssistantMessage& message() const { return *call_.assistant_message; }

  // A reference, so the caller's DriverCall has to outlive the coroutine returned by run().
  DriverCall& call_;
  ClaudeSwitches switches_;
  std::shared_ptr<CliProcess> process_;
  ChannelPtr channel_;
  BacklogPtr backlog_;
  rt::CancellationToken pump_stop_;
  // Fired by the reader as it leaves. It does not fire if no reader was started, so stop_reader()
  // must not be called before the spawn in run().
  rt::CancellationToken reader_done_;
  ClaudeStreamState stream_;
  RunState state_;
};

std::vector<std::string> claude_args(const ClaudeSwitches& switches, const ClaudeSession& session,
                                     const std::filesystem::path& mcp_config,
                                     const std::string& system_prompt, std::string_view model_id,
                                     const std::optional<std::filesystem::path>& debug_file) {
  std::vector<std::string> args = {"-p", "--output-format", "stream-json",
                                   "--include-partial-messages", "--verbose"};
  // Has to agree with the way run() writes the prompt: a JSON line with this flag, bare text
  // without it.
  if (switches.midrun_input) args.insert(args.end(), {"--input-format", "stream-json"});
  // A new session is given our id under --session-id; a later run names the same kind of id under
  // --resume to continue the conversation.
  args.insert(args.end(), {session.new_session ? "--session-id" : "--resume", session.session_id});
  args.insert(args.end(), {"--mcp-config", mcp_config.string(), "--strict-mcp-config"});
  args.insert(args.end(), {"--tools", ""});
  args.insert(args.end(), {"--disallowedTools", std::string(kDisallowedTools)});
  args.insert(args.end(), {"--permission-mode", "bypassPermissions", "--disable-slash-commands"});
  args.insert(args.end(), {"--system-prompt", system_prompt});
  // A model id that is empty or only white space adds no --model, which leaves the choice to the
  // program.
  const auto model = config::trim_white_space(model_id);
  if (!model.empty()) args.insert(args.end(), {"--model", std::string(model)});
  if (debug_file) args.insert(args.end(), {"--debug-file", debug_file->string()});
  return args;
}

// Order matters here: the configuration file and the message slot exist before the program starts,
// the prompt is written before the reader is spawned, and the loop runs last. Locals such as
// remove_config and pumps live until read_loop() has finished, so the file stays in place for the
// whole run.
asio::awaitable<DriverResult> ClaudeAttempt::run() {
  auto& call = call_;
  if (!call.claude)
    co_return std::unexpected(LocalAgentRunError::failed("Claude Code session id missing"));
  VELK_CO_TRY(auto config, write_mcp_config(call.mcp_base_url, call.mcp_token));
  // Made directly after the file, so that each later way out, a failed prompt or launch included,
  // removes it.
  ScopedFile remove_config(config);

  VELK_CO_TRY_MAP(auto prompt,
                  co_await prepare_prompt(call.deps, call.session, call.trigger, call.run_id,
                                          std::string(kProvider), std::string(kLabel),
                                          call.claude->new_session, call.trigger_message),
                  LocalAgentRunError::failed);
  auto system_prompt = co_await system_prompt_text(call.deps, call.session, call.trigger);
  VELK_CO_TRY_VOID(co_await ensure_assistant_message_slot(call.deps, call.session, call.run_id,
                                                          kProvider, call.assistant_message));

  std::optional<std::filesystem::path> debug_file;
  if (switches_.debug_file) {
    // Beside the configuration file, private: it holds prompts.
    debug_file = config.parent_path() / kDebugFileName;
    log::info(kClaudeCodeTarget, "Claude Code debug logging enabled (--debug-file)",
              {log::kv("path", debug_file->string())});
  }
  auto working_dir = workspace_root_for_session(call.deps, call.session);
  auto command = co_await host_cli_command(call.connection, providers::CliKind::ClaudeCode,
                                           kEnvironment, working_dir);
  command.args = claude_args(switches_, *call.claude, config, system_prompt,
                             call.connection.model_id, debug_file);
  // Copied now because the command is moved into start() while the failure text still needs the
  // program's name.
  const std::string program = command.program;
  auto started = CliProcess::start(std::move(command), call.run_id, std::string(kLabel));
  if (!started) {
    // The reason alone, without the generic sentence around it.
    std::string reason = started.error();
    const auto generic = fmt::format("Failed to start {}: ", kLabel);
    // When the reason does not begin with that sentence it is kept whole. "Failed to start Claude
    // Code: not found" becomes "not found" inside the new text.
    if (reason.starts_with(generic)) reason.erase(0, generic.size());
    co_return std::unexpected(LocalAgentRunError::failed(fmt::format(
        "Failed to launch `{}`: {}. Is Claude Code installed and on PATH?", program, reason)));
  }
  process_ = std::make_shared<CliProcess>(std::move(*started));

  std::string input;
  // Images can travel in the stream-json form only, so they are not even resolved for bare text
  // input.
  if (switches_.midrun_input) {
    auto images =
        co_await resolve_cli_user_images(call.deps, call.session, call.run_id, working_dir);
    input = claude_stream_json_user_message(prompt, images);
  } else {
    input = std::move(prompt);
  }
  // A program that does not read its input cannot hold the turn past a
  // cancellation.
  auto written = co_await process_->write_stdin(std::move(input), call.cancel);
  // The result has two layers: an empty outer value means the write was given up for a
  // cancellation, an inner error that the write itself failed.
  if (!written) {
    // cancelled() cannot be used yet: channel_ is still null, and with no reader running the wait
    // for reader_done_ would not end. For the same reason the process can be stopped directly.
    co_await process_->stop();
    VELK_CO_TRY_VOID(co_await finalize_assistant_message(call.deps, call.session, call.run_id,
                                                         message(), stream_.parts));
    co_return std::unexpected(LocalAgentRunError::cancelled(state_.usage));
  }
  if (!*written)
    co_return std::unexpected(LocalAgentRunError::failed(
        fmt::format("Failed to write prompt: {}", written->error().text())));
  state_.stdin_open = switches_.midrun_input;
  // The end of input tells the program that the bare text prompt is complete. In stream-json form
  // the line break does that, and the input stays open for later messages.
  if (!state_.stdin_open) process_->child().close_stdin();

  const auto executor = co_await asio::this_coro::executor;
  channel_ = std::make_shared<StreamChannel>(executor, kChannelCapacity);
  backlog_ = std::make_shared<Backlog>(executor);
  // Created before the tasks are spawned, so that they are ended however the driver leaves from
  // here on.
  Pumps pumps(channel_, backlog_, pump_stop_);
  auto reader = read_stdout(process_, channel_, backlog_, pump_stop_, reader_done_);
  rt::spawn(std::move(reader), "Claude Code stdout");
  // Without an open input nothing can be delivered, so no ticks are needed.
  if (switches_.midrun_input) {
    auto ticker = tick(channel_, pump_stop_);
    rt::spawn(std::move(ticker), "Claude Code delivery tick");
  }
  // A cancellation wakes the driver even when the program prints nothing.
  auto wake = call.cancel.on_cancel([channel = channel_] {
    (void)channel->try_send(boost::system::error_code{}, StreamItem{StreamItem::Kind::Wake, {}});
  });
  co_return co_await read_loop();
}

// Takes one item at a time and finishes handling it before the next. Handlers may therefore
// suspend in the middle of a change to the stream state without another handler running.
asio::awaitable<DriverResult> ClaudeAttempt::read_loop() {
  for (;;) {
    auto [ec, item] = co_await channel_->async_receive(asio::as_tuple(asio::use_awaitable));
    // Room is given back before anything else is tested. After an error there is no line to
    // account for.
    if (!ec && item.kind == StreamItem::Kind::Line) backlog_->taken(item.line.size());
    // Tested before the receive error and before the item, so a run that was cancelled while its
    // channel closed or its output ended is reported as cancelled.
    if (call_.cancel.is_cancelled()) co_return co_await cancelled();
    if (ec) co_return co_await output_ended();
    switch (item.kind) {
      // The cancellation was already tested above. If a full channel dropped the Wake nothing is
      // missed, because the driver then has items to receive and tests the token after each of
      // them.
      case StreamItem::Kind::Wake:
        break;
      case StreamItem::Kind::Tick:
        // While a tool call still waits for its result nothing is delivered, since an interrupt
        // would cut into that call. The messages stay queued for a later tick. Between turns there
        // is nothing to interrupt, so the flag passed is false.
        if (state_.stdin_open && stream_.awaiting_tool_results.empty())
          co_await deliver(state_.turn_in_flight);
        break;
      case StreamItem::Kind::End:
        co_return co_await output_ended();
      case StreamItem::Kind::Line: {
        bool invalid = false;
        auto handled = co_await handle_line(item.line, invalid);
        if (!handled) {
          if (invalid) {
            // Not waited for: the driver's ends of its pipes close, and the
            // process is stopped and reaped in the background.
            process_->child().close_stdin();
          }
          co_return std::unexpected(std::move(handled.error()));
        }
        break;
      }
    }
  }
}

// Does what the destructor of Pumps does and then waits, so that on return the reader no longer
// touches the process. Pumps repeats the first three steps later.
asio::awaitable<void> ClaudeAttempt::stop_reader() {
  pump_stop_.cancel();
  channel_->close();
  backlog_->room.close();
  co_await reader_done_.cancelled();
}

asio::awaitable<DriverResult> ClaudeAttempt::cancelled() {
  // The reader goes first: stopping the process reaps it under the reader.
  co_await stop_reader();
  co_await process_->stop();
  // What was streamed so far is kept in the message although the run was cancelled. If storing it
  // fails, that error is returned instead of the cancellation.
  VELK_CO_TRY_VOID(co_await finalize_assistant_message(call_.deps, call_.session, call_.run_id,
                                                       message(), stream_.parts));
  co_return std::unexpected(LocalAgentRunError::cancelled(state_.usage));
}

// The end of the output is not yet the end of the process, so its exit status is awaited, and a
// cancellation can still cut in. A failure named by the program takes precedence over a bad exit
// status; with neither, the usage is the successful result.
asio::awaitable<DriverResult> ClaudeAttempt::output_ended() {
  auto exited = co_await process_->wait(call_.cancel);
  if (!exited) co_return co_await cancelled();
  if (!*exited) co_return std::unexpected(LocalAgentRunError::failed(exited->error().text()));
  // Stored before success or failure is decided, so a failed run keeps its partial answer too.
  VELK_CO_TRY_VOID(co_await finalize_assistant_message(call_.deps, call_.session, call_.run_id,
                                                       message(), stream_.parts));
  if (state_.failure_text) {
    std::string text = co_await process_->failure_text(std::move(*state_.failure_text));
    co_return std::unexpected(LocalAgentRunError::failed(std::move(text), state_.usage));
  }
  if (!(*exited)->success()) {
    // Worded as the Codex and OpenCode drivers word it, a signal included.
    std::string text = co_await process_->failure_text(
        fmt::format("{} exited with status {}", kLabel, exit_status_text(**exited)));
    co_return std::unexpected(LocalAgentRunError::failed(std::move(text), state_.usage));
  }
  co_return state_.usage;
}

// Updates the turn flags, lets handle_event() act on the line, and then does the bookkeeping for a
// result. `invalid` is set for a line that is not JSON and not for other errors; the caller closes
// the input in that case.
asio::awaitable<Expected> ClaudeAttempt::handle_line(const std::string& raw, bool& invalid) {
  if (config::trim_white_space(raw).empty()) co_return Expected{};
  log_cli_stream_line(kProvider, call_.run_id, raw);
  auto parsed = json::parse(raw);
  if (!parsed) {
    invalid = true;
    co_return std::unexpected(LocalAgentRunError::failed(
        fmt::format("Invalid Claude stream-json event: {}", parsed.error().text())));
  }
  const Json& event = *parsed;
  const std::string type = optional_string_member(event, "type").value_or("");
  const bool has_type = member(event, "type") && member(event, "type")->is_string();

  if (has_type &&
      (type == "user" || type == "assistant" || type == "system" || type == "stream_event")) {
    // The first line after a result, or of the run, opens a new turn; later lines of the same turn
    // must leave turn_counted alone.
    if (!state_.turn_in_flight) state_.turn_counted = false;
    state_.turn_in_flight = true;
  } else if (has_type && type == "result") {
    state_.turn_in_flight = false;
  }
  // Worked out here because after_result() clears interrupt_sent.
  const bool suppressed =
      state_.interrupt_sent && type == "result" && is_true(member(event, "is_error"));

  std::string_view known_type;
  if (has_type) known_type = type;
  auto handled = co_await handle_event(event, known_type);
  if (!handled) co_return handled;

  // handle_result() has just stored the interrupted turn's error as a failure. It is dropped, or
  // the whole run would be reported as failed once the output ends.
  if (suppressed && state_.failure_text) {
    state_.failure_text.reset();
    log::info(kClaudeCodeTarget, "Interrupted the in-flight turn to deliver a mid-run user message",
              {log::kv("run_id", call_.run_id),
               log::kv("subtype", optional_string_member(event, "subtype").value_or(""))});
  }
  if (type == "result") co_return co_await after_result();
  co_return Expected{};
}

// Types without a branch here are ignored, so a new kind of event does not fail the run. An error
// event only records its text.
asio::awaitable<Expected> ClaudeAttempt::handle_event(const Json& event, std::string_view type) {
  if (type == "user") co_return co_await handle_tool_result(event);
  if (type == "error") {
    state_.failure_text =
        optional_string_member(event, "message").value_or("Claude Code stream error");
    co_return Expected{};
  }
  if (type == "result") {
    handle_result(event);
    co_return Expected{};
  }
  if (type == "assistant") co_return co_await adopt_complete_assistant_message(event);
  if (type == "stream_event") {
    const Json* inner = member(event, "event");
    if (inner) co_return co_await handle_stream_event(*inner);
  }
  co_return Expected{};
}

// The failure text is the first entry of `errors` if that is a string, else `result`, else
// `error`, else a fixed sentence. A successful result's text is a fallback for a turn that
// streamed none.
void ClaudeAttempt::handle_result(const Json& event) {
  if (auto usage = usage_from_value(member(event, "usage"))) merge_run_usage(state_.usage, *usage);
  if (is_true(member(event, "is_error"))) {
    std::optional<std::string> text;
    if (const Json* errors = member(event, "errors");
        errors && errors->is_array() && !errors->empty() && (*errors)[0].is_string())
      text = (*errors)[0].get<std::string>();
    if (!text) text = optional_string_member(event, "result");
    if (!text) text = optional_string_member(event, "error");
    state_.failure_text = text.value_or("Claude Code run failed");
    return;
  }
  auto result = optional_string_member(event, "result");
  if (!result) return;
  // One non-empty text part is enough to show that the answer was streamed; adding the result
  // would repeat it.
  for (const auto& part : stream_.parts)
    if (const auto* text = std::get_if<content_part::Text>(&part); text && !text->text.empty())
      return;
  stream_.parts.push_back(content_part::Text{*result});
  delta(std::move(*result));
}

// Results come in as user events. Blocks of other types and results without an id are skipped, and
// the first one that cannot be stored ends the run.
asio::awaitable<Expected> ClaudeAttempt::handle_tool_result(const Json& event) {
  const Json* message = member(event, "message");
  const Json* content = message ? member(*message, "content") : nullptr;
  if (!content || !content->is_array()) co_return Expected{};
  for (const auto& block : *content) {
    if (optional_string_member(block, "type") != "tool_result") continue;
    auto id = optional_string_member(block, "tool_use_id");
    if (!id || id->empty()) continue;
    if (stream_.registered_tool_uses.contains(*id)) {
      stream_.awaiting_tool_results.erase(*id);
      auto applied =
          co_await apply_tool_result(call_.deps, call_.session, call_.run_id, *id, block);
      if (!applied) co_return applied;
    } else {
      // The call is not registered yet, so there is nothing to attach the result to. It is kept
      // under its id until persist_tool_use() registers the call and applies it; a second early
      // result for the same id replaces the first.
      stream_.early_tool_results[*id] = block;
    }
  }
  co_return Expected{};
}

// Picks up tool calls that the stream events did not register. Text in the complete message is not
// read here, as it comes through the deltas.
asio::awaitable<Expected> ClaudeAttempt::adopt_complete_assistant_message(const Json& event) {
  const Json* message = member(event, "message");
  const Json* content = message ? member(*message, "content") : nullptr;
  if (!content || !content->is_array()) co_return Expected{};
  for (const auto& block : *content) {
    if (optional_string_member(block, "type") != "tool_use") continue;
    auto id = optional_string_member(block, "id");
    // Usually content_block_stop has already registered the call; storing it again would duplicate
    // it. Whichever event comes first wins.
    if (!id || id->empty() || stream_.registered_tool_uses.contains(*id)) continue;
    const std::string name = string_member_or(&block, "name", "");
    Json input = member_or(block, "input", Json::object());
    auto persisted = co_await persist(*id, name, std::move(input));
    if (!persisted) co_return persisted;
  }
  co_return Expected{};
}

asio::awaitable<Expected> ClaudeAttempt::handle_stream_event(const Json& event) {
  const std::string type = optional_string_member(event, "type").value_or("");
  // A missing, negative or non-integer index counts as 0, so such events all refer to the same
  // block.
  std::uint64_t index = 0;
  if (const Json* i = member(event, "index")) {
    if (i->is_number_unsigned())
      index = i->get<std::uint64_t>();
    else if (i->is_number_integer() && i->get<std::int64_t>() >= 0)
      index = static_cast<std::uint64_t>(i->get<std::int64_t>());
  }
  auto& parts = stream_.parts;

  if (type == "message_start" || type == "message_delta") {
    const Json* usage = member(event, "usage");
    if (!usage)
      if (const Json* message = member(event, "message")) usage = member(*message, "usage");
    // Replaces the earlier figures instead of adding to them. If no usage can be read, they stay
    // as they are.
    if (auto read = usage_from_value(usage)) state_.usage = *read;
    co_return Expected{};
  }
  if (type == "content_block_start") {
    const Json* block = member(event, "content_block");
    const std::string kind = string_member_or(block, "type", "");
    if (kind == "text") {
      // A text block directly after another is joined to the same part, with a blank line between
      // them.
      if (!parts.empty() && std::holds_alternative<content_part::Text>(parts.back())) {
        // Only the missing line breaks are added: "Done." gets two, "Done.\n" one, "Done.\n\n"
        // none. The operands are string literals, so the choice is between pointers and stays
        // clear of the `?:` rule for class values.
        std::string separator = stream_.last_part_text_ends_with("\n\n") ? ""
                                : stream_.last_part_text_ends_with("\n") ? "\n"
                                                                         : "\n\n";
        if (!separator.empty()) {
          stream_.append_to_last_text(separator);
          // Sent as a delta as well, so that the text shown live matches the stored part.
          delta(std::move(separator));
        }
      } else {
        parts.push_back(content_part::Text{""});
      }
      // Remembers a position, not a pointer, because `parts` may move its elements as it grows.
      stream_.open_blocks[index] = OpenTextBlock{parts.size() - 1};
    } else if (kind == "thinking") {
      parts.push_back(content_part::Thinking{"", std::nullopt});
      stream_.open_blocks[index] = OpenThinkingBlock{parts.size() - 1};
    } else if (kind == "tool_use") {
      // `block` is not null here: string_member_or() gives an empty kind for a null object.
      stream_.open_blocks[index] =
          OpenToolUseBlock{optional_string_member(*block, "id").value_or(new_uuid()),
                           optional_string_member(*block, "name").value_or(""), ""};
    }
    co_return Expected{};
  }
  if (type == "content_block_delta") {
    const Json* d = member(event, "delta");
    if (!d) co_return Expected{};
    const std::string kind = optional_string_member(*d, "type").value_or("");
    auto open = stream_.open_blocks.find(index);
    if (kind == "text_delta") {
      auto text = optional_string_member(*d, "text");
      if (!text) co_return Expected{};
      // The part is looked for in the open block, then at the end of `parts`, and made new if
      // neither is a text part. A delta whose start was never seen is thus still kept.
      content_part::Text* target = nullptr;
      if (open != stream_.open_blocks.end())
        if (const auto* block = std::get_if<OpenTextBlock>(&open->second))
          target = std::get_if<content_part::Text>(&parts[block->part_index]);
      if (!target && !parts.empty()) target = std::get_if<content_part::Text>(&parts.back());
      if (!target)
        target = &std::get<content_part::Text>(parts.emplace_back(content_part::Text{""}));
      // Appended first, since the next line moves the string away.
      target->text += *text;
      delta(std::move(*text));
    } else if (kind == "thinking_delta" || kind == "signature_delta") {
      auto text = thinking_text(*d);
      // A signature_delta that carries neither `thinking` nor `text` ends here and leaves no
      // trace.
      if (!text) co_return Expected{};
      content_part::Thinking* target = nullptr;
      if (open != stream_.open_blocks.end())
        if (const auto* block = std::get_if<OpenThinkingBlock>(&open->second))
          target = std::get_if<content_part::Thinking>(&parts[block->part_index]);
      if (!target && !parts.empty()) target = std::get_if<content_part::Thinking>(&parts.back());
      if (!target)
        target = &std::get<content_part::Thinking>(
            parts.emplace_back(content_part::Thinking{"", std::nullopt}));
      target->text += *text;
      thinking_delta(std::move(*text));
    } else if (kind == "input_json_delta") {
      // The pieces are not valid JSON by themselves, for instance {"pa followed by th":"x"}. They
      // are gathered here and parsed when the block stops.
      if (open == stream_.open_blocks.end()) co_return Expected{};
      auto* block = std::get_if<OpenToolUseBlock>(&open->second);
      auto piece = optional_string_member(*d, "partial_json");
      if (block && piece) block->input_json += *piece;
    }
    co_return Expected{};
  }
  if (type == "content_block_stop") {
    auto open = stream_.open_blocks.find(index);
    if (open == stream_.open_blocks.end()) co_return Expected{};
    // Taken out of the map before the call is stored, so the index is free for the next message's
    // block.
    OpenBlock block = std::move(open->second);
    stream_.open_blocks.erase(open);
    auto* tool = std::get_if<OpenToolUseBlock>(&block);
    if (!tool || stream_.registered_tool_uses.contains(tool->id)) co_return Expected{};
    Json input = Json::object();
    // Input that is empty or does not parse is stored as an empty object, and the call is recorded
    // all the same.
    if (!tool->input_json.empty())
      if (auto parsed = json::parse(tool->input_json)) input = std::move(*parsed);
    co_return co_await persist(tool->id, tool->name, std::move(input));
  }
  co_return Expected{};
}

// Decides after each result whether the program gets more input. Example: a message delivered
// during the prompt's turn makes pending_turns 1. The first result leaves it at 1 and a new bubble
// is begun. The second lowers it to 0, the queue is looked at once more, and if nothing was sent
// the input is closed.
asio::awaitable<Expected> ClaudeAttempt::after_result() {
  state_.interrupt_sent = false;
  if (state_.result_seen && state_.pending_turns > 0) --state_.pending_turns;
  state_.result_seen = true;
  if (!state_.stdin_open) co_return Expected{};
  // A last look at the queue before closing, without an interrupt as no turn is running. A
  // successful delivery raises pending_turns again, hence the second test.
  if (state_.pending_turns == 0) co_await deliver(false);
  if (state_.pending_turns == 0) {
    process_->child().close_stdin();
    state_.stdin_open = false;
    co_return Expected{};
  }
  // turn_counted still belongs to the turn that has just ended: a message was delivered during or
  // right after it, so the answer to come gets a message of its own.
  if (state_.turn_counted) co_return co_await rotate_assistant_bubble();
  co_return Expected{};
}

asio::awaitable<Expected> ClaudeAttempt::rotate_assistant_bubble() {
  VELK_CO_TRY_VOID(co_await finalize_assistant_message(call_.deps, call_.session, call_.run_id,
                                                       message(), stream_.parts));
  // Emptied so that the slot is filled with a new message; deltas from here on carry its id.
  call_.assistant_message.reset();
  VELK_CO_TRY_VOID(co_await ensure_assistant_message_slot(call_.deps, call_.session, call_.run_id,
                                                          kProvider, call_.assistant_message));
  // Parts, open blocks and tool call ids belonged to the finished message and must not leak into
  // the next.
  stream_ = ClaudeStreamState{};
  co_return Expected{};
}

asio::awaitable<void> ClaudeAttempt::deliver(bool interrupt) {
  // A program that stopped reading its input does not hold the loop past a
  // cancellation or its exit.
  auto stop = process_->input_stop(call_.cancel);
  auto result =
      co_await try_deliver_queued_to_claude(call_.deps, call_.session, call_.connection.id,
                                            call_.run_id, process_->child(), interrupt, stop.token);
  if (result.interrupted) state_.interrupt_sent = true;
  // `delivered` is false when the queued messages had nothing to send, and then no turn will
  // follow. Several deliveries within one turn count once: two of them leave pending_turns raised
  // by 1, not 2.
  if (result.delivered && !state_.turn_counted) {
    ++state_.pending_turns;
    state_.turn_counted = true;
  }
}

asio::awaitable<Expected> ClaudeAttempt::persist(const std::string& id, std::string_view name,
                                                 Json input) {
  co_return co_await persist_tool_use(call_.deps, call_.session, call_.run_id, message(), stream_,
                                      id, name, std::move(input));
}

// Announces text only. Callers put the same text into stream_.parts, which is what gets stored
// when the message is finalized.
void ClaudeAttempt::delta(std::string text) {
  store::events::emit_or_drop(call_.deps.app, call_.session, call_.run_id,
                              ui_event::AssistantDelta{message().id, std::move(text)});
}

void ClaudeAttempt::thinking_delta(std::string text) {
  store::events::emit_or_drop(call_.deps.app, call_.session, call_.run_id,
                              ui_event::AssistantThinkingDelta{message().id, std::move(text)});
}

}  // namespace

bool cc_debug_logging_enabled() {
  // Read once per process; a later change of the environment has no effect.
  static const bool enabled = cli_stream_switch_value(std::getenv("VELK_CC_DEBUG"));
  return enabled;
}

bool claude_midrun_input_enabled() {
  // The variable switches the feature off, hence the negation: midrun input is on unless it is set
  // to an enabling value.
  static const bool enabled = !cli_stream_switch_value(std::getenv("VELK_DISABLE_MIDRUN_INPUT"));
  return enabled;
}

ClaudeSwitches claude_switches() {
  return ClaudeSwitches{.midrun_input = claude_midrun_input_enabled(),
                        .debug_file = cc_debug_logging_enabled()};
}

// The file holds the bearer token for the tool server, so both the directory and the file are
// private to the user. Removing the file is the caller's job.
std::expected<std::filesystem::path, LocalAgentRunError> write_mcp_config(std::string_view url,
                                                                          std::string_view token) {
  auto dir = paths::agent_tmp_dir();
  if (!dir)
    return std::unexpected(LocalAgentRunError::failed("Could not determine config directory"));
  if (auto made = files::create_private_dir(*dir); !made)
    return std::unexpected(LocalAgentRunError::failed(std::move(made.error())));
  // A fresh name for each call keeps runs at the same time from overwriting or deleting one
  // another's file.
  const auto path = *dir / fmt::format("claude-mcp-{}.json", new_uuid());
  Json velk = Json::object();
  velk["headers"] = Json{{"Authorization", fmt::format("Bearer {}", token)}};
  velk["type"] = "http";
  velk["url"] = std::string(url);
  Json config = {{"mcpServers", Json{{"velk", std::move(velk)}}}};
  if (auto written = files::write_atomic(path, json::dump_pretty(config), 0600); !written)
    return std::unexpected(LocalAgentRunError::failed(std::move(written.error())));
  return path;
}

// Builds one line of the stream-json input. JSON escapes line breaks inside the text, so the one
// added at the end is what separates messages.
std::string claude_stream_json_user_message(std::string_view text,
                                            const std::vector<ClaudeImage>& images) {
  Json content = Json::array();
  if (!text.empty()) content.push_back(Json{{"text", std::string(text)}, {"type", "text"}});
  for (const auto& image : images)
    content.push_back(
        Json{{"source",
              Json{{"data", image.data}, {"media_type", image.media_type}, {"type", "base64"}}},
             {"type", "image"}});
  // The content list is never left empty: with neither text nor images it holds one empty text
  // block.
  if (content.empty()) content.push_back(Json{{"text", ""}, {"type", "text"}});
  Json message = {{"message", Json{{"content", std::move(content)}, {"role", "user"}}},
                  {"type", "user"}};
  std::string line = json::dump(message);
  line += '\n';
  return line;
}

// With `interrupt` the control request goes before the messages, so the running turn is stopped
// before they are read. Without lines there is no request either: an interrupt alone would end the
// turn with nothing to follow it.
MidrunPayload build_midrun_payload(std::string lines, bool interrupt) {
  MidrunPayload out;
  out.has_lines = !lines.empty();
  if (interrupt && out.has_lines) {
    Json request = {{"request", Json{{"subtype", "interrupt"}}},
                    {"request_id", new_uuid()},
                    {"type", "control_request"}};
    out.payload = json::dump(request) + "\n";
    out.interrupted = true;
  }
  out.payload += lines;
  return out;
}

// Writes first and marks afterwards, so a failed or stopped write leaves the messages queued for
// another attempt. Failures are logged and not returned, as the run itself can go on without the
// delivery.
boost::asio::awaitable<MidrunDelivery> try_deliver_queued_to_claude(
    const AssistantDeps& deps, const AssistantSession& session, const std::string& connection_id,
    const std::string& run_id, proc::Child& child, bool interrupt, rt::CancellationToken stop) {
  // While a question to the user is open nothing is sent, since an interrupt would cut it off.
  if (tools::ask_user::session_has_pending_ask(deps.app, session.id)) co_return MidrunDelivery{};
  auto pending = co_await store::list_pending_queued_messages(deps.db, session.id);
  if (!pending) {
    log::warn(kClaudeCodeTarget, "Mid-run delivery: queue read failed",
              {log::kv("run_id", run_id), log::kv("error", pending.error())});
    co_return MidrunDelivery{};
  }
  // Messages meant for another connection stay in the queue and are not marked.
  std::erase_if(*pending, [&](const QueuedUserMessage& queued) {
    return queued.connection_id != connection_id;
  });
  if (pending->empty()) co_return MidrunDelivery{};
  const auto root = workspace_root_for_session(deps, session);

  std::string lines;
  std::vector<std::string> ids;
  for (const auto& queued : *pending) {
    const std::string text = message_text(queued.message);
    std::vector<ClaudeImage> images;
    if (root) images = co_await resolve_cli_image_parts(*root, queued.message.content);
    if (!config::trim_white_space(text).empty() || !images.empty())
      lines += claude_stream_json_user_message(text, images);
    // Collected even when the message added no line. It is then marked delivered with the others
    // and does not turn up again on every tick.
    ids.push_back(queued.message.id);
  }
  auto payload = build_midrun_payload(std::move(lines), interrupt);
  if (!payload.payload.empty()) {
    auto op = child.write_stdin(std::move(payload.payload));
    auto written = co_await rt::until_cancelled(std::move(op), stop);
    // An empty outer value means that `stop` ended the write, and an inner error that the write
    // failed.
    if (!written || !*written) {
      const std::string error = written ? written->error().text() : std::string("stopped");
      log::warn(kClaudeCodeTarget, "Mid-run delivery: stdin write failed; leaving messages queued",
                {log::kv("run_id", run_id), log::kv("error", error)});
      co_return MidrunDelivery{};
    }
  }
  // Taken before `ids` is moved into the event; the log lines below still need it.
  const auto count = ids.size();
  auto marked = co_await store::mark_queued_messages_delivered(deps.db, session.id, run_id, ids);
  if (marked) {
    store::events::emit_or_drop(deps.app, session, run_id,
                                ui_event::QueuedMessagesDelivered{std::move(ids)});
  } else {
    log::warn(kClaudeCodeTarget,
              "Mid-run delivery: messages reached the live process but marking delivered failed; "
              "the followup run may re-deliver them",
              {log::kv("run_id", run_id), log::kv("error", marked.error())});
  }
  if (payload.has_lines)
    log::info(kClaudeCodeTarget, "Delivered queued user message(s) to the live Claude run",
              {log::kv("run_id", run_id), log::kv("count", count),
               log::kv("interrupted", payload.interrupted)});
  else
    log::warn(kClaudeCodeTarget,
              "Queued user message(s) had no text and no resolvable images; marked delivered "
              "without reaching the CLI",
              {log::kv("run_id", run_id), log::kv("count", count)});
  // Reported as delivered even if marking failed: the program has the lines, and the caller must
  // expect a turn for them.
  co_return MidrunDelivery{payload.interrupted, payload.has_lines};
}

// Does nothing when there are no parts or the last one is not text, so an earlier text part is
// never changed.
void ClaudeStreamState::append_to_last_text(std::string_view text) {
  if (parts.empty()) return;
  if (auto* last = std::get_if<content_part::Text>(&parts.back())) last->text += text;
}

// False also when the last part is not text or there is none.
bool ClaudeStreamState::last_part_text_ends_with(std::string_view suffix) const {
  if (parts.empty()) return false;
  const auto* last = std::get_if<content_part::Text>(&parts.back());
  return last && last->text.ends_with(suffix);
}

// Callers test registered_tool_uses first; this function does not guard against a second call with
// the same id. It stores the call, registers it, and applies a result that came in before it.
boost::asio::awaitable<std::expected<void, LocalAgentRunError>> persist_tool_use(
    const AssistantDeps& deps, const AssistantSession& session, const std::string& run_id,
    const AssistantMessage& message, ClaudeStreamState& state, const std::string& tool_use_id,
    std::string_view tool_name, Json input) {
  auto started =
      co_await start_cli_tool_call(deps, session, run_id, kClaudeToolScheme,
                                   StreamedMessage{message, state.parts, state.last_update_emit},
                                   tool_use_id, tool_name, std::move(input));
  if (!started) co_return started;
  // Registered only after the call was stored, so a result is not applied to a call that does not
  // exist.
  state.registered_tool_uses.insert(tool_use_id);
  state.awaiting_tool_results.insert(tool_use_id);
  auto early = state.early_tool_results.find(tool_use_id);
  if (early == state.early_tool_results.end()) co_return Expected{};
  // Moved out before the erase, which destroys the map's element.
  Json block = std::move(early->second);
  state.early_tool_results.erase(early);
  state.awaiting_tool_results.erase(tool_use_id);
  co_return co_await apply_tool_result(deps, session, run_id, tool_use_id, block);
}

boost::asio::awaitable<std::expected<void, LocalAgentRunError>> apply_tool_result(
    const AssistantDeps& deps, const AssistantSession& session, const std::string& run_id,
    const std::string& tool_use_id, const Json& block) {
  // An absent is_error means success, and absent content is passed on as JSON null.
  CliToolOutcome outcome{.is_error = is_true(member(block, "is_error")),
                         .content = member_or(block, "content", nullptr)};
  co_return co_await finish_cli_tool_call(deps, session, run_id, kClaudeToolScheme, tool_use_id,
                                          std::move(outcome));
}

boost::asio::awaitable<DriverResult> ClaudeCodeDriver::run(DriverCall& call) {
  // A new attempt for each run, so no turn or stream state carries over. It lives in this
  // coroutine's frame, which is why run() is awaited here: handing its awaitable out would leave
  // it pointing to a destroyed object.
  ClaudeAttempt attempt(call, switches_);
  co_return co_await attempt.run();
}

}  // namespace velk::assistant::local_agent
