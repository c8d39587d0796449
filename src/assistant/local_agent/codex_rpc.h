// The client side of Codex's app-server protocol: JSON-RPC 2.0, one compact
// JSON object a line in each direction over the child's standard streams.
// The transport owns the child (its whole process group is stopped however
// the transport goes), a reader task that parses the output into an
// inbox, and the writes. Here too: the builders of everything the
// application sends, the answers to the server's approval requests, the
// classification of its error codes, and the wait for one answer during the
// handshake.
//
// Threads: the reader is a task of its own; the inbox, guarded by a plain
// mutex held for one push or pop, takes whatever number of messages, and
// the reader waits only while the lines of the messages not yet taken pass
// 64 MiB (a server's output outrunning the driver). Everything else, writes
// included, is the driver's, from one task.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/local_agent/cli_process.h"
#include "assistant/local_agent/turn.h"
#include "core/cancel.h"
#include "core/json.h"
#include "core/process.h"

namespace velk::assistant::local_agent {
namespace codex_app_server {

inline constexpr std::chrono::seconds kHandshakeTimeout{30};
inline constexpr std::string_view kClientVersion = "26.8.14";

// VELK_CODEX_APP_SERVER, read at every call: the app-server unless the value
// is "", "0", "no", "off" or "false" (trimmed, any case); unset or not UTF-8
// keeps it.
bool app_server_enabled();
bool app_server_switch_value(const char* value);

// What the driver's wait on the inbox yields. Wakes and ticks are flags,
// so a burst of them is taken once; they come before messages, so a steady
// flow of output never holds up a cancellation or a steering tick.
struct Incoming {
  enum class Kind { Message, Ended, Woken, Tick };
  Kind kind = Kind::Woken;
  Json message;
};

class AppServerInbox {
 public:
  // Of the lines of the messages not taken yet, the reader goes on while
  // they are under this much (one message always goes).
  static constexpr std::size_t kBacklogBytes = std::size_t{64} << 20;

  explicit AppServerInbox(boost::asio::any_io_executor executor)
      : bell_(executor, 1), room_(executor, 1) {}
  AppServerInbox(const AppServerInbox&) = delete;
  AppServerInbox& operator=(const AppServerInbox&) = delete;

  // False once the receiver has left: the value is dropped. `bytes`, the
  // length of its line, counts until the message is taken.
  bool push(Json message, std::size_t bytes = 0);
  // The reader's wait for room: true once the messages not taken are under
  // kBacklogBytes; false once the receiver has left or `stop` fired.
  boost::asio::awaitable<bool> room(const rt::CancellationToken& stop);
  // Ends a wait for room early (`stop` fired).
  void wake_reader();
  // The output ended; queued messages are still taken first. A `reason`
  // comes with the end as its message (a string), for the turn's failure.
  void close(std::string reason = {});
  // Ends the current wait early (a cancellation, a deadline).
  void wake();
  void tick();
  void leave();
  // Awaited by one task at a time.
  boost::asio::awaitable<Incoming> next();

 private:
  void ring();

  struct Queued {
    Json message;
    std::size_t bytes = 0;
  };

  std::mutex mu_;
  std::deque<Queued> messages_;
  std::size_t queued_bytes_ = 0;
  bool closed_ = false;
  std::string close_reason_;
  bool woken_ = false;
  bool ticked_ = false;
  bool gone_ = false;
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> bell_;
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> room_;
};
using AppServerInboxPtr = std::shared_ptr<AppServerInbox>;

class AppServerTransport {
 public:
  // Appends "app-server" and starts the child with the stderr logger and the
  // reader. "Failed to launch `codex app-server`: {}. Is Codex CLI installed
  // and on PATH?" with the system's text.
  static std::expected<AppServerTransport, std::string> spawn(proc::Command command,
                                                              std::string run_id);

  AppServerTransport(AppServerTransport&&) noexcept = default;
  AppServerTransport& operator=(AppServerTransport&&) = delete;
  // Not killed: the reader stops and the group is stopped in the background.
  ~AppServerTransport();

  // Compact JSON with its objects' keys sorted, and "\n".
  // "codex app-server stdin write failed: {}". A write the server does not
  // take ends at `cancel` ("cancelled") or once its exit has settled.
  boost::asio::awaitable<std::expected<void, std::string>> send(const Json& message,
                                                                rt::CancellationToken cancel = {});
  // Stops the reader, then the group (SIGTERM, a grace, SIGKILL), and reaps
  // the leader. Idempotent.
  boost::asio::awaitable<void> kill();

  AppServerInbox& incoming() { return *inbox_; }
  const AppServerInboxPtr& inbox() const { return inbox_; }
  const StderrTailPtr& stderr_tail() const { return tail_; }
  pid_t pid() const { return pid_; }

 private:
  AppServerTransport(std::shared_ptr<CliProcess> process, AppServerInboxPtr inbox);

  std::shared_ptr<CliProcess> process_;
  AppServerInboxPtr inbox_;
  StderrTailPtr tail_;
  rt::CancellationToken stop_;
  rt::CancellationToken reader_done_;
  pid_t pid_ = 0;
};

// A message's "id" as a signed 64-bit integer; none when it is missing or
// another value (a text, a fraction, a larger number).
std::optional<std::int64_t> rpc_message_id(const Json& message);

// ---- what the application sends -------------------------------------------

Json request(std::int64_t id, std::string_view method, Json params);
Json initialize_request(std::int64_t id, std::string_view client_version);
Json thread_config(std::string_view mcp_url, std::string_view token_variable,
                   std::int64_t tool_timeout_seconds);
Json thread_start_request(std::int64_t id, const std::optional<std::string>& cwd,
                          const std::optional<std::string>& model, std::string_view mcp_url,
                          std::string_view token_variable, std::int64_t tool_timeout_seconds,
                          std::string_view developer_instructions);
Json thread_resume_request(std::int64_t id, std::string_view thread_id,
                           const std::optional<std::string>& model, std::string_view mcp_url,
                           std::string_view token_variable, std::int64_t tool_timeout_seconds,
                           std::string_view developer_instructions);
Json turn_start_request(std::int64_t id, std::string_view thread_id, Json input);
Json turn_steer_request(std::int64_t id, std::string_view thread_id,
                        std::string_view expected_turn_id, Json input);
Json turn_interrupt_request(std::int64_t id, std::string_view thread_id);
Json text_user_input(std::string_view text);
Json local_image_user_input(std::string_view path);
// The approvals are granted (the application's own tools do the judging);
// any other request of the server is refused with -32601 naming it. The id
// is echoed whatever its JSON type.
Json server_request_response(const Json& id, std::string_view method);

// When `message` is a request of the server (it has "method" and "id"),
// sends its answer (a write failure is ignored; the write ends at `cancel`)
// and yields true.
boost::asio::awaitable<bool> answer_if_server_request(AppServerTransport& transport,
                                                      const Json& message,
                                                      rt::CancellationToken cancel = {});

// The message with the phrase the run's outcome recognises appended, for the
// codes "usageLimitExceeded" and "contextWindowExceeded", unless the message
// already has it (ASCII case ignored); else the message unchanged.
std::string classify_error_message(const std::optional<std::string>& code,
                                   std::string_view message);

}  // namespace codex_app_server

// Sends `request` and waits for its answer: its result; its error's message
// (else "codex app-server request failed"); a failure when the output ends
// or `timeout` passes; Cancelled when `cancel` fires. Requests of the server
// that arrive meanwhile are answered, everything else is dropped.
boost::asio::awaitable<std::expected<Json, LocalAgentRunError>> aps_request_await(
    codex_app_server::AppServerTransport& transport, Json request, rt::CancellationToken cancel,
    std::chrono::steady_clock::duration timeout = codex_app_server::kHandshakeTimeout);

}  // namespace velk::assistant::local_agent
