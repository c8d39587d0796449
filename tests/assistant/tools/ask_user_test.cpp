// ask_user end to end inside the process: the question's events, the answer
// through submit_answer, supersession by a newer question, release by the
// guard when the run is cancelled, and the refusal without an application
// to wait in.
#include "assistant/tools/ask_user.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <vector>

#include "app/app_state.h"
#include "assistant/store/repository.h"
#include "assistant/tools/router.h"
#include "core/json.h"
#include "core/runtime.h"
#include "support/eventually.h"
#include "support/recording_services.h"
#include "support/temp_home.h"

namespace velk::assistant::tools {
namespace {

using testing::eventually;

// Collects events for the tests to inspect. The call under test runs as a spawned task while the
// test polls, so `mu_` guards the vector on both sides.
class RecordingEmitter : public EventEmitter {
 public:
  void emit(std::string_view name, const Json& payload) override {
    std::lock_guard lock(mu_);
    EXPECT_EQ(name, "assistant://event");
    events_.push_back(payload);
  }
  // Returns a copy made under the lock, so a caller can walk it while further events arrive.
  std::vector<Json> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // "type pending_id" of every event, in order.
  std::vector<std::string> trail() {
    std::vector<std::string> out;
    for (const auto& e : events())
      out.push_back(e["event"]["type"].get<std::string>() + " " +
                    e["event"]["payload"]["pending_id"].get<std::string>());
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<Json> events_;
};

// Sets up a session that is allowed to ask: it exists in a real database and belongs to the
// default agent of its workspace. A test starts a call with `ask`, learns the question's id with
// `pending_id_at`, then answers, cancels or supersedes it and reads the result from the future.
class AskUser : public ::testing::Test {
 protected:
  AskUser() {
    session_.context.workspace_id = "w1";
    session_.context.automation_id = "m";
    // The router offers ask_user only to the default agent, so the roster needs an entry marked
    // default whose definition id equals `automation_id`. Without it the calls would be refused as
    // not available to the session.
    WorkspaceAgentSummary manager;
    manager.agent_definition_id = "m";
    manager.is_default = true;
    session_.context.workspace_agents = {manager};
    auto pool = rt::block_on(open_workspace_db(dir_.path()));
    EXPECT_TRUE(pool) << pool.error();
    deps_.db = *pool;
    // The tool looks the session up in the store, so a row must exist. The store picks the id,
    // which is copied into `session_` for the contexts and the pending lookups.
    auto created = rt::block_on(
        store::create_session(deps_.db, session_.kind, std::nullopt, session_.context));
    EXPECT_TRUE(created) << created.error();
    session_.id = created->id;
    deps_.app.events = emitter_;
    // Stands for the application's state, where questions wait. WithoutTheApplicationNothingWaits
    // takes it away again.
    deps_.app.services_double = services_;
  }

  // Copies of a token share one cancel state, so a test that keeps its own copy can cancel the
  // call later. The default token is never cancelled.
  ToolExecutionContext context(rt::CancellationToken token = {}) {
    return ToolExecutionContext::build(session_.id, "run1", "call1", token, session_.context,
                                       std::nullopt, RunLists::create());
  }

  // Starts the call through the router, racing the run's token as the
  // engine does.
  std::future<std::expected<Json, std::string>> ask(ToolExecutionContext c, Json params) {
    // Shared with the spawned task, which may finish long after this function has returned.
    auto promise = std::make_shared<std::promise<std::expected<Json, std::string>>>();
    auto future = promise->get_future();
    // The lambda captures nothing and takes everything as parameters. Parameters are copied into
    // the coroutine's frame, while captures would die with the lambda object when `ask` returns
    // and leave the suspended task with dangling references.
    auto task = [](AssistantDeps deps, ToolExecutionContext c, Json params,
                   std::shared_ptr<std::promise<std::expected<Json, std::string>>> p)
        -> boost::asio::awaitable<void> {
      auto r =
          co_await router::execute_tool_until_cancelled(deps, c, "ask_user", std::move(params));
      p->set_value(std::move(r));
    };
    rt::spawn(task(deps_, std::move(c), std::move(params), promise));
    return future;
  }

  // The id of a question is known only from its event, so this waits until event `i` has arrived.
  // The index counts requests and resolutions alike: after one question is superseded, the next
  // request is at 2, not 1.
  std::string pending_id_at(std::size_t i) {
    EXPECT_TRUE(eventually([&] { return emitter_->events().size() > i; }));
    return emitter_->events()[i]["event"]["payload"]["pending_id"];
  }

  // Declared first and so destroyed last, after `deps_` has let go of the database that lives in
  // this directory.
  testing::TempDir dir_;
  AssistantSession session_;
  std::shared_ptr<RecordingEmitter> emitter_ = std::make_shared<RecordingEmitter>();
  std::shared_ptr<testing::RecordingServices> services_ =
      std::make_shared<testing::RecordingServices>();
  AssistantDeps deps_;
};

TEST_F(AskUser, AnswerResumesTheCall) {
  // The question has blanks to trim, and three options spell "other" in different case and
  // spacing. All three are dropped, which leaves only A.
  auto call =
      ask(context(),
          *json::parse(R"({"question":"  Which? ","options":[{"label":"A","description":"first"},
      {"label":"Other"},{"label":" other "},{"label":"OTHER"}],"context":"ctx"})"));
  std::string id = pending_id_at(0);
  EXPECT_TRUE(ask_user::session_has_pending_ask(deps_.app, session_.id));
  const Json requested = emitter_->events()[0];
  EXPECT_EQ(requested["sessionId"], session_.id);
  EXPECT_EQ(requested["runId"], "run1");
  EXPECT_EQ(requested["workspaceId"], "w1");
  EXPECT_EQ(
      json::dump(requested["event"]),
      R"({"type":"ask_user_requested","payload":{"pending_id":")" + id +
          R"(","question":"Which?","options":[{"label":"A","description":"first"}],"multi_select":false,"extra_context":"ctx"}})");

  // Indexes are passed through as given: only option 0 exists, yet 7 and 9 come back in the
  // result.
  ASSERT_TRUE(ask_user::submit_answer(deps_.app, id, {"A", 7, std::vector<std::uint64_t>{0, 9}}));
  auto r = call.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(json::dump(*r),
            R"({"answer":"A","selectedOptionIndex":7,"selectedOptionIndexes":[0,9]})");
  // Read without polling: the resolved event is already out by the time the call returns its
  // answer.
  EXPECT_EQ(emitter_->trail(),
            (std::vector<std::string>{"ask_user_requested " + id, "ask_user_resolved " + id}));
  EXPECT_FALSE(ask_user::session_has_pending_ask(deps_.app, session_.id));
  // The first answer removed the question, so the same id is now unknown.
  EXPECT_EQ(ask_user::submit_answer(deps_.app, id, {"again", {}, {}}).error(),
            "No pending ask_user with id `" + id + "`");
}

TEST_F(AskUser, NewerQuestionSupersedesAndBlankOnesChangeNothing) {
  auto first = ask(context(), *json::parse(R"({"question":"one","options":[{"label":"other"}]})"));
  std::string one = pending_id_at(0);
  // The only option was "other" and got dropped. The payload then leaves the key out instead of
  // carrying an empty list.
  EXPECT_FALSE(emitter_->events()[0]["event"]["payload"].contains("options"));

  // A blank question is refused before it can supersede anything, so the first one is still
  // pending and no event was added.
  auto blank = ask(context(), *json::parse(R"({"question":"   "})")).get();
  EXPECT_EQ(blank.error(), "ask_user: `question` is required.");
  EXPECT_TRUE(ask_user::session_has_pending_ask(deps_.app, session_.id));
  EXPECT_EQ(emitter_->events().size(), 1u);

  auto second = ask(context(), *json::parse(R"({"question":"two","multiSelect":true})"));
  EXPECT_EQ(first.get().error(),
            "ask_user was superseded by a newer question before an answer arrived");
  // Events 0 and 1 are the first question's request and resolution. The old question is resolved
  // before the new one is shown.
  std::string two = pending_id_at(2);
  EXPECT_EQ(emitter_->trail(),
            (std::vector<std::string>{"ask_user_requested " + one, "ask_user_resolved " + one,
                                      "ask_user_requested " + two}));
  EXPECT_EQ(emitter_->events()[2]["event"]["payload"]["multi_select"], true);
  EXPECT_FALSE(ask_user::submit_answer(deps_.app, one, {"late", {}, {}}));
  // An empty answer is accepted as an answer, and index members that were not given are left out
  // of the result.
  ASSERT_TRUE(ask_user::submit_answer(deps_.app, two, {"", {}, {}}));
  EXPECT_EQ(json::dump(*second.get()), R"({"answer":""})");
}

TEST_F(AskUser, CancellingTheRunReleasesTheQuestion) {
  rt::CancellationToken token;
  auto call = ask(context(token), *json::parse(R"({"question":"wait"})"));
  std::string id = pending_id_at(0);
  // The request event has been seen by now, so the cancellation hits a question that is really
  // waiting.
  token.cancel();
  EXPECT_EQ(call.get().error(), "run cancelled");
  // Polled, because the call may report the cancellation before the resolved event has been
  // recorded.
  ASSERT_TRUE(eventually([&] { return emitter_->events().size() == 2; }));
  EXPECT_EQ(emitter_->trail().back(), "ask_user_resolved " + id);
  EXPECT_FALSE(ask_user::session_has_pending_ask(deps_.app, session_.id));
  EXPECT_EQ(ask_user::submit_answer(deps_.app, id, {"late", {}, {}}).error(),
            "No pending ask_user with id `" + id + "`");
}

TEST_F(AskUser, UnknownSessionFails) {
  auto c = context();
  // Only the id changes. The context still describes the default agent, so the router lets the
  // call through and the failure comes from the session lookup.
  c.session_id = "gone";
  EXPECT_EQ(ask(c, *json::parse(R"({"question":"q"})")).get().error(), "Session not found: gone");
  EXPECT_TRUE(emitter_->events().empty());
}

// Without the application's state (no services behind the handle) there is
// nowhere to wait: the question is refused before anything is shown, and
// nothing is pending.
TEST_F(AskUser, WithoutTheApplicationNothingWaits) {
  deps_.app.services_double.reset();
  EXPECT_EQ(ask(context(), *json::parse(R"({"question":"q"})")).get().error(), kRequestsNeedState);
  EXPECT_TRUE(emitter_->events().empty());
  EXPECT_FALSE(ask_user::session_has_pending_ask(deps_.app, session_.id));
  EXPECT_TRUE(ask_user::take_for_session(deps_.app, session_.id).empty());
  // Even a made-up id gets the missing-state error, so the state is checked before the id.
  EXPECT_EQ(ask_user::submit_answer(deps_.app, "p", {"a", {}, {}}).error(), kRequestsNeedState);
}

// Two applications keep their questions apart: an answer reaches only the
// question of the state it was given to.
TEST_F(AskUser, EachApplicationHasItsOwnQuestions) {
  auto call = ask(context(), *json::parse(R"({"question":"mine"})"));
  std::string id = pending_id_at(0);
  AppHandle other;
  other.services_double = std::make_shared<testing::RecordingServices>();
  EXPECT_FALSE(ask_user::session_has_pending_ask(other, session_.id));
  // The id is real but pending in the other state, so here it is unknown. The refused attempt
  // leaves the question open for the proper answer below.
  EXPECT_EQ(ask_user::submit_answer(other, id, {"no", {}, {}}).error(),
            "No pending ask_user with id `" + id + "`");
  ASSERT_TRUE(ask_user::submit_answer(deps_.app, id, {"yes", {}, {}}));
  EXPECT_EQ(json::dump(*call.get()), R"({"answer":"yes"})");
}

}  // namespace
}  // namespace velk::assistant::tools
