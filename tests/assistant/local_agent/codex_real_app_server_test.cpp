// Whole Codex turns with the real Codex CLI from tests/npm in its app-server
// mode (real_codex.h). One turn calls a VELK tool through the own MCP
// server; in another, a message queued while the model holds its answer
// open is steered into the live turn and answered there.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "assistant/local_agent/codex_app_server.h"
#include "assistant/store/queue.h"
#include "real_codex.h"
#include "support/eventually.h"
#include "support/sse_script.h"

namespace velk::assistant::local_agent {
namespace {

namespace cp = content_part;
namespace fs = std::filesystem;
using testing::ok;
using velk::testing::eventually;

class CodexRealAppServer : public testing::RealCodexTest {
 protected:
  std::shared_ptr<CliDriver> codex_driver() override {
    return std::make_shared<CodexAppServerDriver>();
  }

  std::vector<std::string> assistant_texts() {
    std::vector<std::string> texts;
    for (const auto& m : messages()) {
      if (m.role != MessageRole::Assistant) continue;
      std::string text;
      for (const auto& part : m.content)
        if (const auto* t = std::get_if<cp::Text>(&part)) text += t->text;
      texts.push_back(text);
    }
    return texts;
  }
};

TEST_F(CodexRealAppServer, AToolCallThroughTheOwnServerAndTheAnswer) {
  const auto r = ask_about_the_note();
  if (HasFailure()) return;

  const auto calls = ok(store::list_tool_calls(deps_.db, session_.id, r.id));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].tool_name, "fs_read");
  EXPECT_EQ(calls[0].status, ToolCallStatus::Completed);
  ASSERT_TRUE(calls[0].result);
  EXPECT_NE(json::dump(*calls[0].result).find("hello from the note"), std::string::npos)
      << *calls[0].result;
  const auto tool_messages = [&] {
    std::size_t n = 0;
    for (const auto& m : messages()) n += m.role == MessageRole::Tool;
    return n;
  }();
  EXPECT_EQ(tool_messages, 1u);
  EXPECT_EQ(assistant_texts(), (std::vector<std::string>{"The note says hello."}));

  // The tool's output went back to the model.
  const auto bodies = model_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  bool returned = false;
  for (const auto& item : bodies[1]["input"])
    if (item.value("type", "") == "function_call_output" && item["call_id"] == "call_1")
      returned = item.dump().find("hello from the note") != std::string::npos;
  EXPECT_TRUE(returned) << bodies[1]["input"].dump();
}

TEST_F(CodexRealAppServer, AMessageQueuedDuringTheTurnIsSteeredIntoIt) {
  // The first answer's text item arrives, then the model holds the
  // response open until the steer has been accepted.
  const std::string first = velk::testing::sse::responses_text("Looking into it.");
  const auto completed_at = first.find("event: response.completed");
  auto release = std::make_shared<std::atomic<bool>>(false);
  model_.push({.body = first.substr(0, completed_at),
               .release = release,
               .tail = first.substr(completed_at)});
  model_.push({.body = velk::testing::sse::responses_text("It is sunny as well.")});

  const auto question = message(MessageRole::User, {cp::Text{"Tell me about the note."}});
  const auto r = stored_run("codex", "codex");
  auto running =
      std::async(std::launch::async, [&] { return turn(r.id, question.id, {}, "codex"); });
  ASSERT_TRUE(eventually([&] { return !emitter_->of_type("assistant_delta").empty(); }));
  const auto steered =
      ok(store::create_user_message_with_content(
             deps_.db, session_.id, {cp::Text{"Also mention the weather."}}, std::string("codex")))
          .id;
  const bool delivered =
      eventually([&] { return !emitter_->of_type("queued_messages_delivered").empty(); });
  release->store(true);
  auto done = running.get();
  ASSERT_TRUE(delivered);
  ASSERT_TRUE(done) << done.error().text();
  const auto finished = run(r.id);
  EXPECT_EQ(finished.status, RunStatus::Completed) << finished.error.value_or("");

  EXPECT_TRUE(ok(store::list_pending_queued_message_ids(deps_.db, session_.id)).empty());
  const auto taken = ok(store::list_delivered_queued_messages_for_run(deps_.db, session_.id, r.id));
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].message.id, steered);
  // The model got the steered message within the same turn.
  const auto bodies = model_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0].dump().find("Also mention the weather."), std::string::npos);
  EXPECT_NE(bodies[1].dump().find("Also mention the weather."), std::string::npos);
  // The answer to it is stored as a message of its own, after it.
  EXPECT_EQ(assistant_texts(),
            (std::vector<std::string>{"Looking into it.", "It is sunny as well."}));
  const auto all = messages();
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[all.size() - 2].id, steered);
  EXPECT_EQ(all.back().role, MessageRole::Assistant);
}

}  // namespace
}  // namespace velk::assistant::local_agent
