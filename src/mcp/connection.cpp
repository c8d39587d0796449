/*
 * Opens connections to MCP servers, over a child process's stdio or over HTTP, and runs the
 * JSON-RPC session on them. connect_server picks the transport, wraps it in a ConnectedMcpServer
 * and completes the initialize handshake before handing the session out. A request files a oneshot
 * sender in pending_ under its id and then sends; the transport later passes the answer to
 * on_message, which finds the sender by id and wakes the caller. When the transport ends or the
 * session is closed, pending_ is emptied, so waiting callers fail instead of hanging. mu_ guards
 * pending_, dead_ and end_reason_, while HttpShared has its own mutex.
 */
#include "mcp/connection.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <array>
#include <csignal>
#include <utility>

#include "core/json_scan.h"
#include "core/log.h"
#include "core/process.h"
#include "core/try.h"
#include "keyring/secrets.h"
#include "mcp/oauth_authorization.h"
#include "mcp/process_env.h"
#include "net/http.h"
#include "net/sse.h"

namespace velk::mcp {

namespace asio = boost::asio;
namespace http = net::http;
namespace sse = net::sse;

// An exact match with no ordering of dates: a server that answers initialize with a version
// outside this list, even a newer one, is refused.
bool known_protocol_version(std::string_view version) {
  static constexpr std::array<std::string_view, 4> kKnown = {kProtocolVersion, "2025-06-18",
                                                             "2025-03-26", "2024-11-05"};
  for (auto v : kKnown)
    if (v == version) return true;
  return false;
}

// ---------------------------------------------------------------------------
// The session

std::shared_ptr<ConnectedMcpServer> ConnectedMcpServer::start(
    std::unique_ptr<Transport> transport) {
  auto self = std::make_shared<ConnectedMcpServer>(std::move(transport));
  // The session owns the transport, and the transport holds these callbacks: a strong pointer in
  // them would be a cycle that keeps both alive. Messages that come after the last owner has gone
  // are dropped.
  std::weak_ptr<ConnectedMcpServer> weak = self;
  self->transport_->start(
      [weak](Json message) {
        if (auto s = weak.lock()) s->on_message(std::move(message));
      },
      [weak](std::string reason) {
        if (auto s = weak.lock()) s->on_ended(std::move(reason));
      });
  return self;
}

ConnectedMcpServer::ConnectedMcpServer(std::unique_ptr<Transport> transport)
    : transport_(std::move(transport)) {}

ConnectedMcpServer::~ConnectedMcpServer() { close(); }

bool ConnectedMcpServer::dead() const {
  std::lock_guard lock(mu_);
  return dead_;
}

std::string ConnectedMcpServer::end_reason() const {
  std::lock_guard lock(mu_);
  // This fallback is also what a live connection returns, so ask dead() whether it has ended.
  return end_reason_.empty() ? "connection closed" : end_reason_;
}

void ConnectedMcpServer::on_ended(std::string reason) {
  std::map<std::int64_t, rt::OneshotSender<RpcAnswer>> waiting;
  {
    std::lock_guard lock(mu_);
    // The first reason wins. A close() that follows a failure of the transport must not replace
    // the cause that callers are shown.
    if (!dead_) end_reason_ = std::move(reason);
    dead_ = true;
    // Done under the same lock as setting dead_. As request() checks dead_ and adds its sender
    // under one lock too, no sender can slip in after this swap and wait for good.
    waiting.swap(pending_);
  }
  // Dropped outside the lock: each waiter learns Closed.
}

void ConnectedMcpServer::close(std::string reason) {
  // Before the transport is closed, so that waiters get this reason and not the one the transport
  // reports as it goes down, such as the child having closed its output.
  on_ended(std::move(reason));
  transport_->close();
}

void ConnectedMcpServer::on_message(Json message) {
  if (message.is_array()) {
    // A batch is taken apart and each item handled as if it had come alone; an empty one does
    // nothing.
    for (auto& item : message) on_message(std::move(item));
    return;
  }
  if (!message.is_object()) return;
  // Tested before the id, because a request from the server carries both a method and an id and
  // would otherwise be taken for an answer to one of ours.
  if (message.contains("method") && message["method"].is_string()) {
    auto method = message["method"].get<std::string>();
    Json params = message.value("params", Json::object());
    std::weak_ptr<ConnectedMcpServer> weak = weak_from_this();
    if (message.contains("id")) {
      auto id = message["id"];
      // Handed to a task of its own, so that the transport's reader can go on to the next message.
      // The weak pointer lets the session be destroyed meanwhile; the request then goes
      // unanswered.
      rt::spawn(
          [weak, id = std::move(id), method = std::move(method), params = std::move(params)] {
            if (auto s = weak.lock()) s->answer(id, s->handler_.handle_request(method, params));
          },
          "MCP server request");
    } else {
      rt::spawn(
          [weak, method = std::move(method), params = std::move(params)] {
            if (auto s = weak.lock()) s->handler_.handle_notification(method, params);
          },
          "MCP server notification");
    }
    return;
  }
  // Our own ids are integers, so a string or null id cannot belong to a waiting request.
  if (!message.contains("id") || !message["id"].is_number_integer()) return;
  const auto id = message["id"].get<std::int64_t>();
  std::optional<rt::OneshotSender<RpcAnswer>> waiter;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(id);
    // Reached for a request that was cancelled or already answered, and for the failure that
    // answer_missing sends after a real answer has come.
    if (it == pending_.end()) return;
    // Taken out under the lock but woken after it is released, since the waiter may itself need
    // mu_, for instance in end_reason().
    waiter.emplace(std::move(it->second));
    pending_.erase(it);
  }
  if (message.contains("error")) {
    const auto& e = message["error"];
    // Odd error shapes still give a readable failure. An error that is the bare string busy
    // becomes code 0 with its JSON text as message; an object with code -5 and no message keeps -5
    // and shows the whole object as text.
    RpcError error{e.is_object() ? e.value("code", 0) : 0,
                   e.is_object() && e.contains("message") && e["message"].is_string()
                       ? e["message"].get<std::string>()
                       : e.dump()};
    waiter->send(std::unexpected(std::move(error)));
  } else {
    // An answer with neither error nor result counts as success with an empty object; callers
    // check for the members they need.
    waiter->send(message.value("result", Json::object()));
  }
}

void ConnectedMcpServer::answer(Json id, RpcAnswer result) {
  // The id goes back just as the server sent it, whatever its JSON type, so that the server can
  // match it.
  Json reply{{"jsonrpc", "2.0"}, {"id", std::move(id)}};
  if (result) {
    reply["result"] = std::move(*result);
  } else {
    reply["error"] = Json{{"code", result.error().code}, {"message", result.error().message}};
  }
  auto self = shared_from_this();
  // The lambda captures nothing and takes its state as parameters, which a coroutine keeps in its
  // own frame. Captures would live in the lambda object, which is gone once answer() returns. The
  // strong pointer keeps the session and its transport alive until the send is done.
  auto send = [](std::shared_ptr<ConnectedMcpServer> s, Json reply) -> asio::awaitable<void> {
    rt::CancellationToken never;
    auto sent = co_await s->transport_->send(std::move(reply), never);
    if (!sent)
      log::debug(kClientLog, "Failed to answer MCP server request",
                 {log::kv("error", sent.error())});
  };
  auto task = send(std::move(self), std::move(reply));
  rt::spawn(std::move(task), "MCP answer");
}

asio::awaitable<std::expected<Json, std::string>> ConnectedMcpServer::request(
    std::string method, Json params, rt::CancellationToken cancel) {
  const auto id = next_id_++;
  // The sender is filed before the message goes out, because the answer can arrive while send() is
  // still running: over HTTP a plain JSON body is delivered from inside it.
  auto [tx, rx] = rt::oneshot<RpcAnswer>();
  {
    std::lock_guard lock(mu_);
    if (dead_)
      co_return std::unexpected(end_reason_.empty() ? std::string("connection closed")
                                                    : end_reason_);
    pending_.emplace(id, std::move(tx));
  }
  // For the paths that stop waiting early. Without it the entry would stay in pending_ until the
  // connection ends. Erasing an id that on_ended has already removed does nothing.
  auto forget = [this, id] {
    std::lock_guard lock(mu_);
    pending_.erase(id);
  };
  Json message{{"jsonrpc", "2.0"}, {"id", id}, {"method", std::move(method)}};
  // Null means the member is left out altogether, which differs from sending an empty object.
  if (!params.is_null()) message["params"] = std::move(params);
  auto sent = co_await transport_->send(std::move(message), cancel);
  if (!sent) {
    forget();
    // A cancelled send gets the same text as a cancelled wait below, whatever error the transport
    // gave.
    co_return std::unexpected(cancel.is_cancelled() ? std::string("cancelled") : sent.error());
  }
  auto wait = rx.recv();
  auto answer = co_await rt::until_cancelled(std::move(wait), cancel);
  // The answer is wrapped three deep. Nothing at the outer level means the caller cancelled;
  // nothing at the next means on_ended dropped the sender, so the connection's reason is given;
  // the innermost holds the server's result or its error.
  if (!answer) {
    forget();
    co_return std::unexpected(std::string("cancelled"));
  }
  if (!*answer) co_return std::unexpected(end_reason());
  auto result = std::move(**answer);
  if (!result)
    co_return std::unexpected(
        fmt::format("MCP error {}: {}", result.error().code, result.error().message));
  co_return std::move(*result);
}

// Without an id there is no answer to wait for, so success here says that the message was sent,
// not that the server acted on it.
asio::awaitable<std::expected<void, std::string>> ConnectedMcpServer::notify(std::string method,
                                                                             Json params) {
  Json message{{"jsonrpc", "2.0"}, {"method", std::move(method)}};
  if (!params.is_null()) message["params"] = std::move(params);
  rt::CancellationToken never;
  co_return co_await transport_->send(std::move(message), never);
}

asio::awaitable<std::expected<void, std::string>> ConnectedMcpServer::initialize(
    rt::CancellationToken cancel) {
  Json params{{"protocolVersion", kProtocolVersion},
              {"capabilities", Json::object()},
              {"clientInfo", {{"name", "velk"}, {"version", VELK_VERSION}}}};
  VELK_CO_TRY(auto result, co_await request("initialize", std::move(params), cancel));
  // The type is checked first because get<std::string>() throws on a value that is not a string.
  if (!result.is_object() || !result.contains("protocolVersion") ||
      !result["protocolVersion"].is_string())
    co_return std::unexpected(
        std::string("the server's answer to initialize has no protocol version"));
  auto version = result["protocolVersion"].get<std::string>();
  // The server may answer with another version than the one offered; the session goes on with the
  // server's choice if it is in the list.
  if (!known_protocol_version(version))
    co_return std::unexpected(fmt::format("unsupported protocol version \"{}\"", version));
  protocol_version_ = version;
  // Set before the notification below, so that over HTTP this message and those after it carry the
  // version header. The initialize request itself goes out without it.
  transport_->set_protocol_version(version);
  co_return co_await notify("notifications/initialized", Json());
}

// Follows nextCursor from page to page until one has no string there. If the first page holds 50
// tools and a cursor and the second 10 tools and none, the result is 60. A failure on a later page
// fails the whole call; no partial list is returned.
asio::awaitable<std::expected<std::vector<Json>, std::string>> ConnectedMcpServer::list_all_tools(
    rt::CancellationToken cancel) {
  std::vector<Json> tools;
  std::optional<std::string> cursor;
  while (true) {
    Json params = Json::object();
    if (cursor) params["cursor"] = *cursor;
    VELK_CO_TRY_FMT(auto page, co_await request("tools/list", std::move(params), cancel),
                    "Failed to list MCP tools");
    if (!page.is_object() || !page.contains("tools") || !page["tools"].is_array())
      co_return std::unexpected(
          std::string("Failed to list MCP tools: the answer has no tool list"));
    for (auto& tool : page["tools"]) tools.push_back(std::move(tool));
    if (!page.contains("nextCursor") || !page["nextCursor"].is_string()) break;
    cursor = page["nextCursor"].get<std::string>();
  }
  co_return tools;
}

asio::awaitable<std::expected<Json, std::string>> ConnectedMcpServer::call_tool(
    std::string name, std::optional<Json> arguments, rt::CancellationToken cancel,
    ProgressSink progress) {
  static std::atomic<std::uint64_t> next_token{1};  // unique in the process; nothing else kept
  // The first call in the process gets "velk-1". The token is sent even when the caller gave no
  // progress sink; there is then no entry for it in progress_->sinks.
  const std::string token = fmt::format("velk-{}", next_token++);
  Json params{{"name", name}, {"_meta", {{"progressToken", token}}}};
  if (arguments) params["arguments"] = std::move(*arguments);
  if (progress) {
    // Registered before the request goes out, as progress may be reported ahead of the answer. The
    // lock ends with this block and is not held while waiting.
    std::unique_lock lock(progress_->mu);
    progress_->sinks.insert_or_assign(ProgressToken(token), std::move(progress));
  }
  auto result = co_await request("tools/call", std::move(params), cancel);
  {
    // A result, an error and a cancellation all come back from request() as a return value, so
    // each of them passes here and the sink does not outlive its call.
    std::unique_lock lock(progress_->mu);
    progress_->sinks.erase(ProgressToken(token));
  }
  if (!result)
    co_return std::unexpected(
        fmt::format("Failed to call MCP tool `{}`: {}", name, result.error()));
  // An answer without a result was turned into an empty object by on_message and is refused here.
  if (!result->is_object() || !result->contains("content"))
    co_return std::unexpected(
        fmt::format("MCP server returned a non-tool response for `{}`", name));
  co_return std::move(*result);
}

// ---------------------------------------------------------------------------
// stdio: one JSON message per line each way

namespace {

// For a message `parse` refused that still names the request it answers:
// that request's failure, so that it does not wait for an answer that came.
std::optional<Json> unreadable_answer(std::string_view text, const std::string& why) {
  // The id is sought in the raw text, since there is no parsed message to take it from. The
  // failure is shaped like a server's answer, so it reaches its waiter through on_message as any
  // other does; -32700 is JSON-RPC's code for a parse error.
  auto id = json::rpc_id_of(text);
  if (!id) return std::nullopt;
  return Json{
      {"jsonrpc", "2.0"},
      {"id", std::move(*id)},
      {"error",
       {{"code", -32700}, {"message", fmt::format("the answer could not be read: {}", why)}}}};
}

// The reader task shares the child and holds no pointer to the transport, so it may run on after
// the transport is destroyed. The kill in close() brings it to its end by closing the child's
// output.
class StdioTransport : public Transport {
 public:
  // Also stopped when the run time shuts down, whoever still holds the
  // connection then, while the loop can still reap the process.
  explicit StdioTransport(std::shared_ptr<proc::Child> child)
      : child_(std::move(child)),
        on_shutdown_(rt::stopping_token().on_cancel([c = std::weak_ptr<proc::Child>(child_)] {
          // The weak reference keeps this registration from prolonging the child's life; if the
          // child object has gone, there is nothing to kill.
          if (auto child = c.lock()) child->kill(SIGKILL);
        })) {}
  ~StdioTransport() override { close(); }

  void start(std::function<void(Json)> deliver, std::function<void(std::string)> ended) override {
    auto read = [](std::shared_ptr<proc::Child> child, std::function<void(Json)> deliver,
                   std::function<void(std::string)> ended) -> asio::awaitable<void> {
      while (auto line = co_await child->read_line_stdout()) {
        if (line->empty()) continue;
        auto message = json::parse(*line);
        // A stray line, such as a log message printed to stdout, does not end the connection. If
        // it still shows a request's id, that request is failed; then reading goes on with the
        // next line.
        if (!message) {
          log::debug(kClientLog, "MCP stdio server wrote a line that is not JSON",
                     {log::kv("error", message.error().text())});
          if (auto unread = unreadable_answer(*line, message.error().text()))
            deliver(std::move(*unread));
          continue;
        }
        deliver(std::move(*message));
      }
      // The loop stops in the same way for the end of output and for an overlong line; this tells
      // them apart.
      if (child->line_too_long()) {
        // Nothing after it can be framed: the connection is over.
        child->kill(SIGKILL);
        // Shifting right by 20 turns bytes into MiB: 1048576 bytes would show as 1.
        ended(fmt::format("the MCP server wrote a message of more than {} MiB",
                          proc::kMaxLineBytes >> 20));
        co_return;
      }
      ended("the MCP server process closed its output");
    };
    auto task = read(child_, std::move(deliver), std::move(ended));
    rt::spawn(std::move(task), "MCP stdio reader");
  }

  asio::awaitable<std::expected<void, std::string>> send(Json message,
                                                         rt::CancellationToken) override {
    // Held until the whole line is written. A write can suspend part way, and a second message
    // would then land in the middle of the first.
    auto guard = co_await write_lock_->lock();
    // dump() without an indent writes one line and escapes line breaks inside strings, so the
    // newline added here is the sole one and marks the end of the message.
    auto written = co_await child_->write_stdin(message.dump() + "\n");
    if (!written)
      co_return std::unexpected(
          fmt::format("writing to the server failed: {}", written.error().message));
    co_return std::expected<void, std::string>{};
  }

  void close() override {
    // The destructor calls close() again after an explicit one; the flag turns that second call
    // into nothing.
    if (std::exchange(closed_, true)) return;
    // The whole group, so that a server started through npx or a script
    // leaves nothing behind; the reader then sees the end of its output.
    child_->kill(SIGKILL);
  }

  std::optional<pid_t> pid() const override { return child_->pid(); }

 private:
  // Must stay declared before on_shutdown_, whose initializer reads it: members are initialized in
  // the order of their declaration.
  std::shared_ptr<proc::Child> child_;
  rt::CancelRegistration on_shutdown_;
  std::shared_ptr<rt::AsyncMutex> write_lock_ = std::make_shared<rt::AsyncMutex>();
  bool closed_ = false;
};

// ---------------------------------------------------------------------------
// streamable HTTP: every message is a POST; the answers to a request come
// back as its JSON body or as events of its event-stream body.

struct HttpShared {
  // Owned jointly by the transport and its event-stream tasks, which can outlive it. The url,
  // headers and oauth are filled in before the transport is built, and the two callbacks by
  // start(), before the first send; after that they are read without the lock, so they must not
  // change.
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // custom ones and Authorization
  // An OAuth server's tokens: each request asks for the current one.
  std::shared_ptr<oauth::AuthorizationManager> oauth;
  std::mutex mu;
  std::optional<std::string> session_id;        // guarded by mu
  std::optional<std::string> protocol_version;  // guarded by mu
  std::function<void(Json)> deliver;
  std::function<void(std::string)> ended;
  // Cancelled by close(); each send ties its own token to it, so one call stops all requests and
  // streams under way.
  rt::CancellationToken closing;
};

// Serves both a whole JSON body and the data of a single event. Text that does not parse fails the
// request it names; if no id can be found in it, answer_missing fails the request once the
// response is over.
void deliver_body(HttpShared& shared, std::string_view body) {
  if (body.empty()) return;
  auto message = json::parse(body);
  if (!message) {
    log::debug(kClientLog, "MCP HTTP server sent a body that is not JSON",
               {log::kv("error", message.error().text())});
    if (auto unread = unreadable_answer(body, message.error().text()))
      shared.deliver(std::move(*unread));
    return;
  }
  shared.deliver(std::move(*message));
}

// After a request's response has ended: should the answer not have come
// with it (the server went away mid-stream), the request fails now rather
// than wait for its caller to give up. An answered id is no longer waited
// for, so this is then dropped.
void answer_missing(HttpShared& shared, const std::optional<Json>& request_id) {
  // Notifications and our answers to the server have no request id, so nobody waits for them.
  if (!request_id) return;
  shared.deliver(
      Json{{"jsonrpc", "2.0"},
           {"id", *request_id},
           {"error", {{"code", -32000}, {"message", "the response ended without an answer"}}}});
}

// Reads one event-stream response to its end, handing on each event's data.
asio::awaitable<void> read_events(std::shared_ptr<HttpShared> shared,
                                  std::optional<Json> request_id, rt::CancellationToken ends,
                                  std::unique_ptr<http::Response> response,
                                  std::shared_ptr<rt::CancelRegistration> keep_call,
                                  std::shared_ptr<rt::CancelRegistration> keep_close) {
  sse::Framer framer;
  // Handles the events that are complete so far. The bytes of an unfinished one stay in the framer
  // until a later chunk completes it.
  auto flush = [&] {
    while (auto frame = framer.next_frame()) {
      std::string_view rest = *frame;
      sse::Field field;
      std::string data;
      bool any = false;
      while (sse::next_field(rest, field)) {
        // The event, id and retry fields are ignored: an event counts through its data alone,
        // whatever its type.
        if (field.name != "data") continue;
        auto value = field.value;
        // One space after the colon belongs to the format, not to the value; further spaces are
        // kept.
        if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        // An event may spread its data over several lines, which are joined by newlines. JSON
        // split between two tokens, as in {"a": and 1}, still parses after the join.
        if (any) data.push_back('\n');
        data.append(value);
        any = true;
      }
      // An event with no data line, such as a comment sent to keep the stream open, delivers
      // nothing.
      if (any) deliver_body(*shared, data);
    }
  };
  while (auto chunk = co_await response->next_chunk()) {
    // A read error ends the loop as the end of the body does; what was received is still used, and
    // the request fails below if its answer was not in it.
    if (!*chunk) break;
    framer.append(std::move(**chunk));
    flush();
    // Checked after flush(), so that it measures the unfinished event and not finished ones that
    // came in the same chunk.
    if (framer.buffered() > proc::kMaxLineBytes) {
      // One event may not make us hold more: its request fails here.
      log::warn(kClientLog, "MCP HTTP server sent an event past the limit",
                {log::kv("limit_mib", proc::kMaxLineBytes >> 20)});
      if (!ends.is_cancelled() && request_id)
        shared->deliver(
            Json{{"jsonrpc", "2.0"},
                 {"id", *request_id},
                 {"error",
                  {{"code", -32000},
                   {"message", fmt::format("the MCP server sent an event of more than {} MiB",
                                           proc::kMaxLineBytes >> 20)}}}});
      co_return;
    }
  }
  auto tail = framer.take_rest();
  if (!tail.empty()) {
    // The stream may stop without the blank line that closes its last event. Adding one lets the
    // framer give that event out, so an answer in it is not lost.
    framer.append(tail + "\n\n");
    flush();
  }
  // Ended by us (the caller gave up, or the connection closed): nobody waits.
  if (!ends.is_cancelled()) answer_missing(*shared, request_id);
}

// There is no standing reader here: start() just stores the callbacks, and a task to read from the
// server exists while a POST is being answered with an event stream. A server that has gone away
// is therefore noticed when a send fails.
class HttpTransport : public Transport {
 public:
  explicit HttpTransport(std::shared_ptr<HttpShared> shared) : shared_(std::move(shared)) {}
  ~HttpTransport() override { close(); }

  void start(std::function<void(Json)> deliver, std::function<void(std::string)> ended) override {
    shared_->deliver = std::move(deliver);
    shared_->ended = std::move(ended);
  }

  void set_protocol_version(std::string version) override {
    std::lock_guard lock(shared_->mu);
    shared_->protocol_version = std::move(version);
  }

  asio::awaitable<std::expected<void, std::string>> send(Json message,
                                                         rt::CancellationToken cancel) override {
    http::Request request{.method = "POST", .url = shared_->url};
    request.headers = {{"Content-Type", "application/json"},
                       {"Accept", "application/json, text/event-stream"}};
    {
      // The values are copied in a block of their own, so that the mutex is released before the
      // co_awaits below. On the first request both are empty, as they come from the server's
      // answer to initialize.
      std::lock_guard lock(shared_->mu);
      if (shared_->session_id) request.headers.emplace_back("Mcp-Session-Id", *shared_->session_id);
      if (shared_->protocol_version)
        request.headers.emplace_back("MCP-Protocol-Version", *shared_->protocol_version);
    }
    for (const auto& h : shared_->headers) request.headers.push_back(h);
    if (shared_->oauth) {
      // Failing to get a token fails this message but does not end the connection.
      VELK_CO_TRY(auto authorization, co_await shared_->oauth->authorization_header());
      request.headers.emplace_back("Authorization", std::move(authorization));
    }
    request.body = message.dump();
    std::optional<Json> request_id;
    // A message with an id but no method is our answer to the server's request, and no answer to
    // it is due.
    if (message.contains("method") && message.contains("id")) request_id = message["id"];
    // Ended by the caller's cancellation and by the connection's close,
    // whichever comes first; an event stream keeps both armed.
    rt::CancellationToken ends;
    auto on_call =
        std::make_shared<rt::CancelRegistration>(cancel.on_cancel([ends] { ends.cancel(); }));
    auto on_close = std::make_shared<rt::CancelRegistration>(
        shared_->closing.on_cancel([ends] { ends.cancel(); }));
    request.cancel = ends;
    auto sent = co_await http::send(std::move(request));
    if (!sent) {
      // A send that fails without being cancelled is taken as the end of the connection and fails
      // all waiting requests. A cancelled one concerns its own caller alone.
      if (!ends.is_cancelled() && shared_->ended) shared_->ended(sent.error());
      co_return std::unexpected(sent.error());
    }
    auto response = std::move(*sent);
    // Stored before the status is looked at; later requests send the id back in their headers.
    if (auto id = response->header("mcp-session-id")) {
      std::lock_guard lock(shared_->mu);
      shared_->session_id = *id;
    }
    const int status = response->status();
    // Accepted, with no body to read: the usual reply to a notification or to one of our answers.
    if (status == 202) co_return std::expected<void, std::string>{};
    // A status such as 500 fails this message and leaves the connection up, unlike the 404 for a
    // known session below.
    if (!response->success()) {
      auto body = co_await response->read_to_end(4096);
      bool had_session = false;
      {
        std::lock_guard lock(shared_->mu);
        had_session = shared_->session_id.has_value();
      }
      // The server forgot the session: this connection is over.
      if (status == 404 && had_session && shared_->ended)
        shared_->ended("the MCP server ended the session");
      co_return std::unexpected(
          body.empty() ? fmt::format("HTTP {}", http::status_text(status))
                       : fmt::format("HTTP {}: {}", http::status_text(status), sse::trim(body)));
    }
    auto type = response->header("content-type").value_or("");
    // A prefix test, because parameters may follow the type, as in "text/event-stream;
    // charset=utf-8".
    if (type.starts_with("text/event-stream")) {
      // send() returns while the stream is still being read, so request() can start waiting for
      // its answer. The registrations move into the task; left here they would end with send(),
      // and a cancellation would no longer reach the stream.
      auto task = read_events(shared_, std::move(request_id), ends, std::move(response),
                              std::move(on_call), std::move(on_close));
      rt::spawn(std::move(task), "MCP HTTP event stream");
    } else {
      // Any other type is treated as one JSON body, read with a limit of 64 * 1048576 = 67108864
      // bytes. The answer is delivered before send() returns and waits in the oneshot until
      // request() receives it.
      auto body = co_await response->read_to_end(64u << 20);
      deliver_body(*shared_, body);
      answer_missing(*shared_, request_id);
    }
    co_return std::expected<void, std::string>{};
  }

  void close() override { shared_->closing.cancel(); }

 private:
  std::shared_ptr<HttpShared> shared_;
};

// The host as curl will read it, and whether it names this machine.
std::expected<bool, std::string> is_loopback_url(const std::string& url) {
  CURLU* handle = curl_url();
  if (!handle) return std::unexpected(std::string("out of memory"));
  std::expected<bool, std::string> out = false;
  // Starts as null because curl_free() below runs on the failure path too, where it may not have
  // been set; curl_free() ignores null.
  char* host = nullptr;
  if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
      curl_url_get(handle, CURLUPART_HOST, &host, 0) != CURLUE_OK) {
    out = std::unexpected(std::string("the MCP server URL is not valid"));
  } else {
    std::string h(host);
    // curl gives an IPv6 host in brackets, which inet_pton does not accept: "[::1]" becomes "::1".
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    in_addr v4{};
    in6_addr v6{};
    // Names are compared, not looked up: another host name counts as remote even if it resolves to
    // this machine.
    if (h == "localhost") {
      out = true;
    } else if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) {
      // The whole 127 block is loopback, not one address: 0x7F000001 shifted right by 24 gives
      // 127. The address arrives in network byte order, hence ntohl.
      out = (ntohl(v4.s_addr) >> 24) == 127;
    } else if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
      out = IN6_IS_ADDR_LOOPBACK(&v6) != 0;
    }
  }
  curl_free(host);
  curl_url_cleanup(handle);
  return out;
}

bool starts_with_scheme(const std::string& url, std::string_view scheme) {
  if (url.size() < scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
  return true;
}

}  // namespace

// Has three outcomes: https gives true, http gives true for this machine and false for another
// host, and a different scheme or a URL curl cannot parse gives an error. False does not forbid
// the connection, just the sending of credentials over it.
std::expected<bool, std::string> url_may_carry_credentials(const std::string& url) {
  if (starts_with_scheme(url, "https://")) return true;
  if (!starts_with_scheme(url, "http://"))
    return std::unexpected(std::string("MCP server URL must use http or https."));
  return is_loopback_url(url);
}

// ---------------------------------------------------------------------------
// Opening a connection

namespace {

asio::awaitable<std::expected<std::shared_ptr<ConnectedMcpServer>, std::string>> connect_stdio(
    const McpServerConfig& config, const mcp_transport::Stdio& stdio,
    rt::CancellationToken cancel) {
  // All names are checked before values are resolved or a process is started, so a bad one costs
  // nothing but the message.
  for (const auto& var : stdio.env) {
    if (auto bad = invalid_env_name(var.key))
      co_return std::unexpected(
          fmt::format("MCP server `{}` cannot be started: {}.", config.name, *bad));
  }
  proc::Command command{.program = stdio.command, .args = stdio.args};
  // Should the application die without stopping it, the server goes too.
  command.parent_death_signal = SIGKILL;
  auto env = stdio.env;
  auto resolve = [env = std::move(env)] {
    // A variable whose value cannot be resolved is left out of the environment. If a name is
    // repeated, the last value that resolved wins.
    std::map<std::string, std::string> out;
    for (const auto& var : env)
      if (auto value = resolve_mcp_env_value(var)) out.insert_or_assign(var.key, std::move(*value));
    return out;
  };
  // Resolving may be slow, so it runs through rt::blocking and not on the event loop. The closure
  // owns its copy of the variables.
  command.env_set = co_await rt::blocking(std::move(resolve));
  auto spawned = proc::Child::spawn(std::move(command),
                                    proc::ChildOptions{.stderr_mode = proc::StderrMode::Lines});
  if (!spawned)
    co_return std::unexpected(fmt::format("Failed to spawn stdio MCP server `{}` ({}): {}",
                                          config.name, stdio.command, spawned.error().message));
  auto child = std::make_shared<proc::Child>(std::move(*spawned));
  // Started before the handshake, so that what the server prints while starting is read too. A
  // piped stderr that nobody reads would fill up and block the server.
  spawn_stderr_logger(config.id, child);
  auto connection = ConnectedMcpServer::start(std::make_unique<StdioTransport>(child));
  auto ready = co_await connection->initialize(cancel);
  if (!ready) {
    connection->close();
    co_return std::unexpected(
        fmt::format("Failed to initialize stdio MCP server `{}`: {}", config.name, ready.error()));
  }
  co_return connection;
}

asio::awaitable<std::expected<std::shared_ptr<ConnectedMcpServer>, std::string>> connect_http(
    const McpServerConfig& config, const mcp_transport::Http& transport,
    rt::CancellationToken cancel) {
  VELK_CO_TRY(auto may_carry, url_may_carry_credentials(transport.url));
  const bool oauth = std::holds_alternative<mcp_auth::OAuth>(config.auth);
  // Credentials are an OAuth login, a bearer token or at least one custom header marked secret.
  // The check comes before the keyring is read, so a refused connection touches no secret.
  bool credentials = oauth || std::holds_alternative<mcp_auth::BearerToken>(config.auth);
  for (const auto& h : transport.headers) credentials = credentials || h.secret;
  if (credentials && !may_carry)
    co_return std::unexpected(
        std::string("Refusing to send credentials over plain HTTP to a non-local MCP server."));

  struct Resolved {
    std::map<std::string, std::string> headers;
    // Two separate outcomes: the outer error means that the stored token could not be read, the
    // empty optional that none is stored. Each gets its own message below.
    std::expected<std::optional<std::string>, std::string> bearer = std::nullopt;
  };
  auto headers = transport.headers;
  auto auth = config.auth;
  auto resolve = [headers = std::move(headers), auth = std::move(auth)] {
    Resolved out;
    out.headers = build_mcp_custom_headers(headers);
    if (auto* bearer = std::get_if<mcp_auth::BearerToken>(&auth)) {
      auto stored = keyring::McpSecretStorage().get_secret(bearer->secret_ref);
      if (!stored) {
        out.bearer = std::unexpected(stored.error().text());
      } else {
        out.bearer = std::move(*stored);
      }
    }
    return out;
  };
  auto resolved = co_await rt::blocking(std::move(resolve));
  auto shared = std::make_shared<HttpShared>();
  shared->url = transport.url;
  for (auto& [name, value] : resolved.headers) shared->headers.emplace_back(name, value);
  if (std::holds_alternative<mcp_auth::BearerToken>(config.auth)) {
    if (!resolved.bearer)
      co_return std::unexpected(
          fmt::format("Failed to read MCP server credential: {}", resolved.bearer.error()));
    if (!*resolved.bearer)
      co_return std::unexpected(
          fmt::format("Bearer token missing for MCP server `{}`", config.name));
    // The token goes into a header line as it stands, where a character such as a line break would
    // split the line.
    if (!valid_header_value(**resolved.bearer))
      co_return std::unexpected(fmt::format(
          "The bearer token of MCP server `{}` is not a valid HTTP header value", config.name));
    shared->headers.emplace_back("Authorization", "Bearer " + **resolved.bearer);
  }
  if (oauth) {
    VELK_CO_TRY(auto manager, co_await runtime_auth_manager_for_server(config));
    shared->oauth = std::move(manager);
  }
  auto connection = ConnectedMcpServer::start(std::make_unique<HttpTransport>(std::move(shared)));
  auto ready = co_await connection->initialize(cancel);
  if (!ready) {
    // Stops what is still running for this session now, whoever else may hold a reference to it.
    connection->close();
    co_return std::unexpected(fmt::format("Failed to connect to {} MCP server `{}`: {}",
                                          oauth ? "OAuth" : "HTTP", config.name, ready.error()));
  }
  co_return connection;
}

}  // namespace

// The config is taken by value because the coroutines below hold references into it across their
// suspensions; this frame keeps it alive until they finish. A transport other than these two would
// make std::get throw.
asio::awaitable<std::expected<std::shared_ptr<ConnectedMcpServer>, std::string>> connect_server(
    McpServerConfig config, rt::CancellationToken cancel) {
  if (const auto* stdio = std::get_if<mcp_transport::Stdio>(&config.transport))
    co_return co_await connect_stdio(config, *stdio, cancel);
  co_return co_await connect_http(config, std::get<mcp_transport::Http>(config.transport), cancel);
}

}  // namespace velk::mcp
