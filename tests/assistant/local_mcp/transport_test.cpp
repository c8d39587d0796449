// The own MCP server's streamable HTTP transport against the official MCP
// client (npm, tests/npm/mcp_client.mjs) and against raw HTTP written by
// hand, for what no well-behaved client sends.
#include "assistant/local_mcp/transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "assistant/local_mcp/http.h"
#include "core/json.h"
#include "core/process.h"
#include "core/runtime.h"

namespace velk::assistant::local_mcp {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// What the test handler saw, for the tests to wait on.
struct McpProbe {
  // Guards the fields below. The handler fills them on the runtime's threads while the test thread
  // reads them, so a test takes this lock, or goes through wait, before it looks.
  std::mutex mu;
  std::condition_variable changed;
  // Raised by the make_handler that start() installs, not by the handler itself. Tests read it as
  // the number of sessions opened, and 0 shows that a refused client got no handler.
  int handlers_made = 0;
  // Grows past handlers_made when an initialize arrives on a session that already exists, since
  // that one reaches the old handler.
  int initialize_calls = 0;
  // Method names in order of arrival; some tests compare the whole list, so an extra notification
  // fails them too.
  std::vector<std::string> notifications;
  std::set<std::string> started;                      // labels of slow calls running or run
  std::set<std::string> cancelled;                    // labels of slow calls whose cancel fired
  std::map<std::string, std::vector<bool>> notified;  // per label, what notify answered

  // Applies `change` under the lock and wakes the waiters after releasing it, so a woken test does
  // not run straight into a held mutex. `change` must not call note or wait itself: the mutex is
  // not recursive.
  template <class F>
  void note(F change) {
    {
      std::lock_guard lock(mu);
      change();
    }
    changed.notify_all();
  }
  // Waits (at most a bound that only turns a hang into a failure) for `done`.
  template <class F>
  bool wait(F done) {
    // `done` runs with the lock held, before the first sleep and after each wake-up, so it may
    // read the fields directly and a change noted before the call is not missed. The result is
    // what `done` says at the end, false if 20 seconds pass without it holding.
    std::unique_lock lock(mu);
    return changed.wait_for(lock, 20s, done);
  }
};

// The result shape of a tool call: a content list with one text item. Json::array keeps it a list
// although it has a single entry.
Json text_result(std::string text) {
  return {{"content", Json::array({{{"text", std::move(text)}, {"type", "text"}}})},
          {"isError", false}};
}

// "echo" answers its arguments; "slow" sends `notify` progress notifications
// `every` ms apart (until one is refused), then waits `ms` or until its
// cancel fires, and says which.
class McpTestHandler : public SessionHandler {
 public:
  explicit McpTestHandler(std::shared_ptr<McpProbe> probe) : probe_(std::move(probe)) {}

  // The arguments are taken by value because this is a coroutine: its frame has to own them across
  // the co_await in the "slow" branch. Errors come back as RpcError values and are not thrown.
  asio::awaitable<std::expected<Json, RpcError>> request(std::string method, Json params,
                                                         RequestContext context) override {
    // Leaves out protocolVersion and serverInfo. The tests still find both in the answer, so they
    // check that the transport adds them to what the handler returns.
    if (method == "initialize") {
      probe_->note([&] { ++probe_->initialize_calls; });
      co_return Json{{"capabilities", {{"tools", Json::object()}}},
                     {"instructions", "Test instructions."}};
    }
    // Two tools, and the tests count on two: a list of size 2 is their sign that a session still
    // works.
    if (method == "tools/list") {
      Json schema = {{"type", "object"}};
      co_return Json{{"tools", Json::array({{{"inputSchema", schema}, {"name", "echo"}},
                                            {{"inputSchema", schema}, {"name", "slow"}}})}};
    }
    if (method == "tools/call") {
      const std::string name = params.value("name", "");
      Json args = params.value("arguments", Json::object());
      // The arguments return as JSON text inside the text item, so {"x":1} comes back as the
      // string {"x":1} and a test can tell which call an answer belongs to.
      if (name == "echo") co_return text_result(json::dump(args));
      if (name == "slow") co_return co_await slow(std::move(args), std::move(context));
      co_return std::unexpected(RpcError{kInvalidParams, "unknown tool " + name});
    }
    if (method == "test/echo") {
      // The head is a pointer that may be null, and the header may be missing; both end as a JSON
      // null. The name is in lower case here and capitalised in start(), so the lookup has to
      // ignore case.
      auto authorization = context.head ? context.head->header("authorization") : std::nullopt;
      co_return Json{{"authorization", authorization ? Json(std::string(*authorization)) : Json()},
                     {"meta", context.meta},
                     {"params", params}};
    }
    // The method name is the whole message, which is how a request for no/such shows up at the
    // client as code -32601 with the message "no/such".
    co_return std::unexpected(RpcError{kMethodNotFound, method});
  }

  asio::awaitable<void> notification(std::string method, Json params,
                                     RequestContext context) override {
    // Only records the name. It does nothing about notifications/cancelled, so when a slow call is
    // cancelled after one, it is the transport that fired the token.
    probe_->note([&] { probe_->notifications.push_back(method); });
    co_return;
  }

 private:
  asio::awaitable<std::expected<Json, RpcError>> slow(Json args, RequestContext context) {
    // The key under which this call appears in the probe. Tests give each slow call its own label,
    // since calls sharing one would mix their records.
    const std::string label = args.value("label", "slow");
    // Noted before the first notification or sleep, so a test that waits for the label knows the
    // request is being handled when it cancels it, ends its session or shuts down.
    probe_->note([&] { probe_->started.insert(label); });
    // The progress token is copied back as it came, string or number, so that the client can match
    // the progress to its request. "none" stands in when the request's meta has no token.
    Json token = context.meta.is_object() && context.meta.contains("progressToken")
                     ? context.meta["progressToken"]
                     : Json("none");
    const int notify = args.value("notify", 0);
    // Progress counts from 1, so `notify` 2 sends 1 and then 2. The pauses in this loop do not
    // watch the cancel token: a call cancelled here notices it only once the loop is over.
    for (int i = 0; i < notify; ++i) {
      Json progress = {{"progress", i + 1}, {"progressToken", token}};
      std::string method = "notifications/progress";
      const bool sent = co_await context.peer->notify(std::move(method), std::move(progress));
      // The answer is recorded before the loop may break, so a refusal is kept as the last entry
      // of the label's list. BadClientsLeaveTheServerServing waits for exactly that false.
      probe_->note([&] { probe_->notified[label].push_back(sent); });
      if (!sent) break;
      co_await rt::sleep(std::chrono::milliseconds(args.value("every", 0)));
    }
    // With a token, the sleep ends early when it fires and answers true; false means the full time
    // passed. `ms` defaults to 0, so a call without it finishes right after its notifications.
    const bool cancelled =
        co_await rt::sleep(std::chrono::milliseconds(args.value("ms", 0)), context.cancel);
    // Comes before the answer is returned, so a test that has read the answer can look for the
    // label without waiting again.
    if (cancelled) probe_->note([&] { probe_->cancelled.insert(label); });
    // A cancelled call still gives an ordinary result and no error. Its text lets the tests see
    // both that the token fired and that the answer reached the client.
    co_return text_result(cancelled ? "cancelled" : "done");
  }

  // Shared with the fixture and the other handlers, so the record outlives the session that wrote
  // it.
  std::shared_ptr<McpProbe> probe_;
};

// ---------------------------------------------------------------------------
// Raw HTTP over a blocking socket, with every wait bounded.

struct HttpAnswer {
  // Stays 0 when no full head arrived, which matches no status a test expects.
  int status = 0;
  // When a header is repeated, the last value wins.
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;                            // chunks joined
  bool complete = false;                       // the whole body arrived

  // The JSON of every `data:` line of an event-stream body.
  std::vector<Json> events() const {
    // Collects whatever follows "data: " up to the end of its line, so ": keepalive" and "retry:
    // 1500" lines are passed over. An event cut off in the middle runs to the end of the body,
    // does not parse as a whole object and is left out; the search then starts at npos and stops.
    std::vector<Json> out;
    std::size_t at = 0;
    while ((at = body.find("data: ", at)) != std::string::npos) {
      const auto end = body.find('\n', at);
      // The 6 is the length of "data: ". Text that does not parse is dropped without a word, which
      // is why the tests check the number of events before they index them.
      if (auto v = json::parse(body.substr(at + 6, end - at - 6))) out.push_back(*v);
      at = end;
    }
    return out;
  }
  Json json() const {
    // The name before :: is looked up among namespaces and types only, so json::parse means the
    // namespace although this member function has the same name.
    auto v = json::parse(body);
    // A string with the raw body instead of a failure: a comparison then fails and prints what the
    // server really sent.
    return v ? *v : Json("unparsable: " + body);
  }
};

// Reads one answer from the front of `in`: its head and as much of its body
// as is there; `consumed` is its length once complete.
std::optional<HttpAnswer> read_answer(const std::string& in, std::size_t& consumed) {
  // Parses from the start of `in` at each call and keeps no state, so callers can simply try again
  // when more bytes have come. Nothing is returned until the empty line after the headers is
  // there.
  const auto head_end = in.find("\r\n\r\n");
  if (head_end == std::string::npos) return std::nullopt;
  HttpAnswer a;
  // The three characters after the first space: "HTTP/1.1 200 OK" has it at 8, so characters 9 to
  // 11 give 200.
  a.status = std::atoi(in.substr(in.find(' ') + 1, 3).c_str());
  std::size_t line = in.find("\r\n") + 2;
  // The last header ends at head_end itself, so the step past its line break puts `line` at
  // head_end + 2 and ends the loop. An answer without headers starts there and skips it.
  while (line < head_end) {
    const auto end = in.find("\r\n", line);
    const auto colon = in.find(':', line);
    std::string name = in.substr(line, colon - line);
    // tolower is undefined for negative values, which a plain char may hold, hence the cast to
    // unsigned char first.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Expects one space after the colon. In "Content-Length: 5" the colon is at 14 and the line
    // ends at 17, so the value starts at 16 and is 17 - 14 - 2 = 1 character long.
    a.headers[name] = in.substr(colon + 2, end - colon - 2);
    line = end + 2;
  }
  std::size_t at = head_end + 4;
  // Looked at before Content-Length, and a Transfer-Encoding of whatever value is read as chunked.
  if (a.headers.count("transfer-encoding")) {
    for (;;) {
      const auto size_end = in.find("\r\n", at);
      // An unfinished size line or chunk gives back what was joined so far with `complete` still
      // false. That lets answer_showing look into a stream that is still open.
      if (size_end == std::string::npos) return a;
      // Chunk sizes are hexadecimal: "1a" means 26 bytes.
      const std::size_t size = std::stoul(in.substr(at, size_end - at), nullptr, 16);
      // A chunk counts only when its data and both line breaks are in. For the closing chunk of
      // size 0 this asks for the full "0\r\n\r\n", so `consumed` below cannot point past the
      // received bytes.
      if (in.size() < size_end + 2 + size + 2) return a;
      if (size == 0) {
        a.complete = true;
        consumed = size_end + 4;
        return a;
      }
      a.body += in.substr(size_end + 2, size);
      // With "5\r\nhello\r\n" at position 0 the size line ends at 1, the data starts at 3 and the
      // next chunk at 1 + 2 + 5 + 2 = 10.
      at = size_end + 2 + size + 2;
    }
  }
  // With neither header the body is taken as empty and the answer as complete at the end of its
  // head.
  const std::size_t length =
      a.headers.count("content-length") ? std::stoul(a.headers["content-length"]) : 0;
  // The body starts at most at the end of `in`, so substr does not throw, and it cuts the length
  // down to what has arrived: a partial body is returned as such.
  a.body = in.substr(at, length);
  if (in.size() >= at + length) {
    a.complete = true;
    consumed = at + length;
  }
  return a;
}

// One connection to the loopback address and the bytes received on it that no answer has taken
// yet. Because the rest is kept, several requests can go over one connection in turn.
class RawHttp {
 public:
  explicit RawHttp(int port) {
    // Close-on-exec keeps the node and python children from inheriting the socket. If they held a
    // copy, closing it here would not end the connection for the server.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect is only remembered, because one test expects it: after shutdown the port
    // must no longer take connections.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawHttp() { close(); }
  // The object owns its descriptor; a copy would close the same number a second time, perhaps
  // after it had been given to another file.
  RawHttp(const RawHttp&) = delete;
  RawHttp& operator=(const RawHttp&) = delete;

  bool connected() const { return connected_; }
  void close() {
    // Puts -1 in place before closing, so the destructor after an explicit close does nothing.
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      // A send may take only part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL
      // turns a write to a closed connection into an error, where SIGPIPE would end the test
      // process. On an error it just stops: the server may have answered early and closed, and
      // that answer is what the test reads.
      const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Reads until `done(received)` holds, the server closes or a generous
  // bound passes; whether `done` held.
  template <class F>
  bool read_until(F done) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    // `done` is asked before reading, so bytes left from an earlier call can satisfy it at once,
    // and again after the connection ended, so the last bytes still count.
    while (!done(received_)) {
      if (eof_ || std::chrono::steady_clock::now() > until) return false;
      pollfd p{fd_, POLLIN, 0};
      // Polls for 50 ms at a time so that a silent server cannot hold the test in recv past the
      // 20-second bound.
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[16384];
      const auto n = ::recv(fd_, buf, sizeof buf, 0);
      // Both an orderly close (0) and an error such as a reset (negative) count as the end of the
      // connection.
      if (n <= 0) {
        eof_ = true;
        continue;
      }
      received_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  // The answer at the front, once complete (or what there is when the wait
  // ends first); it is taken off what was received.
  HttpAnswer answer() {
    std::size_t consumed = 0;
    read_until([&](const std::string& in) {
      auto a = read_answer(in, consumed);
      return a && a->complete;
    });
    // Parsed once more because the lambda kept no answer, and because the wait may have ended
    // early: then this is the partial answer, or a default one with status 0.
    auto a = read_answer(received_, consumed);
    if (!a) return {};
    // An unfinished answer stays in the buffer, so a later call can pick it up from its head. Only
    // a complete one is removed, with anything after it kept for the next call.
    if (a->complete) received_.erase(0, consumed);
    return *a;
  }
  // The head of the answer at the front and its body so far, once `seen`
  // appears in the body.
  HttpAnswer answer_showing(std::string_view seen) {
    // Required by read_answer but not used: nothing is taken off here. A later answer() on the
    // same connection therefore returns the whole answer, including the part already seen.
    std::size_t consumed = 0;
    read_until([&](const std::string& in) {
      auto a = read_answer(in, consumed);
      return a && a->body.find(seen) != std::string::npos;
    });
    auto a = read_answer(received_, consumed);
    return a ? *a : HttpAnswer{};
  }
  // True once the server closed the connection.
  bool closed_by_server() {
    // A condition that cannot hold, so this reads until the server closes or the 20 seconds run
    // out; eof_ tells which of the two it was.
    read_until([](const std::string&) { return false; });
    return eof_;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string received_;
};

// A request as the wire carries it; Content-Length is added for a body.
std::string http_request(std::string_view start_line, const std::vector<std::string>& headers,
                         std::string_view body = {}) {
  std::string out(start_line);
  out += "\r\n";
  // Headers go out exactly as given and none is filled in, so a test can leave out Host, send it
  // twice or send a broken one.
  for (const auto& h : headers) out += h + "\r\n";
  // A request without a body gets no length, which leaves a test free to declare one of its own
  // and send nothing, as the "body too large" case does.
  if (!body.empty()) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

Json rpc(std::string method, Json params, std::optional<int> id = std::nullopt) {
  Json m = {{"jsonrpc", "2.0"}, {"method", std::move(method)}, {"params", std::move(params)}};
  // Without an id the message is a notification, to which JSON-RPC gives no response.
  if (id) m["id"] = *id;
  return m;
}

// The default is also the revision the server offers a client that asks for one it does not know.
Json initialize_params(std::string revision = "2025-11-25") {
  return {{"capabilities", Json::object()},
          {"clientInfo", {{"name", "raw"}, {"version", "1"}}},
          {"protocolVersion", std::move(revision)}};
}

class TransportTest : public ::testing::Test {
 protected:
  // Brings up a server on a free port. Each test calls it first, because url(), host() and post()
  // use port_, which is 0 until then. The default keep-alive is long; tests that watch for
  // keep-alives pass 50 ms.
  void start(std::chrono::milliseconds keepalive = 15s) {
    TransportOptions options;
    // Holds its own reference to the probe, so handlers can use it independently of the fixture.
    options.make_handler = [probe = probe_]() -> std::shared_ptr<SessionHandler> {
      probe->note([&] { ++probe->handlers_made; });
      return std::make_shared<McpTestHandler>(probe);
    };
    // Uses the fixture through `this`, so the server has to be finished before the fixture goes
    // away; TearDown sees to that. The returned string is the identity a session belongs to, the
    // same one drop_sessions_of takes.
    options.authorize = [this](const HttpHead& head) -> std::expected<std::string, RpcError> {
      auto value = head.header("Authorization");
      // The scheme is compared with its case, so "bearer good" is reported as a missing token, not
      // an invalid one. The 7 below is the length of "Bearer ".
      if (!value || !value->starts_with("Bearer "))
        return std::unexpected(
            RpcError{kInvalidRequest, "missing bearer token for VELK MCP request"});
      std::string token(value->substr(7));
      std::lock_guard lock(tokens_mu_);
      if (!tokens_.count(token))
        return std::unexpected(
            RpcError{kInvalidRequest, "invalid bearer token for VELK MCP request"});
      return token;
    };
    // stop() cancels the fixture's token, and that must reach the copy held by the transport for
    // serve to end.
    options.shutdown = shutdown_;
    options.sse_keepalive = keepalive;
    // Seen on the wire as "retry: 1500" at the start of the event streams.
    options.sse_retry = 1500ms;
    options.server_info = {{"name", "velk-test-server"}, {"version", "9.9"}};
    transport_ = Transport::create(std::move(options));

    // Port 0 lets the system pick a free one. The acceptor is bound and listening once
    // constructed, so a client may connect as soon as start returns, even if serve has not run
    // yet.
    asio::ip::tcp::acceptor acceptor(rt::runtime().executor(),
                                     asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port_ = acceptor.local_endpoint().port();
    // Shared because the completion handler uses it long after start has returned.
    auto promise = std::make_shared<std::promise<std::expected<void, std::string>>>();
    served_ = promise->get_future();
    asio::co_spawn(rt::runtime().executor(), transport_->serve(std::move(acceptor)),
                   [promise](std::exception_ptr error, std::expected<void, std::string> result) {
                     // An exception out of serve is passed on and comes up again in stop(), where
                     // the future is read.
                     if (error)
                       promise->set_exception(error);
                     else
                       promise->set_value(std::move(result));
                   });
  }

  // Shuts the server down; whether serve returned without an error.
  ::testing::AssertionResult stop() {
    // The cancel has to come before the wait, since it is what makes serve return. Taking the
    // result leaves served_ without a state, so TearDown does not stop the server again after a
    // test that did so itself.
    shutdown_.cancel();
    if (served_.wait_for(20s) != std::future_status::ready)
      return ::testing::AssertionFailure() << "serve hangs";
    auto result = served_.get();
    if (!result) return ::testing::AssertionFailure() << result.error();
    return ::testing::AssertionSuccess();
  }

  void TearDown() override {
    // False when the test never called start or has already stopped the server.
    if (served_.valid()) {
      EXPECT_TRUE(stop());
    }
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }
  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port_); }

  // What a well-formed POST needs, apart from the session id, which callers add. The raw cases
  // that test one of these headers build their own lists.
  std::vector<std::string> post_headers(std::string token = "good") const {
    return {host(), "Authorization: Bearer " + token, "Accept: application/json, text/event-stream",
            "Content-Type: application/json"};
  }
  std::string post(const Json& body, std::vector<std::string> extra = {},
                   std::string token = "good") const {
    auto headers = post_headers(std::move(token));
    // The extra headers follow the standard ones and do not replace them.
    headers.insert(headers.end(), extra.begin(), extra.end());
    return http_request("POST /mcp HTTP/1.1", headers, json::dump(body));
  }

  // A session opened by a raw initialize under `token`: its id.
  std::string open_session(std::string token = "good") {
    // The connection closes when this function returns, yet the id is used on other connections
    // afterwards: a session does not depend on the connection that opened it.
    RawHttp c(port_);
    c.send(post(rpc("initialize", initialize_params(), 1), {}, token));
    auto a = c.answer();
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.events().size(), 1u) << a.body;
    // Empty when the header is missing; the checks above report the failure but do not stop the
    // test.
    return a.headers["mcp-session-id"];
  }

  // Runs the official client's driver with these steps; its lines.
  std::vector<Json> run_client(std::string token, const Json& steps) {
    // Blocks until the node process exits, for up to 60 seconds, so a test that must act in
    // between runs it on another thread.
    const std::filesystem::path npm = std::filesystem::path(VELK_SOURCE_DIR) / "tests/npm";
    EXPECT_TRUE(std::filesystem::exists(npm / "node_modules/@modelcontextprotocol/sdk"))
        << "the npm test peers are missing: run `npm ci` in " << npm;
    proc::Command cmd;
    cmd.program = "node";
    cmd.args = {"mcp_client.mjs", url(), std::move(token), json::dump(steps)};
    cmd.cwd = npm;
    auto ran = proc::run_blocking(std::move(cmd), {.timeout = std::chrono::seconds(60)});
    // The message is evaluated only when the check fails, so error() is not called on a result
    // that holds a value. ASSERT macros cannot be used in a function that returns something, hence
    // the separate return below.
    EXPECT_TRUE(ran.has_value()) << ran.error().message;
    if (!ran) return {};
    EXPECT_TRUE(ran->success()) << ran->stderr_text;
    std::vector<Json> lines;
    std::size_t at = 0;
    while (at < ran->stdout_text.size()) {
      const auto end = ran->stdout_text.find('\n', at);
      auto line = json::parse(ran->stdout_text.substr(at, end - at));
      EXPECT_TRUE(line.has_value()) << ran->stdout_text;
      if (line) lines.push_back(*line);
      // Continues after the line break. Without a final one `at` becomes npos, which is past the
      // size and ends the loop.
      at = end == std::string::npos ? end : end + 1;
    }
    return lines;
  }

  // The line of that step (its "ok" or "error"), or null.
  static Json step(const std::vector<Json>& lines, const Json& label) {
    // Progress lines carry the label of the call they belong to, so they are skipped to find its
    // outcome. When the step is missing the null result equals no expected value and has size 0,
    // so the caller's check fails.
    for (const auto& l : lines)
      if (l["step"] == label && !l.contains("progress")) return l;
    return nullptr;
  }

  std::shared_ptr<McpProbe> probe_ = std::make_shared<McpProbe>();
  rt::CancellationToken shutdown_;
  std::shared_ptr<Transport> transport_;
  int port_ = 0;
  // Valid from start() until stop() has taken the result.
  std::future<std::expected<void, std::string>> served_;
  std::mutex tokens_mu_;
  std::set<std::string> tokens_{"good", "other"};  // guarded by tokens_mu_
};

// ---------------------------------------------------------------------------
// Through the official client

TEST_F(TransportTest, TheOfficialClientConnectsListsCallsAndCancels) {
  start();
  // One client process runs these in order on one session, so the order matters: "after" has to
  // follow "terminate" to show what a finished session answers.
  const Json steps = Json::array({
      {{"op", "connect"}, {"label", "connect"}},
      {{"op", "list"}, {"label", "list"}},
      {{"op", "call"}, {"label", "echo"}, {"name", "echo"}, {"arguments", {{"x", 1}}}},
      {{"op", "call"},
       {"label", "progress"},
       {"name", "slow"},
       {"progress", true},
       {"arguments", {{"label", "progress"}, {"notify", 2}}}},
      {{"op", "request"}, {"label", "raw"}, {"method", "test/echo"}, {"params", {{"a", "b"}}}},
      {{"op", "request"}, {"label", "unknown"}, {"method", "no/such"}},
      {{"op", "parallel"},
       {"label", "many"},
       {"steps", Json::array({{{"op", "call"}, {"name", "echo"}, {"arguments", {{"n", 0}}}},
                              {{"op", "call"}, {"name", "echo"}, {"arguments", {{"n", 1}}}},
                              {{"op", "call"}, {"name", "echo"}, {"arguments", {{"n", 2}}}},
                              {{"op", "call"}, {"name", "echo"}, {"arguments", {{"n", 3}}}},
                              {{"op", "call"}, {"name", "echo"}, {"arguments", {{"n", 4}}}}})}},
      {{"op", "call"},
       {"label", "aborted"},
       {"name", "slow"},
       {"abortAfterMs", 300},
       {"arguments", {{"label", "aborted"}, {"ms", 20000}}}},
      // The client sends its cancellation without waiting for it: give it
      // time to arrive before the session ends.
      {{"op", "sleep"}, {"ms", 500}},
      {{"op", "terminate"}, {"label", "terminate"}},
      {{"op", "list"}, {"label", "after"}},
  });
  auto lines = run_client("good", steps);

  auto connect = step(lines, "connect");
  // Fatal, because the checks that follow mean nothing without a connection.
  ASSERT_TRUE(connect.contains("ok")) << connect;
  EXPECT_EQ(connect["ok"]["protocolVersion"], "2025-11-25");
  EXPECT_EQ(connect["ok"]["serverInfo"],
            Json::parse(R"({"name":"velk-test-server","version":"9.9"})"));
  EXPECT_EQ(connect["ok"]["capabilities"], Json::parse(R"({"tools":{}})"));
  EXPECT_EQ(connect["ok"]["instructions"], "Test instructions.");
  EXPECT_EQ(connect["ok"]["sessionId"].get<std::string>().size(), 36u);

  EXPECT_EQ(step(lines, "list")["ok"]["tools"].size(), 2u) << step(lines, "list");
  EXPECT_EQ(step(lines, "echo")["ok"]["content"][0]["text"], R"({"x":1})");
  EXPECT_EQ(step(lines, "progress")["ok"]["content"][0]["text"], "done");
  // Progress lines have the step's label too; their inner "progress" is the number that slow()
  // sent. The comparison with [1,2] checks count and order at once.
  std::vector<Json> progress;
  for (const auto& l : lines)
    if (l["step"] == "progress" && l.contains("progress"))
      progress.push_back(l["progress"]["progress"]);
  EXPECT_EQ(Json(progress), Json::parse("[1,2]"));

  auto raw = step(lines, "raw")["ok"];
  EXPECT_EQ(raw["authorization"], "Bearer good");
  EXPECT_EQ(raw["params"]["a"], "b");
  EXPECT_EQ(step(lines, "unknown")["error"], Json::parse(R"({"code":-32601,"message":"no/such"})"));
  // The driver labels the parts of a parallel step by index, "many.0" to "many.4". Each must carry
  // its own number, so answers given to the wrong request would show.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(step(lines, "many." + std::to_string(i))["ok"]["content"][0]["text"],
              "{\"n\":" + std::to_string(i) + "}");

  // The client gives up on an aborted call at once; the server learns of it
  // through notifications/cancelled, which fires the request's token.
  EXPECT_EQ(step(lines, "aborted")["error"]["message"], "aborted");
  // The cancellation travels apart from the aborted call, and its two traces, the notification and
  // the fired token, may appear in either order. Hence one wait for both.
  EXPECT_TRUE(probe_->wait([&] {
    return probe_->cancelled.count("aborted") == 1 &&
           std::ranges::find(probe_->notifications, "notifications/cancelled") !=
               probe_->notifications.end();
  }));

  EXPECT_EQ(step(lines, "terminate")["ok"], true);
  // The client forgets its session id with the session: the server then
  // wants one.
  EXPECT_EQ(step(lines, "after")["error"]["code"], 400) << step(lines, "after");

  // The server is still running here, so the record is read under its lock. One handler for the
  // whole script means that the later requests all went to the same session.
  std::lock_guard lock(probe_->mu);
  EXPECT_EQ(probe_->handlers_made, 1);
  EXPECT_NE(std::ranges::find(probe_->notifications, "notifications/initialized"),
            probe_->notifications.end());
}

TEST_F(TransportTest, TheOfficialClientGetsTheAuthorizationErrorsAsMcpErrors) {
  start();
  // Connecting is enough: the refusal has to come before a session exists, which the handler count
  // of 0 confirms at the end.
  const Json steps = Json::array({{{"op", "connect"}, {"label", "connect"}}});
  EXPECT_EQ(
      step(run_client("-", steps), "connect")["error"],
      Json::parse(R"({"code":-32600,"message":"missing bearer token for VELK MCP request"})"));
  // "unbound" is not among the fixture's tokens, so the header is present and well formed but its
  // token is refused.
  EXPECT_EQ(
      step(run_client("unbound", steps), "connect")["error"],
      Json::parse(R"({"code":-32600,"message":"invalid bearer token for VELK MCP request"})"));
  std::lock_guard lock(probe_->mu);
  EXPECT_EQ(probe_->handlers_made, 0);
}

TEST_F(TransportTest, DroppingATokensSessionsCancelsTheirCallsAndLeavesOthers) {
  start();
  // Opened under another token before the drop, as the session that has to survive it.
  const std::string other = open_session("other");
  const Json steps = Json::array({
      {{"op", "connect"}, {"label", "connect"}},
      {{"op", "call"},
       {"label", "held"},
       {"name", "slow"},
       {"arguments", {{"label", "held"}, {"ms", 20000}}}},
      {{"op", "list"}, {"label", "after"}},
  });
  // run_client blocks until the script ends, and the script is held up by the slow call, so it
  // runs on its own thread while this one drops the sessions.
  auto client = std::async(std::launch::async, [&] { return run_client("good", steps); });
  // Dropping before the call has started would test nothing, so this waits until the handler has
  // it.
  ASSERT_TRUE(probe_->wait([&] { return probe_->started.count("held") == 1; }));
  transport_->drop_sessions_of("good");
  auto lines = client.get();

  // The call's answer still reaches the client: the handler decides it.
  EXPECT_EQ(step(lines, "held")["ok"]["content"][0]["text"], "cancelled") << step(lines, "held");
  // The client still sends the id of its dropped session, so it gets 404 here, where a client
  // without an id gets 400.
  EXPECT_EQ(step(lines, "after")["error"]["code"], 404) << step(lines, "after");

  RawHttp c(port_);
  c.send(post(rpc("tools/list", Json::object(), 2), {"Mcp-Session-Id: " + other}, "other"));
  auto a = c.answer();
  ASSERT_EQ(a.events().size(), 1u) << a.body;
  EXPECT_EQ(a.events()[0]["result"]["tools"].size(), 2u);
}

// ---------------------------------------------------------------------------
// Raw HTTP

TEST(TransportHeaders, AcceptAndContentTypeAreReadAsMediaTypes) {
  struct Case {
    std::string_view accept;
    bool json;
    bool events;
  };
  // A quality of 0 refuses a type while 0.001 still accepts it, wildcards match, case is ignored,
  // and a longer name such as application/jsonx is not taken for a match. An empty header accepts
  // neither type.
  for (const auto& c :
       {Case{"application/json, text/event-stream", true, true}, Case{"*/*", true, true},
        Case{"application/*;q=0.5, TEXT/Event-Stream", true, true},
        Case{"application/json;q=0, text/event-stream", false, true},
        Case{"application/json;q=0.001, text/*", true, true},
        Case{"application/jsonx, text/event-streams", false, false}, Case{"", false, false}}) {
    EXPECT_EQ(http::accepts(c.accept, "application/json"), c.json) << c.accept;
    EXPECT_EQ(http::accepts(c.accept, "text/event-stream"), c.events) << c.accept;
  }
  // Parameters, the blank before them and letter case do not count, while application/json-seq is
  // a type of its own.
  EXPECT_TRUE(http::is_json_media_type("Application/JSON ; charset=utf-8"));
  EXPECT_FALSE(http::is_json_media_type("application/json-seq"));
  EXPECT_FALSE(http::is_json_media_type(""));
}

TEST_F(TransportTest, RefusesForeignHostsAndOrigins) {
  start();
  struct Case {
    std::vector<std::string> headers;
    int status;
    std::string body;  // the start of the answer's body
  };
  const std::string port = std::to_string(port_);
  const std::string refused_host = "Bad Request: Invalid Host header";
  // None of the cases sends a token, so a request that gets through the Host and Origin checks
  // stops at the authorization. That error, with status 200, is the proof that it got through.
  const std::string passed =
      R"({"error":{"code":-32600,"message":"missing bearer token)";  // past the checks
  // A host must match as a whole name, so localhost.evil.example fails. The port may be left out
  // but not left empty, and one good Host beside a second one is refused. An Origin may name
  // another port, as with 3000, but not another host, a user or another scheme like file.
  const std::vector<Case> cases = {
      {{}, 400, "Bad Request: missing Host header"},
      {{"Host: "}, 400, "Bad Request: missing Host header"},
      {{"Host: evil.example"}, 400, refused_host},
      {{"Host: localhost.evil.example:" + port}, 400, refused_host},
      {{"Host: 127.0.0.1.evil.example"}, 400, refused_host},
      {{"Host: 127.0.0.2:" + port}, 400, refused_host},
      {{"Host: localhost:"}, 400, refused_host},
      {{"Host: localhost", "Host: evil.example"}, 400, refused_host},
      {{"Host: 127.0.0.1:" + port}, 200, passed},
      {{"Host: LocalHost:" + port}, 200, passed},
      {{"Host: localhost"}, 200, passed},
      {{"Host: [::1]:" + port}, 200, passed},
      {{"Host: [::1]"}, 200, passed},
      {{host(), "Origin: http://evil.example"}, 403, "Forbidden"},
      {{host(), "Origin: null"}, 403, "Forbidden"},
      {{host(), "Origin: http://localhost.evil.example"}, 403, "Forbidden"},
      {{host(), "Origin: http://user@localhost"}, 403, "Forbidden"},
      {{host(), "Origin: file://"}, 403, "Forbidden"},
      {{host(), "Origin: http://localhost:3000"}, 200, passed},
      {{host(), "Origin: https://127.0.0.1"}, 200, passed},
  };
  for (const auto& c : cases) {
    auto headers = c.headers;
    headers.push_back("Accept: application/json, text/event-stream");
    headers.push_back("Content-Type: application/json");
    // A new connection per case, so that what the server does with one after a refusal cannot
    // affect the next.
    RawHttp client(port_);
    client.send(http_request("POST /mcp HTTP/1.1", headers,
                             json::dump(rpc("tools/list", Json::object(), 1))));
    auto a = client.answer();
    EXPECT_EQ(a.status, c.status) << ::testing::PrintToString(c.headers) << a.body;
    EXPECT_TRUE(a.body.starts_with(c.body)) << ::testing::PrintToString(c.headers) << a.body;
  }
}

TEST_F(TransportTest, AnswersAuthorizationFailures) {
  start();
  struct Case {
    std::string request;
    int status;
    Json error;  // the JSON-RPC error member
    Json id;
  };
  const Json missing = {{"code", -32600}, {"message", "missing bearer token for VELK MCP request"}};
  const Json invalid = {{"code", -32600}, {"message", "invalid bearer token for VELK MCP request"}};
  const std::string accept = "Accept: application/json, text/event-stream";
  const std::string type = "Content-Type: application/json";
  // A real session, so the cases with the token "gone" show that a valid session id does not make
  // up for a bad token.
  const std::string session = "Mcp-Session-Id: " + open_session();
  // A refused POST is answered with 200 and the request's id; GET and DELETE, which have no id,
  // get 401 and a null one. The body "{not json" gives the authorization error and no parse error,
  // so the token is checked before the body is parsed.
  const std::vector<Case> cases = {
      {http_request("POST /mcp HTTP/1.1", {host(), accept, type},
                    json::dump(rpc("initialize", initialize_params(), 7))),
       200, missing, 7},
      {http_request("POST /mcp HTTP/1.1", {host(), accept, type, "Authorization: bearer good"},
                    json::dump(rpc("tools/list", Json::object(), 8))),
       200, missing, 8},
      {http_request("POST /mcp HTTP/1.1",
                    {host(), accept, type, "Authorization: Bearer gone", session},
                    json::dump(rpc("tools/call", {{"name", "echo"}}, 9))),
       200, invalid, 9},
      {http_request("POST /mcp HTTP/1.1", {host(), accept, type}, "{not json"), 200, missing,
       nullptr},
      {http_request("GET /mcp HTTP/1.1", {host(), "Accept: text/event-stream", session}), 401,
       missing, nullptr},
      {http_request("DELETE /mcp HTTP/1.1", {host(), "Authorization: Bearer gone", session}), 401,
       invalid, nullptr},
  };
  for (const auto& c : cases) {
    RawHttp client(port_);
    client.send(c.request);
    auto a = client.answer();
    EXPECT_EQ(a.status, c.status) << c.request;
    EXPECT_EQ(a.headers["content-type"], "application/json") << c.request;
    // Compares the whole object, so an extra member or a wrong id fails as well.
    EXPECT_EQ(a.json(), Json({{"error", c.error}, {"id", c.id}, {"jsonrpc", "2.0"}})) << c.request;
  }
  std::lock_guard lock(probe_->mu);
  EXPECT_EQ(probe_->handlers_made, 1);  // the one session opened above
}

TEST_F(TransportTest, RefusesWhatIsNotAnMcpRequest) {
  start();
  const std::string session = open_session();
  const std::string sid = "Mcp-Session-Id: " + session;
  // A request that would succeed as it stands. The cases using it spoil something around it, such
  // as a header, the path or the HTTP version.
  const std::string list = json::dump(rpc("tools/list", Json::object(), 3));
  const std::string auth = "Authorization: Bearer good";
  const std::string accept = "Accept: application/json, text/event-stream";
  const std::string type = "Content-Type: application/json";
  struct Case {
    std::string what;
    std::string request;
    int status;
    std::string body;  // found in the answer's body
  };
  // The token is good in all but the last cases' raw bytes, so refusals come from later checks. A
  // session of another token gets the same 404 as an unknown one. An invalid message keeps its id,
  // 4, in the error if it can be read. "body too large" sends no body at all, so the answer has to
  // come from the declared length alone.
  const std::vector<Case> cases = {
      {"event-stream not accepted",
       http_request("POST /mcp HTTP/1.1", {host(), auth, "Accept: application/json", type, sid},
                    list),
       406, "Not Acceptable"},
      {"no Accept", http_request("POST /mcp HTTP/1.1", {host(), auth, type, sid}, list), 406,
       "Not Acceptable"},
      {"text body",
       http_request("POST /mcp HTTP/1.1", {host(), auth, accept, "Content-Type: text/plain", sid},
                    list),
       415, "Unsupported Media Type"},
      {"other path", http_request("POST /other HTTP/1.1", {host(), auth, accept, type, sid}, list),
       404, "Not Found"},
      {"path sharing the prefix",
       http_request("POST /mcpx HTTP/1.1", {host(), auth, accept, type, sid}, list), 404,
       "Not Found"},
      {"other method", http_request("PUT /mcp HTTP/1.1", {host(), auth, sid}, list), 405,
       "Method not allowed."},
      {"unparsable JSON",
       http_request("POST /mcp HTTP/1.1", {host(), auth, accept, type, sid}, "{\"jsonrpc\":"), 400,
       R"("code":-32700,"message":"Parse error")"},
      {"duplicate keys",
       http_request("POST /mcp HTTP/1.1", {host(), auth, accept, type, sid}, R"({"id":1,"id":2})"),
       400, "-32700"},
      {"not JSON-RPC",
       http_request("POST /mcp HTTP/1.1", {host(), auth, accept, type, sid},
                    R"({"id":4,"method":"x"})"),
       400, R"({"error":{"code":-32600,"message":"Invalid Request"},"id":4)"},
      {"null id",
       http_request("POST /mcp HTTP/1.1", {host(), auth, accept, type, sid},
                    R"({"jsonrpc":"2.0","id":null,"method":"x"})"),
       400, "Invalid Request"},
      {"empty batch", http_request("POST /mcp HTTP/1.1", {host(), auth, accept, type, sid}, "[]"),
       400, "Invalid Request"},
      {"no session", http_request("POST /mcp HTTP/1.1", {host(), auth, accept, type}, list), 400,
       "Bad Request: Mcp-Session-Id header is required"},
      {"unknown session",
       http_request("POST /mcp HTTP/1.1", {host(), auth, accept, type, "Mcp-Session-Id: nope"},
                    list),
       404, "Session not found"},
      {"session of another token",
       http_request("POST /mcp HTTP/1.1",
                    {host(), "Authorization: Bearer other", accept, type, sid}, list),
       404, "Session not found"},
      {"unsupported revision",
       http_request("POST /mcp HTTP/1.1",
                    {host(), auth, accept, type, sid, "MCP-Protocol-Version: 1999-01-01"}, list),
       400, "Unsupported protocol version: 1999-01-01"},
      {"GET without event-stream",
       http_request("GET /mcp HTTP/1.1", {host(), auth, "Accept: application/json", sid}), 406,
       "Not Acceptable"},
      {"GET without session",
       http_request("GET /mcp HTTP/1.1", {host(), auth, "Accept: text/event-stream"}), 400,
       "Mcp-Session-Id header is required"},
      {"DELETE of an unknown session",
       http_request("DELETE /mcp HTTP/1.1", {host(), auth, "Mcp-Session-Id: nope"}), 404,
       "Session not found"},
      {"HTTP/1.0", http_request("POST /mcp HTTP/1.0", {host(), auth, accept, type, sid}, list), 505,
       "HTTP Version Not Supported"},
      {"body too large",
       http_request("POST /mcp HTTP/1.1",
                    {host(), auth, accept, type, sid, "Content-Length: 5000000"}),
       413, "Payload Too Large"},
      {"header too large",
       http_request("POST /mcp HTTP/1.1", {host(), auth, "X-Filler: " + std::string(70000, 'a')}),
       431, "Too Large"},
      {"garbage", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03 garbage\r\n\r\n", 400,
       "Bad Request"},
      {"bad chunk",
       http_request("POST /mcp HTTP/1.1",
                    {host(), auth, accept, type, sid, "Transfer-Encoding: chunked"}) +
           "zz\r\n",
       400, "Bad Request"},
  };
  for (const auto& c : cases) {
    RawHttp client(port_);
    client.send(c.request);
    auto a = client.answer();
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
    EXPECT_NE(a.body.find(c.body), std::string::npos) << c.what << ": " << a.body;
  }
  // The session is untouched by all of it.
  RawHttp client(port_);
  // A plain list request with the same id of the session opened at the top; an answer with id 5
  // shows that it still works.
  client.send(post(rpc("tools/list", Json::object(), 5), {sid}));
  auto a = client.answer();
  ASSERT_EQ(a.events().size(), 1u) << a.body;
  EXPECT_EQ(a.events()[0]["id"], 5);
}

TEST_F(TransportTest, InitializeNegotiatesTheRevisionAndOpensOneSession) {
  start();
  struct Case {
    std::string asked;
    std::string answered;
  };
  // A revision the server knows is answered with itself, and an unknown one with 2025-11-25,
  // leaving it to the client whether to go on.
  for (const auto& c : {Case{"2025-03-26", "2025-03-26"}, Case{"2024-11-05", "2024-11-05"},
                        Case{"1999-01-01", "2025-11-25"}}) {
    RawHttp client(port_);
    client.send(post(rpc("initialize", initialize_params(c.asked), 1)));
    auto a = client.answer();
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.headers["content-type"], "text/event-stream");
    EXPECT_EQ(a.headers["mcp-session-id"].size(), 36u);
    // The 1500 is the sse_retry set in start(), sent before the first event.
    EXPECT_TRUE(a.body.starts_with("retry: 1500\n\n")) << a.body;
    // events() returns a new list at each call, so it is kept in a variable: `result` below refers
    // into it.
    const auto events = a.events();
    ASSERT_EQ(events.size(), 1u) << a.body;
    const Json& result = events[0]["result"];
    EXPECT_EQ(result["protocolVersion"], c.answered) << c.asked;
    EXPECT_EQ(result["serverInfo"]["name"], "velk-test-server");
    EXPECT_EQ(result["instructions"], "Test instructions.");
    EXPECT_TRUE(json::is_sorted(events[0])) << events[0];
  }

  // A second initialize on a session goes to its handler; no new session.
  const std::string session = open_session();
  RawHttp client(port_);
  client.send(
      post(rpc("initialize", initialize_params("2025-06-18"), 2), {"Mcp-Session-Id: " + session}));
  auto a = client.answer();
  ASSERT_EQ(a.events().size(), 1u) << a.body;
  // The revision is negotiated again on the same session, and the header still carries the old
  // session id.
  EXPECT_EQ(a.events()[0]["result"]["protocolVersion"], "2025-06-18");
  EXPECT_EQ(a.headers["mcp-session-id"], session);

  // Paths below the service's are the service's; a batch is answered on one
  // stream, its notifications with 202 when it holds nothing else.
  const Json batch =
      Json::array({rpc("tools/call", {{"name", "echo"}, {"arguments", {{"k", 1}}}}, 10),
                   rpc("notifications/progress", {{"progressToken", 1}, {"progress", 1}}),
                   rpc("tools/call", {{"name", "echo"}, {"arguments", {{"k", 2}}}}, 11)});
  // post() writes the path /mcp itself, so the request to /mcp/below is put together by hand.
  auto headers = post_headers();
  headers.push_back("Mcp-Session-Id: " + session);
  client.send(http_request("POST /mcp/below HTTP/1.1", headers, json::dump(batch)));
  a = client.answer();
  ASSERT_EQ(a.events().size(), 2u) << a.body;
  // A set, because the two answers of a batch may come in either order.
  std::set<int> ids;
  for (const auto& e : a.events()) ids.insert(e["id"].get<int>());
  EXPECT_EQ(ids, (std::set<int>{10, 11}));
  client.send(
      post(rpc("notifications/initialized", Json::object()), {"Mcp-Session-Id: " + session}));
  a = client.answer();
  EXPECT_EQ(a.status, 202);
  EXPECT_EQ(a.body, "");

  std::lock_guard lock(probe_->mu);
  // Three sessions from the loop and one from open_session. The repeated initialize adds a call
  // but no handler, which makes 5 below.
  EXPECT_EQ(probe_->handlers_made, 4);
  EXPECT_EQ(probe_->initialize_calls, 5);
  // Read without a wait, so the test also expects the handler to have seen a notification by the
  // time its 202 arrives.
  EXPECT_EQ(probe_->notifications,
            (std::vector<std::string>{"notifications/progress", "notifications/initialized"}));
}

TEST_F(TransportTest, TheStandaloneStreamKeepsAliveUntilItsSessionEnds) {
  start(50ms);
  const std::string session = open_session();
  const std::string sid = "Mcp-Session-Id: " + session;
  const std::string get = http_request("GET /mcp HTTP/1.1", {host(), "Authorization: Bearer good",
                                                             "Accept: text/event-stream", sid});
  RawHttp stream(port_);
  stream.send(get);
  // Two keep-alives in a row show that they repeat and that nothing else came between them on the
  // idle stream.
  auto a = stream.answer_showing(": keepalive\n\n: keepalive\n\n");
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(a.body.starts_with("retry: 1500\n\n")) << a.body;

  RawHttp second(port_);
  second.send(get);
  // The first stream is still open, and a session takes only one such stream at a time.
  EXPECT_EQ(second.answer().status, 409);

  RawHttp remove(port_);
  remove.send(http_request("DELETE /mcp HTTP/1.1", {host(), "Authorization: Bearer good", sid}));
  EXPECT_EQ(remove.answer().status, 200);
  // Complete only once the closing chunk has arrived, so a connection that was merely cut would
  // not pass. The earlier look took nothing off, so this reads the same answer from its head.
  EXPECT_TRUE(stream.answer().complete);  // the stream ended

  // The connection that carried the DELETE stays usable; it is the session that is gone, hence the
  // 404.
  remove.send(post(rpc("tools/list", Json::object(), 1), {sid}));
  EXPECT_EQ(remove.answer().status, 404);
}

TEST_F(TransportTest, EndingASessionCancelsItsRequestsWhoseAnswersStillArrive) {
  start();
  const std::string session = open_session();
  const std::string sid = "Mcp-Session-Id: " + session;
  RawHttp call(port_);
  call.send(post(rpc("tools/call",
                     {{"name", "slow"}, {"arguments", {{"label", "deleted"}, {"ms", 20000}}}}, 5),
                 {sid}));
  ASSERT_TRUE(probe_->wait([&] { return probe_->started.count("deleted") == 1; }));
  // A second connection, because the first is still waiting for the answer to its call.
  RawHttp remove(port_);
  remove.send(http_request("DELETE /mcp HTTP/1.1", {host(), "Authorization: Bearer good", sid}));
  EXPECT_EQ(remove.answer().status, 200);
  // Were the token not fired, the call would go on sleeping for its 20 seconds, so "cancelled"
  // below can only come from the DELETE.
  auto a = call.answer();
  ASSERT_TRUE(a.complete);
  ASSERT_EQ(a.events().size(), 1u) << a.body;
  EXPECT_EQ(a.events()[0]["id"], 5);
  EXPECT_EQ(a.events()[0]["result"]["content"][0]["text"], "cancelled");
}

TEST_F(TransportTest, ACancelledNotificationFiresTheRequestsToken) {
  start(50ms);
  const std::string session = open_session();
  const std::string sid = "Mcp-Session-Id: " + session;
  RawHttp call(port_);
  // Sent as _meta of the params. The handler puts the token into its progress message, which is
  // how "p1" comes back below.
  const Json meta = {{"progressToken", "p1"}};
  call.send(post(rpc("tools/call",
                     {{"name", "slow"},
                      {"_meta", meta},
                      {"arguments", {{"label", "watched"}, {"notify", 1}, {"ms", 20000}}}},
                     6),
                 {sid}));
  ASSERT_TRUE(probe_->wait([&] { return probe_->started.count("watched") == 1; }));
  // Progress and keep-alives on the request's own stream while it runs.
  auto partial = call.answer_showing(": keepalive\n\n");
  // The progress was sent before the first keep-alive, and the call still sleeps, so there is one
  // event and no answer yet.
  ASSERT_EQ(partial.events().size(), 1u) << partial.body;
  EXPECT_EQ(partial.events()[0], Json::parse(R"({"jsonrpc":"2.0","method":"notifications/progress",
                                                 "params":{"progress":1,"progressToken":"p1"}})"));

  RawHttp cancel(port_);
  // requestId names the call by its JSON-RPC id, 6, and the message goes over another connection:
  // the link is the session, not the socket.
  cancel.send(post(rpc("notifications/cancelled", {{"requestId", 6}, {"reason", "test"}}), {sid}));
  EXPECT_EQ(cancel.answer().status, 202);
  auto a = call.answer();
  ASSERT_TRUE(a.complete);
  auto events = a.events();
  // answer_showing left the stream in the buffer, so the progress event is counted again, followed
  // by the answer.
  ASSERT_EQ(events.size(), 2u) << a.body;
  EXPECT_EQ(events[1]["id"], 6);
  EXPECT_EQ(events[1]["result"]["content"][0]["text"], "cancelled");
  std::lock_guard lock(probe_->mu);
  EXPECT_EQ(probe_->cancelled.count("watched"), 1u);
  EXPECT_EQ(probe_->notifications, std::vector<std::string>{"notifications/cancelled"});
}

TEST_F(TransportTest, BadClientsLeaveTheServerServing) {
  start();
  const std::string session = open_session();
  const std::string sid = "Mcp-Session-Id: " + session;
  {
    // Declares 100 bytes of body, sends the first few and is closed at the end of the block, while
    // the server still waits for the rest.
    RawHttp half(port_);
    half.send("POST /mcp HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\n{\"jso");
  }
  { RawHttp silent(port_); }
  {
    // Gone in the middle of its stream: later notifications report it.
    RawHttp vanishing(port_);
    vanishing.send(
        post(rpc("tools/call",
                 {{"name", "slow"},
                  {"arguments", {{"label", "vanished"}, {"notify", 100}, {"every", 20}}}},
                 7),
             {sid}));
    // Two recorded notifications show that the stream was running. Leaving the block then closes
    // the socket with up to 98 of them still to be sent.
    ASSERT_TRUE(probe_->wait([&] { return probe_->notified["vanished"].size() >= 2; }));
  }
  EXPECT_TRUE(probe_->wait([&] {
    auto& sent = probe_->notified["vanished"];
    // slow() stops at the first refusal, so a false can only be the last entry. If the server did
    // not notice that the client had gone, all 100 would be true and the wait would fail.
    return !sent.empty() && !sent.back();
  }));

  // One persistent connection, several requests in turn.
  RawHttp client(port_);
  // Each answer is read and taken off before the next request is sent, and its id has to match, so
  // nothing left over from one can pass for another.
  for (int id = 20; id < 23; ++id) {
    client.send(
        post(rpc("tools/call", {{"name", "echo"}, {"arguments", {{"id", id}}}}, id), {sid}));
    auto a = client.answer();
    ASSERT_EQ(a.events().size(), 1u) << a.body;
    EXPECT_EQ(a.events()[0]["id"], id);
  }
}

// A connection that never sends its head is closed long before the idle
// time of a persistent one.
TEST_F(TransportTest, AConnectionWithoutARequestHeadIsClosed) {
  start();
  RawHttp silent(port_), half(port_);
  ASSERT_TRUE(silent.connected());
  // Has some headers but not the empty line that ends them, so bytes alone do not count as a
  // request head.
  half.send("POST /mcp HTTP/1.1\r\nHost: localhost\r\n");
  // Must happen within the 20 seconds that read_until allows.
  EXPECT_TRUE(silent.closed_by_server());
  EXPECT_TRUE(half.closed_by_server());
}

// 1,100 silent connections from another process, under a descriptor limit
// that could not hold them all: the server keeps only a few of them, this
// process can still open files, and a client with a token is served.
TEST_F(TransportTest, AFloodOfSilentConnectionsDisplacesOnlyItself) {
  start();
  const std::string session = open_session();
  std::size_t open_now = 0;
  // Counts the descriptors this process has open now, so that the limit below leaves a known
  // amount of room whatever the test runner already holds.
  for (auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++open_now;
  }
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit lowered = before;
  // Room for about 400 more, well below the 1,100 connections to come. The server runs in this
  // process, so keeping them all would exhaust the limit.
  lowered.rlim_cur = open_now + 400;
  // A soft limit above the hard one would be refused. Only the soft limit is lowered, which is why
  // it can be raised again later.
  ASSERT_LT(lowered.rlim_cur, before.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  // Puts the old limit back on every way out, including an ASSERT that returns early, so later
  // tests in this process are not affected.
  struct Restore {
    rlimit limit;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{before};

  // The child inherits the lowered limit, so the script first raises its own to the hard one. It
  // prints "ready" once all connections stand, flushed because a pipe is buffered, and then blocks
  // on its input to keep them open.
  proc::Command flood{.program = "python3",
                      .args = {"-c", R"(
import resource, socket, sys
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
held = [socket.create_connection(("127.0.0.1", int(sys.argv[1]))) for _ in range(1100)]
print("ready", flush=True)
sys.stdin.read()
)",
                               std::to_string(port_)}};
  auto flooder = proc::Child::spawn(std::move(flood));
  ASSERT_TRUE(flooder) << flooder.error().message;
  // A connection counts as made for the child once the system has completed it, which may be
  // before the server accepts it.
  auto ready = rt::block_on(flooder->read_line_stdout());
  ASSERT_EQ(ready, std::optional<std::string>("ready")) << flooder->collected_stderr();

  // Accepted after every one of the flood, so answered only once the
  // server has taken them all in.
  RawHttp client(port_);
  client.send(post(rpc("tools/call", {{"name", "echo"}, {"arguments", {{"after", "flood"}}}}, 5),
                   {"Mcp-Session-Id: " + session}));
  auto a = client.answer();
  EXPECT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(a.events().size(), 1u) << a.body;
  EXPECT_EQ(a.events()[0]["id"], 5);
  // Opening an ordinary file needs a free descriptor, so this fails if the silent connections have
  // used them up.
  std::FILE* file = std::fopen("/proc/self/status", "r");
  EXPECT_NE(file, nullptr) << "out of descriptors";
  if (file) std::fclose(file);
}

TEST_F(TransportTest, ShutdownEndsServeItsStreamsAndItsSessions) {
  start();
  const std::string session = open_session();
  const std::string sid = "Mcp-Session-Id: " + session;
  RawHttp standalone(port_);
  standalone.send(http_request("GET /mcp HTTP/1.1", {host(), "Authorization: Bearer good",
                                                     "Accept: text/event-stream", sid}));
  // Waits for the first bytes so that the stream is really open when the shutdown comes.
  EXPECT_EQ(standalone.answer_showing("retry:").status, 200);
  RawHttp call(port_);
  call.send(post(rpc("tools/call",
                     {{"name", "slow"}, {"arguments", {{"label", "shutdown"}, {"ms", 20000}}}}, 8),
                 {sid}));
  ASSERT_TRUE(probe_->wait([&] { return probe_->started.count("shutdown") == 1; }));
  RawHttp idle(port_);

  // Stops the server inside the test, so that what follows looks at connections after serve has
  // returned.
  EXPECT_TRUE(stop());
  // Read after the server has ended, so the cancelled call's answer must have been written before
  // its connection was closed.
  auto a = call.answer();
  ASSERT_EQ(a.events().size(), 1u) << a.body;
  EXPECT_EQ(a.events()[0]["result"]["content"][0]["text"], "cancelled");
  // The closing chunk was sent, so the stream ended in an orderly way and was not just cut off.
  EXPECT_TRUE(standalone.answer().complete);
  // This connection had sent nothing, so there was no request to finish, only a socket to close.
  EXPECT_TRUE(idle.closed_by_server());
  RawHttp late(port_);
  // The listening socket is gone with serve, so the connect itself fails.
  EXPECT_FALSE(late.connected());
}

}  // namespace
}  // namespace velk::assistant::local_mcp
