// The streamable HTTP transport: Boost.Beast's parser reads the requests,
// the answers (a few fixed heads, chunked event streams) are written here.
//
// Each accepted connection is a task on a strand of its own, reading one
// request at a time (HTTP/1.1, persistent). A POST that carries requests is
// answered on an event stream: the connection writes the head and the retry
// field, then each request runs as a task of its own on the serving executor
// and writes its notifications and its answer through the stream, whose
// writes are serialised by an async mutex on the connection's strand. While a
// stream is open the connection also keeps one read pending, so that a
// client that went away is noticed before the next write fails.
//
// Sessions live in one map under a plain mutex, held for single map
// operations only. A session's `ended` token is the parent of the tokens of
// its requests in flight: ending the session (DELETE, `drop_sessions_of`,
// shutdown) cancels them all, and wakes its standalone stream.
#include "assistant/local_mcp/transport.h"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cctype>
#include <cstdio>
#include <map>
#include <mutex>
#include <unordered_map>

#include "assistant/local_mcp/http.h"
#include "assistant/local_mcp/jsonrpc.h"
#include "core/ids.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/try.h"
#include "core/verify.h"

namespace velk::assistant::local_mcp {

using namespace jsonrpc;

std::optional<std::string_view> HttpHead::header(std::string_view name) const {
  auto same = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(a[i])) !=
          std::tolower(static_cast<unsigned char>(b[i])))
        return false;
    return true;
  };
  for (const auto& [key, value] : headers)
    if (same(key, name)) return std::string_view(value);
  return std::nullopt;
}

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kLog = "velk_lib::assistant::local_mcp";

constexpr std::size_t kBodyLimit = 4 << 20;
constexpr std::size_t kHeaderLimit = 64 << 10;
constexpr std::size_t kReadChunk = 16 << 10;
// How long a persistent connection may wait for the first byte of its next
// request: longer than the clients' own pool timeouts (4 s in Node, 90 s in
// hyper), so the client, not the server, closes an idle connection and a
// request is never sent into a connection being closed.
constexpr auto kIdleTimeout = 120s;
// From the first byte to the end of the body.
constexpr auto kRequestTimeout = 30s;
// One write of a response or a frame to a client that does not read.
constexpr auto kWriteTimeout = 30s;
// After shutdown, how long answers still being written may take.
constexpr auto kShutdownGrace = 5s;
// For a request's head: from accept for the first, from its first byte for
// a later one. A client of ours sends it whole at once.
constexpr auto kHeadTimeout = 10s;
// Connections open at once, and of them those in the middle of a request
// head (or not yet at their first). A connection accepted past the second
// bound closes the oldest one of those; past the first, the oldest idle one
// (between requests), or it is closed itself when every one is serving a
// request. A flood of silent or slow connections so displaces only itself,
// and connections serving a request, as the agents' are, never go for room.
// Both stay far below the common 1,024 descriptors.
constexpr std::size_t kMaxConnections = 256;
constexpr std::size_t kMaxHeadless = 64;

constexpr std::string_view kSessionHeader = "Mcp-Session-Id";
constexpr std::string_view kKeepAliveFrame = ": keepalive\n\n";

// Network failures end a connection quietly; what the parser refused is
// answered first.
bool is_parse_error(const beast::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

struct Session {
  std::string id;
  std::string key;
  std::shared_ptr<SessionHandler> handler;
  rt::CancellationToken ended;

  std::mutex mu;
  std::multimap<std::string, rt::CancellationToken>
      in_flight;                 // by the request id's text; guarded by mu
  bool standalone_open = false;  // guarded by mu

  // The token of a request that starts now, registered under its id.
  rt::CancellationToken begin_request(const std::string& key_of_id) {
    auto token = ended.child();
    std::lock_guard lock(mu);
    in_flight.emplace(key_of_id, token);
    return token;
  }
  void end_request(const std::string& key_of_id, const rt::CancellationToken& token) {
    std::lock_guard lock(mu);
    auto [from, to] = in_flight.equal_range(key_of_id);
    for (auto it = from; it != to; ++it) {
      if (it->second == token) {
        in_flight.erase(it);
        return;
      }
    }
  }
  void cancel_request(const std::string& key_of_id) {
    std::vector<rt::CancellationToken> tokens;
    {
      std::lock_guard lock(mu);
      auto [from, to] = in_flight.equal_range(key_of_id);
      for (auto it = from; it != to; ++it) tokens.push_back(it->second);
    }
    for (auto& t : tokens) t.cancel();
  }
  bool open_standalone() {
    std::lock_guard lock(mu);
    if (standalone_open) return false;
    standalone_open = true;
    return true;
  }
  void close_standalone() {
    std::lock_guard lock(mu);
    standalone_open = false;
  }
};

class TransportImpl;
class Connection;

// One response's event stream: frames go out as HTTP chunks, one at a time
// and in the order their writers got the mutex, all on the connection's
// strand.
class EventStream {
 public:
  // `prefix`: bytes that go out with the first frame (a response's head),
  // so that a short answer leaves in one write.
  EventStream(std::shared_ptr<Connection> connection, std::string prefix)
      : connection_(std::move(connection)), prefix_(std::move(prefix)) {}

  // From any executor; false once the stream is finished or the client gone.
  asio::awaitable<bool> send(std::string frame);
  // The last chunk: nothing is written after it. On the strand.
  asio::awaitable<void> finish();
  // The client went away (on the strand): nothing more is written.
  void mark_gone() {
    gone_ = true;
    open_ = false;
  }
  bool gone() const { return gone_; }
  bool open() const { return open_; }

 private:
  asio::awaitable<bool> write(std::string frame, bool last);

  std::shared_ptr<Connection> connection_;
  std::string prefix_;  // under write_mu_
  rt::AsyncMutex write_mu_;
  std::atomic<bool> open_{true};
  std::atomic<bool> gone_{false};
};

class StreamPeer : public Peer {
 public:
  StreamPeer(std::shared_ptr<EventStream> stream, std::shared_ptr<Session> session)
      : stream_(std::move(stream)), session_(std::move(session)) {}

  asio::awaitable<bool> notify(std::string method, Json params) override {
    if (!stream_ || !stream_->open() || (session_ && session_->ended.is_cancelled()))
      co_return false;
    auto message = notification_message(std::move(method), std::move(params));
    auto frame = event_frame(message);
    co_return co_await stream_->send(std::move(frame));
  }

 private:
  std::shared_ptr<EventStream> stream_;
  std::shared_ptr<Session> session_;
};

// What a response is before it is written.
struct Reply {
  bhttp::status status = bhttp::status::ok;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

Reply text_reply(bhttp::status status, std::string text) {
  return {status, "text/plain; charset=utf-8", std::move(text), {}};
}

Reply json_reply(bhttp::status status, const Json& body) {
  return {status, "application/json", json::dump(body), {}};
}

Reply transport_error(bhttp::status status, int code, std::string_view message,
                      const Json& id = nullptr) {
  return json_reply(status, error_message(id, code, message));
}

class TransportImpl : public Transport {
 public:
  explicit TransportImpl(TransportOptions options) : options_(std::move(options)) {
    if (options_.server_info.is_null())
      options_.server_info = {{"name", "velk"}, {"version", VELK_VERSION}};
  }

  asio::awaitable<std::expected<void, std::string>> serve(tcp::acceptor acceptor) override;
  void drop_sessions_of(const std::string& key) override;

  const TransportOptions& options() const { return options_; }
  const asio::any_io_executor& executor() const { return executor_; }
  bool stopping() const { return stopping_; }

  std::shared_ptr<TransportImpl> shared() {
    return std::static_pointer_cast<TransportImpl>(shared_from_this());
  }

  // A new session under `key`, registered; null when no handler was made.
  std::shared_ptr<Session> open_session(const std::string& key) {
    auto handler = options_.make_handler ? options_.make_handler() : nullptr;
    if (!handler) return nullptr;
    auto session = std::make_shared<Session>();
    session->id = new_uuid();
    session->key = key;
    session->handler = std::move(handler);
    std::lock_guard lock(sessions_mu_);
    sessions_[session->id] = session;
    return session;
  }
  // The live session of that id opened under `key`.
  std::shared_ptr<Session> find_session(const std::string& id, const std::string& key) {
    std::lock_guard lock(sessions_mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end() || it->second->key != key || it->second->ended.is_cancelled())
      return nullptr;
    return it->second;
  }
  void end_session(const std::shared_ptr<Session>& session) {
    {
      std::lock_guard lock(sessions_mu_);
      auto it = sessions_.find(session->id);
      if (it != sessions_.end() && it->second == session) sessions_.erase(it);
    }
    session->ended.cancel();
  }

  void add_connection(const std::shared_ptr<Connection>& c);
  // Before a new connection joins: closes what the bounds above say; false
  // when the new one is to be closed instead.
  bool make_room();
  void remove_connection(const Connection* c) {
    std::lock_guard lock(connections_mu_);
    connections_.erase(c);
  }

 private:
  asio::awaitable<void> stop_serving();
  std::vector<std::shared_ptr<Connection>> live_connections() {
    std::vector<std::shared_ptr<Connection>> out;
    std::lock_guard lock(connections_mu_);
    for (auto& [_, weak] : connections_)
      if (auto c = weak.lock()) out.push_back(std::move(c));
    return out;
  }

  TransportOptions options_;
  asio::any_io_executor executor_;
  std::atomic<bool> stopping_{false};

  std::mutex sessions_mu_;
  std::unordered_map<std::string, std::shared_ptr<Session>> sessions_;  // guarded by sessions_mu_

  std::mutex connections_mu_;
  std::unordered_map<const Connection*, std::weak_ptr<Connection>>
      connections_;  // guarded by connections_mu_
};

using Request = bhttp::request<bhttp::string_body>;

// A POST that passed its checks: its messages and the session they go to.
struct PostPlan {
  std::vector<Message> messages;
  std::shared_ptr<Session> session;
  bool opened = false;  // the session is new, made by this "initialize"
};

// The params' `_meta` object, or null.
Json meta_of(const Json& params) {
  if (!params.is_object()) return nullptr;
  auto it = params.find("_meta");
  if (it == params.end() || !it->is_object()) return nullptr;
  return *it;
}

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Strand = asio::strand<asio::any_io_executor>;

  // `socket` runs its handlers on `strand`.
  Connection(std::shared_ptr<TransportImpl> transport, Strand strand, tcp::socket socket)
      : transport_(std::move(transport)),
        strand_(std::move(strand)),
        socket_(std::move(socket)),
        read_timer_(strand_),
        write_timer_(strand_),
        head_timer_(strand_) {
    // Each answer is written whole: nothing gains from waiting for the
    // client's acknowledgement of the last segment before sending.
    beast::error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
  }

  // Any thread: what make_room judges it by. Headless: reading a request
  // head, or waiting for the first; Busy: serving a request; Idle: between
  // requests.
  enum class Phase { Headless, Busy, Idle };
  Phase phase() const { return phase_.load(); }
  std::uint64_t serial() const { return serial_; }
  bool evicted() const { return evicted_.load(); }
  void evict() {
    if (!evicted_.exchange(true)) stop(true);
  }

  asio::any_io_executor strand() { return strand_; }
  // The socket, the buffer and the flags below are touched on the strand only.
  bool on_strand() const { return strand_.running_in_this_thread(); }

  asio::awaitable<void> run();

  // Any thread. Graceful: an idle connection closes now, a busy one after
  // its response. Forced: the socket closes now.
  void stop(bool force) {
    auto self = shared_from_this();
    asio::post(strand(), [self, force] {
      self->stopping_ = true;
      if (force || !self->busy_) self->close();
    });
  }

 private:
  friend class EventStream;

  // The only two socket operations: every read and every write goes through
  // them (one instantiation each, which keeps this file quick to compile).
  // A timeout closes the socket. Each takes the whole of what it is given.
  asio::awaitable<std::pair<beast::error_code, std::size_t>> read_some(
      std::optional<rt::Duration> timeout);
  asio::awaitable<bool> write_all(const std::string& bytes);
  void arm(asio::steady_timer& timer, rt::Duration timeout);
  void close() {
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }
  // Reads one request into `parser`; the error that ended it, if any.
  asio::awaitable<beast::error_code> read_request(
      bhttp::request_parser<bhttp::string_body>& parser);

  // Each returns whether the connection may serve another request.
  asio::awaitable<bool> serve_request(Request request);
  asio::awaitable<bool> post(const Request& request, std::shared_ptr<const HttpHead> head);
  asio::awaitable<bool> get(const Request& request, std::shared_ptr<const HttpHead> head);
  asio::awaitable<bool> remove(const Request& request, std::shared_ptr<const HttpHead> head);
  // `keep` false: the connection closes after this answer whatever the
  // request asked.
  asio::awaitable<bool> reply(const Request& request, Reply reply, bool keep = true);
  asio::awaitable<void> refuse_unreadable(const beast::error_code& ec);
  // After a refusal with bytes of the request unread: closing at once would
  // reset the connection and could take the refusal with it.
  asio::awaitable<void> linger();

  // The refusals every request gets before its method is looked at.
  std::optional<Reply> screen(const Request& request, const HttpHead& head) const;
  std::expected<PostPlan, Reply> plan_post(const Request& request, const HttpHead& head) const;
  // GET and DELETE: authorised, acceptable, of a live session.
  std::expected<std::shared_ptr<Session>, Reply> plan_session_request(const Request& request,
                                                                      const HttpHead& head) const;
  // The session a request names, or the answer that refuses it.
  std::expected<std::shared_ptr<Session>, Reply> session_of(const Request& request,
                                                            const std::string& key,
                                                            bool check_revision) const;

  // The head of an event stream and its retry field: written now, or with
  // the first frame when `answers_follow` (a POST's answers), so that a
  // short answer leaves in one write.
  asio::awaitable<std::shared_ptr<EventStream>> open_stream(const Request& request,
                                                            const Session& session,
                                                            bool answers_follow);
  // Ends a stream opened by open_stream once `done` fires; `wake_on_data`
  // also ends it when the client sends anything or goes away.
  asio::awaitable<bool> run_stream(std::shared_ptr<EventStream> stream, rt::CancellationToken done,
                                   bool wake_on_data, const Request& request);

  std::shared_ptr<TransportImpl> transport_;
  Strand strand_;
  tcp::socket socket_;
  asio::steady_timer read_timer_;
  asio::steady_timer write_timer_;
  asio::steady_timer head_timer_;
  beast::flat_buffer buffer_;
  const std::uint64_t serial_ = next_serial();
  std::atomic<Phase> phase_{Phase::Headless};
  std::atomic<bool> evicted_{false};
  // Numbers unique in the process; nothing else is kept.
  static std::uint64_t next_serial() {
    static std::atomic<std::uint64_t> next{0};
    return next++;
  }
  // On the strand only.
  bool busy_ = false;
  bool stopping_ = false;
  bool watch_stopping_ = false;
};

void TransportImpl::add_connection(const std::shared_ptr<Connection>& c) {
  std::lock_guard lock(connections_mu_);
  connections_[c.get()] = c;
}

bool TransportImpl::make_room() {
  std::shared_ptr<Connection> oldest_headless, oldest_idle;
  std::size_t open = 0, headless = 0;
  for (auto& c : live_connections()) {
    if (c->evicted()) continue;
    ++open;
    auto older = [&](const std::shared_ptr<Connection>& than) {
      return !than || c->serial() < than->serial();
    };
    switch (c->phase()) {
      case Connection::Phase::Headless:
        ++headless;
        if (older(oldest_headless)) oldest_headless = c;
        break;
      case Connection::Phase::Idle:
        if (older(oldest_idle)) oldest_idle = c;
        break;
      case Connection::Phase::Busy:
        break;
    }
  }
  if (headless >= kMaxHeadless) {
    oldest_headless->evict();
    --open;
  }
  if (open < kMaxConnections) return true;
  auto victim = oldest_idle ? oldest_idle : oldest_headless;
  if (!victim || victim->evicted()) return false;
  victim->evict();
  return true;
}

// ---------------------------------------------------------------------------
// Event streams

asio::awaitable<bool> EventStream::send(std::string frame) {
  if (!open_) co_return false;
  // The caller's cancellation reaches the write through a signal its
  // emitter keeps alive (co_spawn's own passing-on can outlive the write).
  co_return co_await rt::detail::on_strand_of(connection_->strand(),
                                              write(std::move(frame), false));
}

asio::awaitable<void> EventStream::finish() {
  std::string nothing;
  co_await write(std::move(nothing), true);
}

// Appends one HTTP chunk; the last one is empty.
void append_chunk(std::string& out, std::string_view data) {
  char size[20];
  const int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  out.append(size, static_cast<std::size_t>(n));
  out += data;
  out += "\r\n";
}

asio::awaitable<bool> EventStream::write(std::string frame, bool last) {
  auto guard = co_await write_mu_.lock();
  VELK_VERIFY(connection_->on_strand());
  if (!open_) co_return false;
  // The frame is copied once, into room made for all of it.
  std::string bytes = std::exchange(prefix_, std::string());
  bytes.reserve(bytes.size() + frame.size() + 32);
  if (!frame.empty()) append_chunk(bytes, frame);
  if (last) append_chunk(bytes, {});
  const bool written = co_await connection_->write_all(bytes);
  if (!written) gone_ = true;
  if (!written || last) open_ = false;
  co_return written;
}

// ---------------------------------------------------------------------------
// Requests of the handler

asio::awaitable<void> run_request(std::shared_ptr<TransportImpl> transport,
                                  std::shared_ptr<Session> session,
                                  std::shared_ptr<EventStream> stream, Message message,
                                  RequestContext context, bool opened_session) {
  const std::string key = id_key(message.id);
  auto token = context.cancel;
  RpcError failed{kInternalError, "Internal error"};
  std::expected<Json, RpcError> outcome = std::unexpected(std::move(failed));
  try {
    auto method = message.method;
    auto params = message.params;
    auto handler = session->handler;
    outcome = co_await handler->request(std::move(method), std::move(params), std::move(context));
  } catch (const std::exception& e) {
    log::error(kLog, "MCP request handler failed",
               {log::kv("method", message.method), log::kv("error", e.what())});
  }
  if (message.method == "initialize" && outcome && outcome->is_object())
    negotiate(*outcome, message.params, transport->options().server_info);
  auto answer = outcome ? result_message(message.id, std::move(*outcome))
                        : error_message(message.id, outcome.error().code, outcome.error().message);
  auto frame = event_frame(answer);
  co_await stream->send(std::move(frame));
  session->end_request(key, token);
  // A session whose own initialize failed is of no use to anyone.
  if (opened_session && !outcome) transport->end_session(session);
}

// ---------------------------------------------------------------------------
// The connection

// The head of an answer; without a length, its body is chunked.
std::string response_head(bhttp::status status, std::string_view content_type,
                          const std::vector<std::pair<std::string, std::string>>& headers,
                          bool keep, std::optional<std::size_t> length) {
  std::string out = "HTTP/1.1 " + std::to_string(static_cast<unsigned>(status)) + " ";
  out += bhttp::obsolete_reason(status);
  out += "\r\n";
  if (!content_type.empty()) {
    out += "Content-Type: ";
    out += content_type;
    out += "\r\n";
  }
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  out += length ? "Content-Length: " + std::to_string(*length) + "\r\n"
                : "Transfer-Encoding: chunked\r\n";
  if (!keep) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

void Connection::arm(asio::steady_timer& timer, rt::Duration timeout) {
  timer.expires_after(timeout);
  timer.async_wait([weak = weak_from_this(), &timer](const beast::error_code& ec) {
    auto self = weak.lock();
    // A wait that expired just as its operation completed and the timer was
    // disarmed or armed anew closes nothing.
    if (ec || !self || timer.expiry() > std::chrono::steady_clock::now()) return;
    self->close();
  });
}

void disarm(asio::steady_timer& timer) { timer.expires_at(asio::steady_timer::time_point::max()); }

asio::awaitable<std::pair<beast::error_code, std::size_t>> Connection::read_some(
    std::optional<rt::Duration> timeout) {
  if (timeout) arm(read_timer_, *timeout);
  auto space = buffer_.prepare(kReadChunk);
  auto [ec, n] = co_await socket_.async_read_some(space, kNoThrow);
  if (timeout) disarm(read_timer_);
  if (!ec) buffer_.commit(n);
  co_return std::pair(ec, n);
}

asio::awaitable<bool> Connection::write_all(const std::string& bytes) {
  arm(write_timer_, kWriteTimeout);
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes), kNoThrow);
  disarm(write_timer_);
  co_return !ec;
}

asio::awaitable<beast::error_code> Connection::read_request(
    bhttp::request_parser<bhttp::string_body>& parser) {
  bool header_seen = false;
  for (;;) {
    if (buffer_.size() > 0) {
      beast::error_code ec;
      const auto used = parser.put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec && ec != bhttp::error::need_more) co_return ec;
      if (parser.is_done()) co_return beast::error_code();
      if (parser.is_header_done() && !header_seen) {
        header_seen = true;
        if (phase_ == Phase::Headless) {
          disarm(head_timer_);
          phase_ = Phase::Busy;
        }
        if (beast::iequals(parser.get()[bhttp::field::expect], "100-continue")) {
          const std::string go_on = "HTTP/1.1 100 Continue\r\n\r\n";
          if (!co_await write_all(go_on)) co_return asio::error::connection_aborted;
        }
      }
      if (!ec && used > 0) continue;
    }
    auto [ec, n] = co_await read_some(kRequestTimeout);
    if (ec == asio::error::eof) {
      beast::error_code end;
      parser.put_eof(end);
      co_return end ? end : beast::error_code(bhttp::error::partial_message);
    }
    if (ec) co_return ec;
  }
}

asio::awaitable<void> Connection::run() {
  struct Deregister {
    Connection* self;
    ~Deregister() { self->transport_->remove_connection(self); }
  } deregister{this};
  arm(head_timer_, kHeadTimeout);
  for (;;) {
    if (stopping_) break;
    if (buffer_.size() == 0) {
      auto [ec, n] = co_await read_some(kIdleTimeout);
      if (ec) break;
    }
    busy_ = true;
    if (phase_ == Phase::Idle) {
      // A later request's head has the same time as the first one's.
      phase_ = Phase::Headless;
      arm(head_timer_, kHeadTimeout);
    }
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    if (auto ec = co_await read_request(parser)) {
      co_await refuse_unreadable(ec);
      co_await linger();
      break;
    }
    bool keep = false;
    try {
      keep = co_await serve_request(parser.release());
    } catch (const std::exception& e) {
      log::error(kLog, "MCP HTTP request failed", {log::kv("error", e.what())});
    }
    busy_ = false;
    phase_ = Phase::Idle;
    if (!keep) break;
  }
  disarm(head_timer_);
  close();
}

asio::awaitable<void> Connection::refuse_unreadable(const beast::error_code& ec) {
  std::optional<Reply> refusal;
  if (ec == bhttp::error::body_limit)
    refusal = text_reply(bhttp::status::payload_too_large, "Payload Too Large");
  else if (ec == bhttp::error::header_limit)
    refusal = text_reply(bhttp::status::request_header_fields_too_large,
                         "Request Header Fields Too Large");
  else if (is_parse_error(ec))
    refusal = text_reply(bhttp::status::bad_request, "Bad Request");
  if (!refusal) co_return;
  const Request unread;
  co_await reply(unread, std::move(*refusal), false);
}

asio::awaitable<void> Connection::linger() {
  beast::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  for (std::size_t drained = 0; drained < kBodyLimit;) {
    auto [ec, n] = co_await read_some(200ms);
    if (ec) break;
    drained += n;
    buffer_.consume(buffer_.size());
  }
}

asio::awaitable<bool> Connection::reply(const Request& request, Reply r, bool keep) {
  keep = keep && request.version() == 11 && request.keep_alive() && !stopping_ &&
         !transport_->stopping();
  auto bytes = response_head(r.status, r.content_type, r.headers, keep, r.body.size());
  bytes += r.body;
  const bool written = co_await write_all(bytes);
  co_return written&& keep;
}

std::optional<Reply> Connection::screen(const Request& request, const HttpHead& head) const {
  // Refusals that come before anything of MCP: this is a loopback service
  // for programs on this machine, never for a page in a browser.
  std::size_t hosts = 0;
  std::string_view host;
  for (const auto& [name, value] : head.headers) {
    if (beast::iequals(name, "host")) {
      ++hosts;
      host = value;
    }
  }
  if (hosts == 0 || host.empty())
    return text_reply(bhttp::status::bad_request, "Bad Request: missing Host header");
  if (hosts > 1 || !http::is_loopback_host(host))
    return text_reply(bhttp::status::bad_request, "Bad Request: Invalid Host header");
  if (auto origin = head.header("Origin"); origin && !http::is_loopback_origin(*origin))
    return text_reply(bhttp::status::forbidden, "Forbidden: Origin not allowed");
  if (request.version() != 11)
    return text_reply(bhttp::status::http_version_not_supported, "HTTP Version Not Supported");
  if (!http::path_within(head.target, transport_->options().path))
    return text_reply(bhttp::status::not_found, "Not Found");
  if (transport_->stopping())
    return text_reply(bhttp::status::service_unavailable, "Service Unavailable");
  switch (request.method()) {
    case bhttp::verb::post:
    case bhttp::verb::get:
    case bhttp::verb::delete_:
      return std::nullopt;
    default: {
      auto r = transport_error(bhttp::status::method_not_allowed, kTransportError,
                               "Method not allowed.");
      r.headers.emplace_back("Allow", "GET, POST, DELETE");
      return r;
    }
  }
}

asio::awaitable<bool> Connection::serve_request(Request request) {
  VELK_VERIFY(on_strand());
  auto head = std::make_shared<HttpHead>();
  head->method = std::string(request.method_string());
  head->target = std::string(request.target());
  for (const auto& field : request)
    head->headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  if (auto refusal = screen(request, *head)) co_return co_await reply(request, std::move(*refusal));
  switch (request.method()) {
    case bhttp::verb::post:
      co_return co_await post(request, std::move(head));
    case bhttp::verb::get:
      co_return co_await get(request, std::move(head));
    default:
      co_return co_await remove(request, std::move(head));
  }
}

std::expected<std::shared_ptr<Session>, Reply> Connection::session_of(const Request& request,
                                                                      const std::string& key,
                                                                      bool check_revision) const {
  auto id = request[kSessionHeader];
  if (id.empty())
    return std::unexpected(transport_error(bhttp::status::bad_request, kTransportError,
                                           "Bad Request: Mcp-Session-Id header is required"));
  auto session = transport_->find_session(std::string(id), key);
  if (!session)
    return std::unexpected(
        transport_error(bhttp::status::not_found, kSessionNotFound, "Session not found"));
  if (check_revision) {
    auto revision = request["MCP-Protocol-Version"];
    if (!revision.empty() && !supported_revision(revision))
      return std::unexpected(transport_error(bhttp::status::bad_request, kTransportError,
                                             unsupported_revision_text(revision)));
  }
  return session;
}

std::expected<PostPlan, Reply> Connection::plan_post(const Request& request,
                                                     const HttpHead& head) const {
  auto key = transport_->options().authorize(head);
  if (!key)
    return std::unexpected(json_reply(
        bhttp::status::ok,
        error_message(readable_id(request.body()), key.error().code, key.error().message)));
  const auto accept = request[bhttp::field::accept];
  if (!http::accepts(accept, "application/json") || !http::accepts(accept, "text/event-stream"))
    return std::unexpected(transport_error(
        bhttp::status::not_acceptable, kTransportError,
        "Not Acceptable: Client must accept both application/json and text/event-stream"));
  if (!http::is_json_media_type(request[bhttp::field::content_type]))
    return std::unexpected(
        transport_error(bhttp::status::unsupported_media_type, kTransportError,
                        "Unsupported Media Type: Content-Type must be application/json"));
  auto parsed = json::parse(request.body());
  if (!parsed)
    return std::unexpected(transport_error(bhttp::status::bad_request, kParseError, "Parse error"));

  // One message or a batch of them; a batch is all valid or refused whole.
  PostPlan plan;
  const bool batch = parsed->is_array();
  if (batch && parsed->empty())
    return std::unexpected(
        transport_error(bhttp::status::bad_request, kInvalidRequest, "Invalid Request"));
  for (std::size_t i = 0; i < (batch ? parsed->size() : 1); ++i) {
    Json& item = batch ? (*parsed)[i] : *parsed;
    Json id;
    if (item.is_object() && item.contains("id") && valid_id(item["id"])) id = item["id"];
    auto message = classify(item);
    if (!message)
      return std::unexpected(
          transport_error(bhttp::status::bad_request, kInvalidRequest, "Invalid Request", id));
    plan.messages.push_back(std::move(*message));
  }
  const bool initializes = std::ranges::any_of(plan.messages, [](const Message& m) {
    return m.kind == Message::Kind::Request && m.method == "initialize";
  });
  if (request[kSessionHeader].empty() && initializes) {
    if (plan.messages.size() != 1)
      return std::unexpected(
          transport_error(bhttp::status::bad_request, kInvalidRequest,
                          "Invalid Request: Only one initialization request is allowed"));
    plan.session = transport_->open_session(*key);
    if (!plan.session)
      return std::unexpected(json_reply(
          bhttp::status::ok, error_message(plan.messages[0].id, kInternalError, "Internal error")));
    plan.opened = true;
    return plan;
  }
  VELK_TRY(auto found, session_of(request, *key, !initializes));
  plan.session = std::move(found);
  return plan;
}

asio::awaitable<bool> Connection::post(const Request& request,
                                       std::shared_ptr<const HttpHead> head) {
  auto planned = plan_post(request, *head);
  if (!planned) co_return co_await reply(request, std::move(planned.error()));
  auto session = std::move(planned->session);
  auto& messages = planned->messages;

  // Notifications first, in order, each to its end; answers from the
  // client (to requests this server never sends) are dropped.
  std::size_t requests = 0;
  for (auto& m : messages) {
    if (m.kind == Message::Kind::Request) ++requests;
    if (m.kind != Message::Kind::Notification) continue;
    if (m.method == "notifications/cancelled" && m.params.is_object()) {
      auto target = m.params.find("requestId");
      if (target != m.params.end() && valid_id(*target)) session->cancel_request(id_key(*target));
    }
    RequestContext context{head, meta_of(m.params), rt::CancellationToken(),
                           std::make_shared<StreamPeer>(nullptr, nullptr)};
    auto method = m.method;
    try {
      co_await session->handler->notification(std::move(method), std::move(m.params),
                                              std::move(context));
    } catch (const std::exception& e) {
      log::error(kLog, "MCP notification handler failed",
                 {log::kv("method", m.method), log::kv("error", e.what())});
    }
  }
  if (requests == 0) {
    Reply accepted{bhttp::status::accepted, "", "", {{std::string(kSessionHeader), session->id}}};
    co_return co_await reply(request, std::move(accepted));
  }

  auto stream = co_await open_stream(request, *session, true);
  if (!stream) co_return false;
  struct Pending {
    std::atomic<std::size_t> left;
    rt::CancellationToken done;  // fired when the last answer is written
  };
  auto pending = std::make_shared<Pending>();
  pending->left = requests;
  auto peer = std::make_shared<StreamPeer>(stream, session);
  for (auto& m : messages) {
    if (m.kind != Message::Kind::Request) continue;
    auto token = session->begin_request(id_key(m.id));
    RequestContext context{head, meta_of(m.params), token, peer};
    auto task =
        run_request(transport_, session, stream, std::move(m), std::move(context), planned->opened);
    auto on_done = [pending](std::exception_ptr error) {
      if (error) rt::detail::log_task_failure("MCP request", error);
      if (--pending->left == 0) pending->done.cancel();
    };
    asio::co_spawn(transport_->executor(), std::move(task), std::move(on_done));
  }
  co_return co_await run_stream(std::move(stream), pending->done, false, request);
}

std::expected<std::shared_ptr<Session>, Reply> Connection::plan_session_request(
    const Request& request, const HttpHead& head) const {
  auto key = transport_->options().authorize(head);
  if (!key)
    return std::unexpected(
        transport_error(bhttp::status::unauthorized, key.error().code, key.error().message));
  if (request.method() == bhttp::verb::get &&
      !http::accepts(request[bhttp::field::accept], "text/event-stream"))
    return std::unexpected(transport_error(bhttp::status::not_acceptable, kTransportError,
                                           "Not Acceptable: Client must accept text/event-stream"));
  return session_of(request, *key, true);
}

asio::awaitable<bool> Connection::get(const Request& request,
                                      std::shared_ptr<const HttpHead> head) {
  auto found = plan_session_request(request, *head);
  if (!found) co_return co_await reply(request, std::move(found.error()));
  auto session = std::move(*found);
  if (!session->open_standalone()) {
    auto conflict = transport_error(bhttp::status::conflict, kTransportError,
                                    "Conflict: Only one SSE stream is allowed per session");
    co_return co_await reply(request, std::move(conflict));
  }
  struct Release {
    Session& session;
    ~Release() { session.close_standalone(); }
  } release{*session};
  auto stream = co_await open_stream(request, *session, false);
  if (!stream) co_return false;
  // The stream carries nothing but keep-alives until the session ends.
  co_return co_await run_stream(std::move(stream), session->ended, true, request);
}

asio::awaitable<bool> Connection::remove(const Request& request,
                                         std::shared_ptr<const HttpHead> head) {
  auto found = plan_session_request(request, *head);
  if (!found) co_return co_await reply(request, std::move(found.error()));
  transport_->end_session(*found);
  Reply ended{bhttp::status::ok, "", "", {}};
  co_return co_await reply(request, std::move(ended));
}

asio::awaitable<std::shared_ptr<EventStream>> Connection::open_stream(const Request& request,
                                                                      const Session& session,
                                                                      bool answers_follow) {
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Cache-Control", "no-cache"}, {std::string(kSessionHeader), session.id}};
  auto bytes = response_head(bhttp::status::ok, "text/event-stream", headers,
                             request.keep_alive() && !stopping_, std::nullopt);
  auto retry = "retry: " + std::to_string(transport_->options().sse_retry.count()) + "\n\n";
  append_chunk(bytes, retry);
  if (answers_follow) co_return std::make_shared<EventStream>(shared_from_this(), std::move(bytes));
  // A stream of notifications alone shows its head at once.
  if (!co_await write_all(bytes)) co_return nullptr;
  co_return std::make_shared<EventStream>(shared_from_this(), std::string());
}

asio::awaitable<void> keep_alive(std::shared_ptr<EventStream> stream, rt::CancellationToken stop,
                                 std::chrono::milliseconds period) {
  if (period <= std::chrono::milliseconds::zero()) co_return;
  while (!co_await rt::sleep(period, stop)) {
    std::string frame(kKeepAliveFrame);
    if (!co_await stream->send(std::move(frame))) break;
  }
}

asio::awaitable<bool> Connection::run_stream(std::shared_ptr<EventStream> stream,
                                             rt::CancellationToken done, bool wake_on_data,
                                             const Request& request) {
  // Fired by `done`, or by the watch below when the client sends or leaves
  // and `wake_on_data` is set.
  rt::CancellationToken wake;
  auto forward = done.on_cancel([wake] { wake.cancel(); });
  rt::CancellationToken watched;  // fired when the watch read has ended

  // The one read pending while the stream is open: bytes that arrive are
  // kept for the next request, an error means the client is gone.
  watch_stopping_ = false;
  auto watch = [](std::shared_ptr<Connection> self, std::shared_ptr<EventStream> stream,
                  rt::CancellationToken wake, rt::CancellationToken watched,
                  bool wake_on_data) -> asio::awaitable<void> {
    auto [ec, n] = co_await self->read_some(std::nullopt);
    if (ec && !self->watch_stopping_) stream->mark_gone();
    watched.cancel();
    if (wake_on_data) wake.cancel();
  };
  auto watch_task = watch(shared_from_this(), stream, wake, watched, wake_on_data);
  asio::co_spawn(strand(), std::move(watch_task), asio::detached);

  rt::CancellationToken stop_keep_alive;
  auto pings = keep_alive(stream, stop_keep_alive, transport_->options().sse_keepalive);
  asio::co_spawn(strand(), std::move(pings), asio::detached);

  co_await wake.cancelled();
  stop_keep_alive.cancel();
  co_await stream->finish();
  if (!watched.is_cancelled()) {
    watch_stopping_ = true;
    beast::error_code ignored;
    socket_.cancel(ignored);
    co_await watched.cancelled();
  }
  co_return !stream->gone() && request.keep_alive() && !stopping_ && !transport_->stopping();
}

// ---------------------------------------------------------------------------
// Serving

bool transient_accept_error(const beast::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::try_again || ec == asio::error::interrupted ||
         ec == beast::error_code(EPROTO, boost::system::system_category());
}

bool exhausted_accept_error(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory ||
         ec == beast::error_code(ENFILE, boost::system::system_category());
}

asio::awaitable<std::expected<void, std::string>> TransportImpl::serve(tcp::acceptor acceptor) {
  executor_ = co_await asio::this_coro::executor;
  auto self = shared();
  std::optional<std::string> failure;
  while (!options_.shutdown.is_cancelled()) {
    auto strand = asio::make_strand(executor_);
    auto accept = acceptor.async_accept(asio::any_io_executor(strand), kNoThrow);
    auto accepted = co_await rt::until_cancelled(std::move(accept), options_.shutdown);
    if (!accepted) break;
    auto& [ec, socket] = *accepted;
    if (ec) {
      if (transient_accept_error(ec)) continue;
      if (exhausted_accept_error(ec)) {
        // Out of descriptors for a moment: the server is wanted for the
        // life of the process, so it waits rather than gives up.
        log::warn(kLog, "Local MCP server cannot accept", {log::kv("error", ec.message())});
        co_await rt::sleep(100ms, options_.shutdown);
        continue;
      }
      failure = ec.message();
      break;
    }
    if (!make_room()) {
      // Every connection is serving a request: this one waits its turn
      // nowhere, so that the others keep their descriptors.
      beast::error_code ignored;
      socket.close(ignored);
      continue;
    }
    auto connection = std::make_shared<Connection>(self, std::move(strand), std::move(socket));
    add_connection(connection);
    auto task = connection->run();
    auto on_done = [connection](std::exception_ptr error) {
      if (error) rt::detail::log_task_failure("MCP connection", error);
    };
    asio::co_spawn(connection->strand(), std::move(task), std::move(on_done));
  }
  beast::error_code ignored;
  acceptor.close(ignored);
  co_await stop_serving();
  if (failure) co_return std::unexpected(*failure);
  co_return std::expected<void, std::string>();
}

asio::awaitable<void> TransportImpl::stop_serving() {
  stopping_ = true;
  std::vector<std::shared_ptr<Session>> sessions;
  {
    std::lock_guard lock(sessions_mu_);
    for (auto& [_, s] : sessions_) sessions.push_back(s);
    sessions_.clear();
  }
  for (auto& s : sessions) s->ended.cancel();
  for (auto& c : live_connections()) c->stop(false);
  // Answers of cancelled requests still go out, for a while.
  const auto until = std::chrono::steady_clock::now() + kShutdownGrace;
  while (std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard lock(connections_mu_);
      if (connections_.empty()) co_return;
    }
    co_await rt::sleep(20ms);
  }
  for (auto& c : live_connections()) c->stop(true);
}

void TransportImpl::drop_sessions_of(const std::string& key) {
  std::vector<std::shared_ptr<Session>> dropped;
  {
    std::lock_guard lock(sessions_mu_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (it->second->key == key) {
        dropped.push_back(std::move(it->second));
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& s : dropped) s->ended.cancel();
}

}  // namespace

std::shared_ptr<Transport> Transport::create(TransportOptions options) {
  return std::make_shared<TransportImpl>(std::move(options));
}

}  // namespace velk::assistant::local_mcp
