// Ending a failed or cancelled run, and discarding the input of a turn that
// produced no answer, on a real workspace database.
#include "assistant/engine/end.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/log.h"
#include "db/db_support.h"
#include "support.h"

namespace velk::assistant::engine {
namespace {

namespace cp = content_part;
using testing::ok;

// Fixture that ends runs against the stored session and judges the outcome two ways: trail()
// flattens the emitted events into strings, so one vector comparison checks both their content and
// their order, and exists() or a store read shows what the database kept.
class EndOfRun : public testing::EngineTest {
 protected:
  // Stores one tool call of the session for the given run. The tool and its empty arguments are
  // the same for each call; the id is chosen by the test so that it can be predicted in trail().
  ToolInvocation call(const std::string& id, const std::string& run_id, ToolCallStatus status) {
    return ok(store::create_tool_call(deps_.db, id, run_id, session_.id, "fs_read", Json::object(),
                                      status));
  }
  // Each event as "type" or "type id-or-status".
  std::vector<std::string> trail() {
    // The payload checks are independent, so an event gets a suffix for each key it carries. A
    // failed call t1 with the error "Run cancelled" becomes "tool_call_failed t1 Run cancelled",
    // and an event with none of the three keys is its bare type.
    std::vector<std::string> out;
    for (const auto& e : emitter_->events()) {
      const auto& p = e["event"]["payload"];
      std::string line = e["event"]["type"];
      // The call's error is read as a string, so the trail suits events of failed calls, not of
      // calls without an error.
      if (p.contains("tool_call"))
        line += " " + p["tool_call"]["id"].get<std::string>() + " " +
                p["tool_call"]["error"].get<std::string>();
      if (p.contains("run")) line += " " + p["run"]["status"].get<std::string>();
      if (p.contains("message_id")) line += " " + p["message_id"].get<std::string>();
      out.push_back(line);
    }
    return out;
  }
  // Inserts a queue row already marked as delivered to the run. The values are positional and must
  // follow the table's column order; `at` fills both numeric columns, so a larger number means
  // later in the queue.
  void queue(const AssistantMessage& m, const std::string& run_id, int at) {
    ::velk::testing::exec(
        deps_.db, fmt::format("INSERT INTO assistant_message_queue VALUES ('{}', '{}', 'conn', "
                              "'delivered', {}, '{}', {})",
                              m.id, session_.id, at, run_id, at));
  }
  bool exists(const std::string& message_id) {
    return ok(store::get_message(deps_.db, message_id)).has_value();
  }
  // Runs the coroutine to its end before returning, so the events and rows can be checked right
  // after the call.
  void discard(const std::string& run_id, std::optional<std::string> user,
               std::optional<std::string> answer) {
    rt::block_on(
        discard_unanswered_run_input(deps_, session_, run_id, std::move(user), std::move(answer)));
  }
  // Text together with an image: the text alone would let the message be discarded, the image is
  // what makes it stay.
  const std::vector<ContentPart> image_ = {
      cp::Text{"see"}, cp::Image{"i1", ".velk/images/i1.png", "image/png", {}, {}, {}}};
};

TEST_F(EndOfRun, CancelFailsOpenToolCallsOldestFirstAndClearsTheError) {
  auto r = run();
  // Gives the still running run an error and a usage, so that the cancel has one value to clear
  // and one to keep.
  ok(store::complete_run(deps_.db, r.id, RunStatus::Running, RunUsage{1, 2, 3, 4}, "earlier", {}));
  // The completed call is stored between the two open ones: the trail must skip it and still name
  // t1 before t2.
  call("t1", r.id, ToolCallStatus::Running);
  call("done", r.id, ToolCallStatus::Completed);
  call("t2", r.id, ToolCallStatus::Pending);

  auto result = rt::block_on(cancel_run(deps_, session_, r.id, std::nullopt));
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(trail(), (std::vector<std::string>{"tool_call_failed t1 Run cancelled",
                                               "tool_call_failed t2 Run cancelled",
                                               "run_cancelled cancelled"}));
  auto stored = *ok(store::get_run(deps_.db, r.id));
  EXPECT_EQ(stored.status, RunStatus::Cancelled);
  EXPECT_EQ(stored.error, std::nullopt);
  EXPECT_EQ(stored.usage, (RunUsage{1, 2, 3, 4}));  // none given: the stored one stays
  EXPECT_TRUE(stored.completed_at.has_value());
  // Index 1 is "done", as the calls are listed in the order they were stored: t1, done, t2.
  EXPECT_EQ(ok(store::list_tool_calls(deps_.db, session_.id, r.id))[1].status,
            ToolCallStatus::Completed);

  // Nothing open: only the run's event.
  auto quiet = run();
  // trail() reads everything the emitter holds, so the events of the first cancel have to go
  // first.
  emitter_->clear();
  ASSERT_TRUE(
      rt::block_on(cancel_run(deps_, session_, quiet.id, RunUsage{5, 6, std::nullopt, 11})));
  EXPECT_EQ(trail(), (std::vector<std::string>{"run_cancelled cancelled"}));
  // A usage passed in is stored as given, including its absent third value.
  EXPECT_EQ(ok(store::get_run(deps_.db, quiet.id))->usage, (RunUsage{5, 6, std::nullopt, 11}));
}

TEST_F(EndOfRun, FailStoresItsTextOnCallsAndRun) {
  auto r = run();
  // One open call is enough to show that the same text reaches both the call's event and the run's
  // stored error.
  call("t1", r.id, ToolCallStatus::Running);
  auto result = rt::block_on(
      fail_run(deps_, session_, r.id, "provider request failed: 500", RunUsage{7, 8, {}, 15}));
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(trail(), (std::vector<std::string>{"tool_call_failed t1 provider request failed: 500",
                                               "run_failed failed"}));
  auto stored = *ok(store::get_run(deps_.db, r.id));
  EXPECT_EQ(stored.error, "provider request failed: 500");
  EXPECT_EQ(stored.usage, (RunUsage{7, 8, std::nullopt, 15}));
  // The run id sits on the event itself, beside the nested payload that trail() reads.
  EXPECT_EQ(emitter_->events().back()["runId"], r.id);

  // A run that is not stored: the store's text, as a persistence error.
  auto missing = rt::block_on(fail_run(deps_, session_, "no-such-run", "x", std::nullopt));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, AssistantEngineError::Kind::Persistence);
  // Only the prefix is compared; the store's own wording after it may change without breaking the
  // test.
  EXPECT_TRUE(missing.error().text().starts_with("persistence error: ")) << missing.error().text();
}

TEST_F(EndOfRun, DiscardDeletesTextOnlyInputAndTheEmptyAnswer) {
  auto r = run();
  auto user = message(MessageRole::User, {cp::Text{"hi"}});
  // An answer counts as empty although it has a part, because the text in that part is empty.
  auto answer = message(MessageRole::Assistant, {cp::Text{""}});
  discard(r.id, user.id, answer.id);
  // The user's message is deleted before the answer, and each deletion has its own event.
  EXPECT_EQ(trail(), (std::vector<std::string>{"message_deleted " + user.id,
                                               "message_deleted " + answer.id}));
  EXPECT_FALSE(exists(user.id));
  EXPECT_FALSE(exists(answer.id));

  // A user message with an image stays; the answer still goes.
  emitter_->clear();
  auto with_image = message(MessageRole::User, image_);
  auto answer2 = message(MessageRole::Assistant, {cp::Text{""}});
  discard(r.id, with_image.id, answer2.id);
  EXPECT_EQ(trail(), (std::vector<std::string>{"message_deleted " + answer2.id}));
  EXPECT_TRUE(exists(with_image.id));
}

TEST_F(EndOfRun, DiscardTakesDeliveredQueueInOrderOnceEach) {
  auto r = run();
  auto other = run();
  auto q1 = message(MessageRole::User, {cp::Text{"q1"}});
  auto q2 = message(MessageRole::User, image_);
  auto q3 = message(MessageRole::User, {cp::Text{"q3"}});
  auto elsewhere = message(MessageRole::User, {cp::Text{"for another run"}});
  queue(q3, r.id, 30);  // stored first, queued last
  queue(q1, r.id, 10);
  queue(q2, r.id, 20);
  // Position 5 is ahead of the others, so this message would lead the trail if the queue were not
  // filtered by run.
  queue(elsewhere, other.id, 5);
  auto user = message(MessageRole::User, {cp::Text{"start"}});

  discard(r.id, user.id, std::nullopt);
  // By position the run's queue is q1 (10), q2 (20), q3 (30). q2 has an image and is passed over,
  // and the starting message comes after the queued ones.
  EXPECT_EQ(trail(),
            (std::vector<std::string>{"message_deleted " + q1.id, "message_deleted " + q3.id,
                                      "message_deleted " + user.id}));
  EXPECT_TRUE(exists(q2.id));
  EXPECT_TRUE(exists(elsewhere.id));
  // Four rows were queued; those of the deleted q1 and q3 are gone, which leaves q2 and the other
  // run's row.
  EXPECT_EQ(::velk::testing::shell(db::workspace_db_file(dir_.path()),
                                   "SELECT count(*) FROM assistant_message_queue"),
            "2\n");

  // The starting message among the delivered ones is deleted once; one that
  // is gone already is still handed to the store (no row is no error).
  emitter_->clear();
  auto q4 = message(MessageRole::User, {cp::Text{"q4"}});
  // q4 now reaches the discard twice, through the queue and as the starting message, yet the trail
  // may name it once. q2 is still queued for this run and is kept again.
  queue(q4, r.id, 40);
  discard(r.id, q4.id, std::nullopt);
  EXPECT_EQ(trail(), (std::vector<std::string>{"message_deleted " + q4.id}));
  emitter_->clear();
  discard(r.id, "gone-already", std::nullopt);
  EXPECT_EQ(trail(), (std::vector<std::string>{"message_deleted gone-already"}));
}

TEST_F(EndOfRun, DiscardGoesOnPastAFailedDeletion) {
  // Has to exist before the discard, since the warning is looked up in what it captured.
  log::Capture logs;
  auto r = run();
  // The trigger below aborts the deletion of this one message, so the store reports a real failure
  // while other deletions go through.
  auto kept = message(MessageRole::User, {cp::Text{"kept"}});
  auto answer = message(MessageRole::Assistant, {});
  ::velk::testing::exec(
      deps_.db, fmt::format("CREATE TRIGGER keep BEFORE DELETE ON assistant_messages WHEN OLD.id = "
                            "'{}' BEGIN SELECT RAISE(ABORT, 'kept by the test'); END",
                            kept.id));
  discard(r.id, kept.id, answer.id);
  // The failed deletion emits no event, and the answer after it is still deleted.
  EXPECT_EQ(trail(), (std::vector<std::string>{"message_deleted " + answer.id}));
  auto warned = logs.find("Failed to delete unanswered run input message");
  // Stops the test here when the count is wrong, because the next lines index the first record.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("message_id"), kept.id);
  EXPECT_EQ(warned[0].field("run_id"), r.id);
  EXPECT_TRUE(exists(kept.id));
}

TEST(EngineErrors, Texts) {
  using E = AssistantEngineError;
  EXPECT_EQ(E::session_not_found("s1").text(), "session not found: s1");
  EXPECT_EQ(E::provider_not_configured("c1").text(), "provider not configured: c1");
  EXPECT_EQ(E::run_connection_mismatch("r1").text(), "run connection mismatch for run r1");
  // Two prefixes stack up: the provider error brings "provider request failed: " and the engine
  // error puts "provider error: " in front of it.
  EXPECT_EQ(
      E::provider_error(assistant::providers::ProviderError::request("HTTP 500: boom")).text(),
      "provider error: provider request failed: HTTP 500: boom");
  EXPECT_EQ(E::provider_error(assistant::providers::ProviderError::not_configured()).text(),
            "provider error: provider is not configured");
  EXPECT_EQ(E::persistence("disk full").text(), "persistence error: disk full");
}

}  // namespace
}  // namespace velk::assistant::engine
