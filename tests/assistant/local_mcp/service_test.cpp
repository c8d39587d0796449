// The own MCP server's request handler and bound tool calls inside the
// process, below the HTTP transport: the bearer lookup, the fixed answers,
// the tool list and calls of a bound run, the three ways a call is ended
// early, and the progress keep-alive.
#include "assistant/local_mcp/service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "app/app_state.h"
#include "assistant/local_mcp/bound_tool.h"
#include "assistant/local_mcp/runtime.h"
#include "assistant/store/repository.h"
#include "assistant/tools/ask_user.h"
#include "assistant/tools/registry.h"
#include "core/json.h"
#include "core/runtime.h"
#include "db/pool.h"
#include "support/eventually.h"
#include "support/recording_emitter.h"
#include "support/recording_services.h"
#include "support/temp_home.h"

namespace velk::assistant::local_mcp {
namespace {

using testing::eventually;
using namespace std::chrono_literals;

// Drives the server's request handler directly, with an HttpHead built in memory in place of a
// network request. A test binds a run on the runtime, puts the guard's token into a request
// context and sends it either with a blocking call or with one that returns a future, so that it
// can answer, cancel or drop the guard while the tool waits. The peer in that context takes the
// client's place and records notifications as text. Sessions come from a real database, and the
// file tools read a temporary directory registered as workspace "w1".
class RecordingPeer : public Peer {
 public:
  boost::asio::awaitable<bool> notify(std::string method, Json params) override {
    // Holding a lock_guard in a coroutine works here because nothing is awaited under it. A
    // co_await at this point could resume on another thread and unlock there.
    std::lock_guard lock(mu_);
    sent_.push_back(method + " " + json::dump(params));
    co_return true;
  }
  // Returns a copy made under the lock, so a test can index into it while further notifications
  // arrive.
  std::vector<std::string> sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> sent_;
};

class OwnServer : public ::testing::Test {
 protected:
  OwnServer() {
    std::filesystem::create_directories(root_.path());
    std::ofstream(root_.path() / "marker.txt") << "x";
    services_->roots["w1"] = root_.path();
    app_.services_double = services_;
    app_.events = emitter_;
    auto pool = rt::block_on(open_workspace_db(db_dir_.path()));
    EXPECT_TRUE(pool) << pool.error();
    pool_ = *pool;
    // The runtime is built directly instead of through ensure_started, and no test in this fixture
    // connects to the URL it is given.
    runtime_ = std::make_shared<LocalMcpRuntime>(
        app_, "http://127.0.0.1:1/mcp", rt::CancellationToken{}, std::make_shared<Bindings>());
    service_ = std::make_shared<VelkMcpService>(runtime_);
  }
  // Undoes the 40ms period of the progress test, which would otherwise stay in force for later
  // tests in the process.
  ~OwnServer() override { set_progress_keepalive_period_for_tests(20s); }

  // A session of the workspace's manager agent with the workspace "w1" as
  // its own: offered the file tools and ask_user.
  std::string make_session(std::optional<std::string> agent_workspace = "w1") {
    SessionContext context;
    context.workspace_id = "w1";
    context.automation_id = "m";
    // Has to be a key of services_->roots for the file tools to find a directory; the constructor
    // registers "w1".
    context.agent_workspace_id = std::move(agent_workspace);
    WorkspaceAgentSummary manager;
    manager.agent_definition_id = "m";
    manager.is_default = true;
    context.workspace_agents = {manager};
    auto created = rt::block_on(store::create_session(pool_, SessionKind{}, std::nullopt, context));
    EXPECT_TRUE(created) << created.error();
    return created->id;
  }

  ToolBinding binding(std::string session_id, std::string run_id = "run1",
                      rt::CancellationToken cancel = {}) {
    return ToolBinding{std::move(session_id), std::move(run_id), pool_, std::move(cancel),
                       tools::RunLists::create()};
  }

  RequestContext request(std::optional<std::string> authorization, Json meta = nullptr,
                         rt::CancellationToken cancel = {}) {
    auto head = std::make_shared<HttpHead>();
    head->method = "POST";
    head->target = "/mcp";
    // Without a value the header is left out altogether, which is a different case from a header
    // that holds no token.
    if (authorization) head->headers.emplace_back("authorization", *authorization);
    return RequestContext{head, std::move(meta), std::move(cancel), peer_};
  }

  // Blocks the test thread until the answer is there, so it does not suit a call that waits for
  // something the test itself must do; start() is for those.
  std::expected<Json, RpcError> ask(std::string method, Json params, RequestContext context) {
    return rt::block_on(
        service_->request(std::move(method), std::move(params), std::move(context)));
  }

  // Starts a call and hands back its answer when it comes.
  std::future<std::expected<Json, RpcError>> start(Json params, RequestContext context) {
    auto promise = std::make_shared<std::promise<std::expected<Json, RpcError>>>();
    auto future = promise->get_future();
    // The lambda captures nothing and takes all it needs as parameters. Parameters are kept in the
    // coroutine's frame, while captures would live in the lambda object, which is gone once
    // start() returns and the call is still running.
    auto task = [](std::shared_ptr<VelkMcpService> service, Json params, RequestContext context,
                   std::shared_ptr<std::promise<std::expected<Json, RpcError>>> p)
        -> boost::asio::awaitable<void> {
      p->set_value(co_await service->request("tools/call", std::move(params), std::move(context)));
    };
    rt::spawn(task(service_, std::move(params), std::move(context), promise));
    return future;
  }

  // ask_user stays open until it is answered or ended from outside, which gives the tests a call
  // they can hold for as long as they need.
  static Json ask_user_call() {
    return Json{{"name", "ask_user"}, {"arguments", {{"question", "wait"}}}};
  }

  testing::TempDir db_dir_;
  testing::TempDir root_;
  std::shared_ptr<testing::RecordingServices> services_ =
      std::make_shared<testing::RecordingServices>();
  std::shared_ptr<testing::RecordingEmitter> emitter_ =
      std::make_shared<testing::RecordingEmitter>();
  std::shared_ptr<RecordingPeer> peer_ = std::make_shared<RecordingPeer>();
  AppHandle app_;
  std::shared_ptr<db::Pool> pool_;
  std::shared_ptr<LocalMcpRuntime> runtime_;
  std::shared_ptr<VelkMcpService> service_;
};

TEST_F(OwnServer, TheBearerHeaderIsReadStrictly) {
  auto guard = runtime_->bind_run(binding(make_session()));
  const std::string token = guard.token();
  // 36 characters is the length of a UUID in its text form.
  ASSERT_EQ(token.size(), 36u);
  // The run is bound though no session "other" was created: binding does not look the session up.
  // The temporary guard ends that binding again at the end of the statement.
  EXPECT_NE(runtime_->bind_run(binding("other")).token(), token);

  struct Case {
    std::optional<std::string> header;
    std::string_view answer;  // empty: found
  };
  // The scheme is matched with its case, so "bearer" counts as no token at all. So does a value
  // that is blank after the scheme, or one that holds a control character or a byte outside ASCII.
  // Spaces and tabs around the token are dropped. Only a well-formed value that belongs to no
  // binding gets the invalid answer.
  const Case cases[] = {
      {std::nullopt, kMissingBearer},
      {"bearer " + token, kMissingBearer},
      {"Bearer", kMissingBearer},
      {"Bearer  \t ", kMissingBearer},
      {"Bearer " + token + "\x7f", kMissingBearer},
      {"Bearer " + token + "\xc3\xa9", kMissingBearer},
      {"Bearer \t " + token + "  ", ""},
      {"Bearer 00000000-0000-4000-8000-000000000000", kInvalidBearer},
  };
  for (const auto& c : cases) {
    auto found = runtime_->binding_from_request(request(c.header));
    if (c.answer.empty()) {
      ASSERT_TRUE(found) << found.error().message;
      EXPECT_EQ(found->binding.run_id, "run1");
    } else {
      ASSERT_FALSE(found) << c.header.value_or("(none)");
      EXPECT_EQ(found.error().code, -32600);
      EXPECT_EQ(found.error().message, c.answer);
    }
  }
  // A missing head gives an error and is not dereferenced.
  EXPECT_FALSE(runtime_->binding_from_head(nullptr));

  // Dropping the guard ends the binding: its own token first, then the map.
  auto found = runtime_->binding_from_request(request("Bearer " + token));
  ASSERT_TRUE(found);
  // Assigning a new guard drops the old one. found was looked up before that and still holds the
  // old binding's cancel token, which is how a call already under way learns that its run is over.
  guard = runtime_->bind_run(binding("again"));
  EXPECT_TRUE(found->cancel.is_cancelled());
  EXPECT_EQ(runtime_->binding_from_request(request("Bearer " + token)).error().message,
            kInvalidBearer);
}

TEST_F(OwnServer, FixedAnswersAndTheServerDescription) {
  // No Authorization header at all: the fixed answers do not depend on a bound run, while the tool
  // methods at the end of this test are refused without one.
  auto none = request(std::nullopt);
  auto init = ask("initialize", Json{{"clientInfo", {{"name", "first"}}}}, none);
  ASSERT_TRUE(init);
  // The whole text is compared, so an extra field or a changed key order fails as well.
  EXPECT_EQ(
      json::dump(*init),
      R"({"capabilities":{"tools":{}},"instructions":"Use only these VELK MCP tools. Do not use CLI-native filesystem or shell tools.","protocolVersion":"2025-11-25"})");
  EXPECT_EQ(kInstructions.size(), 79u);
  ASSERT_TRUE(ask("initialize", Json{{"clientInfo", {{"name", "second"}}}}, none));
  // The client's details are kept from the first initialize; a second one is answered but does not
  // replace them.
  EXPECT_EQ((*service_->peer_info())["clientInfo"]["name"], "first");

  struct Case {
    std::string method;
    std::string answer;  // the result, or the error as "code message"
  };
  // An unsupported method gets the JSON-RPC code for an unknown method with its name as the
  // message, unchanged down to the trailing space of "Made/Up ".
  const Case cases[] = {
      {"ping", "{}"},
      {"completion/complete", R"({"completion":{"values":[]}})"},
      {"prompts/list", R"({"prompts":[]})"},
      {"resources/list", R"({"resources":[]})"},
      {"resources/templates/list", R"({"resourceTemplates":[]})"},
      {"logging/setLevel", "-32601 logging/setLevel"},
      {"prompts/get", "-32601 prompts/get"},
      {"resources/read", "-32601 resources/read"},
      {"resources/subscribe", "-32601 resources/subscribe"},
      {"tasks/get", "-32601 tasks/get"},
      {"tasks/cancel", "-32601 tasks/cancel"},
      {"Made/Up ", "-32601 Made/Up "},
  };
  for (const auto& c : cases) {
    auto r = ask(c.method, Json::object(), none);
    // Result and error are brought into one string form, for example "{}" for ping and "-32601
    // tasks/get" for a refused method, so one table covers both.
    EXPECT_EQ(r ? json::dump(*r) : std::to_string(r.error().code) + " " + r.error().message,
              c.answer)
        << c.method;
  }
  auto task = ask("tools/call", Json{{"name", "fs_list"}, {"task", Json::object()}}, none);
  // This request has no bearer either, yet the answer is about the task: the task field is refused
  // before the token is looked up. The same call without it gets the missing bearer message below.
  EXPECT_EQ(task.error().code, -32603);
  EXPECT_EQ(task.error().message, "Task processing not implemented");
  EXPECT_EQ(ask("tools/list", Json::object(), none).error().message, kMissingBearer);
  EXPECT_EQ(ask("tools/call", Json{{"name", "fs_list"}}, none).error().message, kMissingBearer);
}

TEST_F(OwnServer, ToolsListIsTheSessionsOfferAsMcpRecords) {
  const std::string session = make_session();
  auto guard = runtime_->bind_run(binding(session));
  auto listed = ask("tools/list", Json{{"cursor", "next"}}, request("Bearer " + guard.token()));
  ASSERT_TRUE(listed) << listed.error().message;
  // The cursor in the request changes nothing: the full offer comes in one page, and no further
  // page is announced.
  EXPECT_FALSE(listed->contains("nextCursor"));

  SessionContext context = rt::block_on(store::get_session(pool_, session)).value()->context;
  const auto offered = tools::available_tools(context, {});
  ASSERT_EQ((*listed)["tools"].size(), offered.size());
  // The order counts too, since the entries are compared index by index with the session's offer.
  for (std::size_t i = 0; i < offered.size(); ++i)
    EXPECT_EQ((*listed)["tools"][i], tool_definition_to_mcp(offered[i]));
  const Json& first = (*listed)["tools"][0];
  EXPECT_EQ(first["title"], first["name"]);
  EXPECT_EQ(first["annotations"], (Json{{"openWorldHint", true}}));

  // Schemas that are not objects, and empty descriptions.
  EXPECT_EQ(
      json::dump(tool_definition_to_mcp({"t", "", Json(true)})),
      R"({"annotations":{"openWorldHint":true},"description":"","inputSchema":{},"name":"t","title":"t"})");
  // Null gives an empty object just as true does above. MCP requires inputSchema to be an object,
  // so a definition without a usable one must not pass it through.
  EXPECT_EQ(tool_definition_to_mcp({"t", "d", nullptr})["inputSchema"], Json::object());

  // A deleted session: the list is refused, a call answers the text.
  auto job = [session](SQLite::Database& db) {
    SQLite::Statement s(db, "DELETE FROM assistant_sessions WHERE id = ?");
    s.bind(1, session);
    return s.exec();
  };
  // The count of 1 proves that the row was there and is gone; with 0 the checks below would test
  // nothing.
  ASSERT_EQ(rt::block_on(pool_->run(std::move(job))).value(), 1);
  auto gone = ask("tools/list", Json::object(), request("Bearer " + guard.token()));
  // The token still resolves, as the guard outlives the session row, so this refusal comes from
  // the session lookup and not from the bearer check.
  EXPECT_EQ(gone.error().code, -32600);
  EXPECT_EQ(gone.error().message, "assistant session not found");
  auto call = ask("tools/call", Json{{"name", "fs_list"}}, request("Bearer " + guard.token()));
  ASSERT_TRUE(call);
  EXPECT_EQ((*call)["structuredContent"]["error"], "Assistant session not found: " + session);
}

TEST_F(OwnServer, CallsRunInTheBoundRunAndAnswerToolResults) {
  auto guard = runtime_->bind_run(binding(make_session()));
  const std::string bearer = "Bearer " + guard.token();

  // Without arguments the tool runs with an empty object: fs_list of ".".
  auto listed = ask("tools/call", Json{{"name", "mcp__velk__fs.list"}}, request(bearer));
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ((*listed)["isError"], false);
  // marker.txt lies in the root of "w1", so finding it shows two things: the name
  // mcp__velk__fs.list, with its prefix and dot, was taken as fs_list, and the call used the bound
  // session's workspace.
  EXPECT_NE(json::dump((*listed)["structuredContent"]).find("marker.txt"), std::string::npos);
  ASSERT_EQ((*listed)["content"].size(), 1u);
  EXPECT_EQ((*listed)["content"][0]["type"], "text");
  EXPECT_EQ((*listed)["content"][0]["text"], json::dump((*listed)["structuredContent"]));

  // A failing tool answers its text as a tool result.
  auto failed =
      ask("tools/call", Json{{"name", "fs_read"}, {"arguments", {{"path", "missing.txt"}}}},
          request(bearer));
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["isError"], true);
  ASSERT_TRUE((*failed)["structuredContent"]["error"].is_string());
  // The expected text is rebuilt from the error alone, so a further field in the text content
  // would fail here.
  EXPECT_EQ((*failed)["content"][0]["text"],
            json::dump(Json{{"error", (*failed)["structuredContent"]["error"]}}));
}

TEST_F(OwnServer, AToolTheSessionIsNotOfferedRunsNothing) {
  // A session of a member agent without a workspace of its own: no
  // ask_user, no file tools.
  SessionContext context;
  context.workspace_id = "w1";
  auto created = rt::block_on(store::create_session(pool_, SessionKind{}, std::nullopt, context));
  ASSERT_TRUE(created);
  auto guard = runtime_->bind_run(binding(created->id));
  // One arguments object carries the fields of both tools, so the refusal cannot stem from a
  // missing argument.
  for (std::string name : {"ask_user", "fs_write"}) {
    auto r = ask(
        "tools/call",
        Json{{"name", name}, {"arguments", {{"question", "q"}, {"path", "x"}, {"content", "y"}}}},
        request("Bearer " + guard.token()));
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["structuredContent"]["error"],
              "Tool `" + name + "` is not available to this session.");
  }
  // No event and no pending question: ask_user was stopped before it could reach the user, not
  // ended afterwards.
  EXPECT_TRUE(emitter_->events().empty());
  EXPECT_FALSE(tools::ask_user::session_has_pending_ask(app_, created->id));
}

TEST_F(OwnServer, ACallEndsWithItsRunItsBindingOrItsRequest) {
  const std::string session = make_session();
  // A call that is ended early still answers with a tool result and not with an RpcError, so the
  // value is expected to be present. get() empties the future and can be used once per call.
  auto error_of = [](std::future<std::expected<Json, RpcError>>& f) {
    auto r = f.get();
    EXPECT_TRUE(r);
    EXPECT_EQ((*r)["isError"], true);
    return (*r)["structuredContent"]["error"].get<std::string>();
  };
  // Tests wait for this before they end a call. Without it the cancel could come before the tool
  // had started, and the wait itself would not be tested.
  auto waiting = [&] { return tools::ask_user::session_has_pending_ask(app_, session); };

  {  // the run is cancelled while the tool waits for the user
    rt::CancellationToken run;
    // The binding gets a copy of the token; cancelling run reaches it because copies share their
    // state.
    auto guard = runtime_->bind_run(binding(session, "run1", run));
    auto call = start(ask_user_call(), request("Bearer " + guard.token()));
    ASSERT_TRUE(eventually(waiting));
    run.cancel();
    EXPECT_EQ(error_of(call), "run cancelled");
    // Cancelled before it starts: answered without loading anything.
    auto late = start(ask_user_call(), request("Bearer " + guard.token()));
    // The guard is still alive, so the bearer is accepted and the answer comes from the cancelled
    // run.
    EXPECT_EQ(error_of(late), "run cancelled");
  }
  // The question may be withdrawn slightly later than the call answers. One left over would
  // satisfy the next block's wait before its own call had asked anything.
  ASSERT_TRUE(eventually([&] { return !waiting(); }));
  {  // the turn ends and drops its guard
    auto guard = std::make_optional(runtime_->bind_run(binding(session)));
    auto call = start(ask_user_call(), request("Bearer " + guard->token()));
    ASSERT_TRUE(eventually(waiting));
    // Nothing cancels the run's token here; dropping the guard is enough to end the call, with a
    // text of its own.
    guard.reset();
    EXPECT_EQ(error_of(call), "run ended before this tool call completed");
  }
  ASSERT_TRUE(eventually([&] { return !waiting(); }));
  {  // the client cancels the request
    auto guard = runtime_->bind_run(binding(session));
    rt::CancellationToken mcp_request;
    auto call = start(ask_user_call(), request("Bearer " + guard.token(), nullptr, mcp_request));
    ASSERT_TRUE(eventually(waiting));
    // Ends this one request while the run and its binding go on, so the message names the request
    // and not the run.
    mcp_request.cancel();
    EXPECT_EQ(error_of(call), "MCP request cancelled");
  }
  ASSERT_TRUE(eventually([&] { return !waiting(); }));
}

TEST_F(OwnServer, ProgressKeepsALongCallAliveOnlyWhenAsked) {
  set_progress_keepalive_period_for_tests(40ms);
  const std::string session = make_session();
  auto guard = runtime_->bind_run(binding(session));
  const std::string bearer = "Bearer " + guard.token();

  auto call = start(ask_user_call(), request(bearer, Json{{"progressToken", "p1"}}));
  // Waits for three notifications though two are compared, which shows that they keep coming.
  ASSERT_TRUE(eventually([&] { return peer_->sent().size() >= 3; }));
  const auto sent = peer_->sent();
  // The counter starts at 1 and rises by one with each notification, and the client's own token is
  // sent back so that it can match them to its call.
  EXPECT_EQ(sent[0], R"(notifications/progress {"progress":1.0,"progressToken":"p1"})");
  EXPECT_EQ(sent[1], R"(notifications/progress {"progress":2.0,"progressToken":"p1"})");
  std::string pending;
  // The last recorded id is the one kept, so the answer goes to the newest question.
  for (const auto& e : emitter_->of_type("ask_user_requested"))
    pending = e["event"]["payload"]["pending_id"];
  ASSERT_TRUE(tools::ask_user::submit_answer(app_, pending, {"done", {}, {}}));
  auto answered = call.get();
  ASSERT_TRUE(answered);
  EXPECT_EQ((*answered)["structuredContent"]["answer"], "done");
  // Stopped with the call.
  const auto at_end = peer_->sent().size();
  // 150ms covers more than three periods of 40ms, so a timer still running after the call would
  // have added to the count.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(peer_->sent().size(), at_end);

  // Without a progress token nothing is sent.
  auto peer = std::make_shared<RecordingPeer>();
  auto quiet_context = request(bearer);
  // A fresh peer, so the notifications already recorded for the long call do not count here.
  quiet_context.peer = peer;
  auto quiet = ask("tools/call", Json{{"name", "fs_list"}}, quiet_context);
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(peer->sent().empty());
}

}  // namespace
}  // namespace velk::assistant::local_mcp
