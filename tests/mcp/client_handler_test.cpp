// What the client answers to requests and notifications a server sends on
// its own, over a scripted transport that records what goes out.
#include "mcp/client_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/log.h"
#include "core/process.h"
#include "core/runtime.h"
#include "mcp/connection.h"
#include "mcp/process_env.h"
#include "support/eventually.h"

namespace velk::testing {
namespace {

using namespace std::chrono_literals;

// Plays the server: `inject` hands the client a message, `sent` is what the
// client wrote.
class Scripted : public mcp::Transport {
 public:
  // Shared between the transport and the test, because the transport itself is moved into the
  // connection and can't be reached afterwards. `mu` guards `sent`; `deliver` stays empty until
  // `start` runs.
  struct State {
    std::mutex mu;
    std::vector<Json> sent;
    std::function<void(Json)> deliver;
  };
  explicit Scripted(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void start(std::function<void(Json)> deliver, std::function<void(std::string)>) override {
    state_->deliver = std::move(deliver);
  }
  // Records the message and reports success, so a client write never fails in these tests. The
  // body has no `co_await`, so the lock is never held across a suspension.
  boost::asio::awaitable<std::expected<void, std::string>> send(Json message,
                                                                rt::CancellationToken) override {
    std::lock_guard lock(state_->mu);
    state_->sent.push_back(std::move(message));
    co_return std::expected<void, std::string>{};
  }
  void close() override {}

 private:
  std::shared_ptr<State> state_;
};

// Member order matters: `connection`'s initializer hands `state` to the transport, so `state` has
// to be declared first.
struct Session {
  std::shared_ptr<Scripted::State> state = std::make_shared<Scripted::State>();
  std::shared_ptr<mcp::ConnectedMcpServer> connection =
      mcp::ConnectedMcpServer::start(std::make_unique<Scripted>(state));

  // Depends on `start` having stored the callback: calling an empty `std::function` throws
  // `std::bad_function_call`.
  void inject(Json message) { state->deliver(std::move(message)); }
  // The client's answer to the server's request `id`.
  std::optional<Json> answer_to(int id) {
    std::optional<Json> found;
    eventually([&] {
      std::lock_guard lock(state->mu);
      // An answer carries the request's id but no "method"; the second test keeps out a request of
      // the client's own that happens to use the same number.
      for (const auto& m : state->sent)
        if (m.contains("id") && m["id"] == id && !m.contains("method")) found = m;
      return found.has_value();
    });
    // Still empty if no answer turned up while polling, so callers assert on it before
    // dereferencing.
    return found;
  }
};

TEST(McpClientHandler, AnswersServerRequestsWithoutAskingAnyone) {
  Session s;
  struct Case {
    const char* method;
    Json expected;  // the "result", or the "error"
    bool error;
  };
  const std::vector<Case> cases = {
      {"ping", Json::object(), false},
      {"roots/list", Json{{"roots", Json::array()}}, false},
      {"elicitation/create", Json{{"action", "decline"}}, false},
      {"sampling/createMessage", Json{{"code", -32601}, {"message", "sampling/createMessage"}},
       true},
      {"velk/made-up", Json{{"code", -32601}, {"message", "velk/made-up"}}, true},
  };
  // Incremented before use, so the five cases run as 101 to 105. With an id of its own, no case
  // can pick up the answer to an earlier one.
  int id = 100;
  for (const auto& c : cases) {
    s.inject(
        Json{{"jsonrpc", "2.0"}, {"id", ++id}, {"method", c.method}, {"params", Json::object()}});
    auto answer = s.answer_to(id);
    ASSERT_TRUE(answer) << c.method;
    EXPECT_EQ((*answer)[c.error ? "error" : "result"], c.expected) << c.method;
    // A JSON-RPC response holds either a result or an error, so the other member must be absent.
    EXPECT_FALSE(answer->contains(c.error ? "result" : "error")) << c.method;
  }
  // Refusing unknown methods must not end the connection.
  EXPECT_FALSE(s.connection->dead());
}

TEST(McpClientHandler, ProgressReachesOnlyTheCallWaitingUnderItsToken) {
  Session s;
  log::Capture logs;
  std::atomic<int> by_number{0}, by_string{0};
  {
    // The block releases the mutex before the first notification is injected, so it isn't held
    // while the client looks for a sink.
    std::unique_lock lock(s.connection->progress()->mu);
    auto& sinks = s.connection->progress()->sinks;
    sinks[mcp::ProgressToken(std::int64_t{7})] =
        [&](const Json& p) -> std::expected<void, std::string> {
      EXPECT_EQ(p.value("progress", 0), 1);
      ++by_number;
      return {};
    };
    sinks[mcp::ProgressToken(std::string("8"))] =
        [&](const Json&) -> std::expected<void, std::string> {
      ++by_string;
      return {};
    };
    // This sink fails on purpose: its error text has to come back in the log line awaited below.
    sinks[mcp::ProgressToken(std::string("gone"))] =
        [](const Json&) -> std::expected<void, std::string> {
      return std::unexpected(std::string("receiver dropped"));
    };
  }
  auto progress = [&](Json token) {
    s.inject(Json{{"jsonrpc", "2.0"},
                  {"method", "notifications/progress"},
                  {"params", {{"progressToken", token}, {"progress", 1}, {"total", 2}}}});
  };
  progress(7);
  progress("7");       // a string never matches a number token
  progress(8);         // nor a number a string one
  progress("nobody");  // dropped, silently
  progress("gone");
  s.inject(Json{{"jsonrpc", "2.0"}, {"method", "notifications/tools/list_changed"}});
  ASSERT_TRUE(eventually([&] {
    return !logs.find("Failed to send progress notification: receiver dropped").empty();
  }));
  ASSERT_TRUE(eventually([&] { return by_number == 1; }));
  // That something doesn't happen can't be polled for, so the pause gives a wrongly matched
  // notification time to reach a sink before the counts are checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(by_number, 1);
  EXPECT_EQ(by_string, 0);
  EXPECT_EQ(logs.find("Failed to send progress notification: receiver dropped").size(), 1u);
  std::lock_guard lock(s.state->mu);
  EXPECT_TRUE(s.state->sent.empty());  // notifications are never answered
}

// The client proposes 2025-11-25 both times. A server answering 2025-06-18 is accepted and its
// version becomes the connection's; one answering 2099-01-01 makes `initialize` return an error.
TEST(McpClientHandler, TheHandshakeOffersNoCapabilitiesAndRefusesUnknownVersions) {
  for (const char* version : {"2025-06-18", "2099-01-01"}) {
    Session s;
    auto [tx, rx] = rt::oneshot<std::expected<void, std::string>>();
    // Connection and sender are parameters rather than captures: parameters live in the coroutine
    // frame, while captures would die with the lambda at the end of the loop pass.
    auto run =
        [](std::shared_ptr<mcp::ConnectedMcpServer> c,
           rt::OneshotSender<std::expected<void, std::string>> tx) -> boost::asio::awaitable<void> {
      tx.send(co_await c->initialize(rt::CancellationToken()));
    };
    // `initialize` needs a reply to finish, so it is spawned and leaves this thread free to play
    // the server.
    rt::spawn(run(s.connection, std::move(tx)));
    Json request;
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(s.state->mu);
      if (s.state->sent.empty()) return false;
      request = s.state->sent.front();
      return true;
    }));
    EXPECT_EQ(request["method"], "initialize");
    EXPECT_EQ(request["params"]["protocolVersion"], "2025-11-25");
    EXPECT_EQ(request["params"]["capabilities"], Json::object());
    // Echoes whatever id the client chose, which is why the request had to be captured first.
    s.inject(Json{{"jsonrpc", "2.0"},
                  {"id", request["id"]},
                  {"result", {{"protocolVersion", version}, {"capabilities", Json::object()}}}});
    auto done = rx.wait_for(20s);
    // Two layers come off before the handshake's own outcome: `**done` is the `expected` that
    // `initialize` returned.
    ASSERT_TRUE(done && *done);
    // Converted to `std::string` to compare the text; two `const char*` would compare addresses.
    if (std::string(version) == "2025-06-18") {
      EXPECT_TRUE(**done);
      EXPECT_EQ(s.connection->protocol_version(), version);
    } else {
      ASSERT_FALSE(**done);
      EXPECT_EQ((**done).error(), "unsupported protocol version \"2099-01-01\"");
    }
  }
}

// The shell writes "a\r\n", "\n", "b\n", a line starting with byte 0xFF, and "c". The first three
// are logged as "a", "" and "b", with the carriage return stripped; 0xFF can't occur in UTF-8, so
// reading stops there and "c" is never logged.
TEST(McpStderrLogger, LogsLinesUntilTheFirstInvalidOne) {
  log::Capture logs;
  // A blank line is logged too; the invalid line ends the logging.
  proc::Command to_stderr{.program = "sh", .args = {"-c", "printf 'a\\r\\n\\nb\\n\\377x\\nc' >&2"}};
  auto writer = proc::Child::spawn(std::move(to_stderr), {.stderr_mode = proc::StderrMode::Lines});
  ASSERT_TRUE(writer);
  mcp::spawn_stderr_logger("srv-1", std::make_shared<proc::Child>(std::move(*writer)));
  ASSERT_TRUE(
      eventually([&] { return !logs.find("Failed reading MCP stdio server stderr").empty(); }));
  // The failure is already logged by now; the pause lets a stray "c" show up if reading went on
  // after it.
  std::this_thread::sleep_for(50ms);
  std::vector<std::string> lines;
  for (const auto& r : logs.find("MCP stdio server stderr")) {
    EXPECT_EQ(r.field("server_id"), "srv-1");
    lines.push_back(r.field("line"));
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "", "b"}));
  // Exactly one failure entry: the invalid line is reported once, not retried.
  EXPECT_EQ(logs.find("Failed reading MCP stdio server stderr").size(), 1u);
}

}  // namespace
}  // namespace velk::testing
