// The turn's assistant message on a real workspace database: one slot per
// turn, mid-turn saves whose update events are throttled, the final save,
// and the readers of usage objects and the stream-log switch.
#include "assistant/local_agent/message.h"

#include <gtest/gtest.h>

#include "assistant/store/events.h"
#include "support.h"

namespace velk::assistant::local_agent {
namespace {

namespace cp = content_part;

using namespace std::chrono_literals;
using testing::ok;

// Plays the part of a turn: `slot_` and `last_` live across calls, as the functions under test
// expect their caller to keep them.
class CliMessage : public testing::CliTurnTest {
 protected:
  const std::string run_id_ = "run-1";
  AssistantMessage slot() {
    auto m = rt::block_on(ensure_assistant_message_slot(deps_, session_, run_id_, "codex", slot_));
    EXPECT_TRUE(m);
    return *m;
  }
  // The clock is replaced by a fixed time point, so the throttle can be tested with exact gaps and
  // without sleeping.
  void flush(const AssistantMessage& m, const std::vector<ContentPart>& parts,
             Clock::time_point at) {
    rt::block_on(flush_assistant_message_content(deps_, session_, run_id_, m, parts, last_,
                                                 kFlushWarning, [at] { return at; }));
  }
  // Reads the row again, because `m` is a copy from when the slot was made and flushes do not
  // change it.
  std::vector<ContentPart> stored(const AssistantMessage& m) {
    return ok(store::get_message(deps_.db, m.id))->content;
  }

  std::optional<AssistantMessage> slot_;
  // Time of the last update event, not of the last save; empty until one has been sent.
  std::optional<Clock::time_point> last_;
};

TEST_F(CliMessage, OneSlotPerTurn) {
  const auto m = slot();
  // The new row starts with one empty text part, not with an empty list.
  EXPECT_EQ(m.content, (std::vector<ContentPart>{cp::Text{""}}));
  EXPECT_EQ(m.provider_metadata, (Json{{"source", "codex"}}));
  EXPECT_EQ(slot().id, m.id);  // held: no new row, no event
  EXPECT_EQ(messages().size(), 1u);
  EXPECT_EQ(emitter_->types(), (std::vector<std::string>{"message_created"}));
}

TEST_F(CliMessage, FlushesStoreEveryTimeButUpdateAtMostEvery200ms) {
  const auto m = slot();
  const auto t0 = Clock::now();
  const std::vector<ContentPart> only_empty{cp::Text{""}, cp::Text{""}};
  flush(m, only_empty, t0);  // nothing to store, nothing to send
  EXPECT_EQ(emitter_->of_type("assistant_message_updated").size(), 0u);
  // A flush with nothing in it leaves the throttle untouched, so the first real content is
  // announced at once, even at the same `t0`.
  EXPECT_EQ(last_, std::nullopt);

  const std::vector<ContentPart> parts{cp::Text{""}, cp::Thinking{"", std::nullopt},
                                       cp::Text{"one"}};
  flush(m, parts, t0);
  // Empty text parts are dropped, but a thinking part stays even when its text is empty.
  EXPECT_EQ(stored(m), (std::vector<ContentPart>{cp::Thinking{"", std::nullopt}, cp::Text{"one"}}));
  flush(m, {cp::Text{"one two"}}, t0 + 150ms);  // stored, not announced
  EXPECT_EQ(stored(m), (std::vector<ContentPart>{cp::Text{"one two"}}));
  EXPECT_EQ(emitter_->of_type("assistant_message_updated").size(), 1u);
  // A save without an event must not move this time. The next flush is then 250 ms after `t0` and
  // is sent; measured from the save at 150 ms it would be 100 ms and held back.
  EXPECT_EQ(last_, t0);
  flush(m, {cp::Text{"one two three"}}, t0 + 250ms);
  const auto updates = emitter_->of_type("assistant_message_updated");
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[1]["event"]["payload"]["message"]["content"][0]["text"], "one two three");

  // The final save: empty parts become one empty text part.
  auto done =
      rt::block_on(finalize_assistant_message_from_parts(deps_, session_, run_id_, m, only_empty));
  ASSERT_TRUE(done);
  EXPECT_EQ(stored(m), (std::vector<ContentPart>{cp::Text{""}}));
  EXPECT_EQ(emitter_->types(),
            (std::vector<std::string>{"message_created", "assistant_message_updated",
                                      "assistant_message_updated", "assistant_message_completed"}));
  // A single space counts as content: nothing is trimmed before the check.
  EXPECT_EQ(non_empty_content_parts({cp::Text{" "}, cp::Text{""}}),
            (std::vector<ContentPart>{cp::Text{" "}}));
}

TEST_F(CliMessage, AStreamingTurnKeepsItsEventOrder) {
  // A driver streaming as fast as it can on the real clock.
  driver_->steps = {[](DriverCall& call) -> boost::asio::awaitable<DriverResult> {
    auto m = co_await ensure_assistant_message_slot(call.deps, call.session, call.run_id,
                                                    "claude-code", call.assistant_message);
    std::vector<ContentPart> parts{cp::Text{""}};
    std::optional<Clock::time_point> last;
    // Each step emits the delta first and then flushes the text including it, so an update never
    // shows text whose delta is still to come.
    for (int i = 0; i < 30; ++i) {
      std::get<cp::Text>(parts[0]).text += "x";
      store::events::emit_or_drop(call.deps.app, call.session, call.run_id,
                                  ui_event::AssistantDelta{m->id, "x"});
      co_await flush_assistant_message_content(call.deps, call.session, call.run_id, *m, parts,
                                               last);
    }
    (void)co_await finalize_assistant_message_from_parts(call.deps, call.session, call.run_id, *m,
                                                         parts);
    co_return std::nullopt;
  }};
  // Taken before the turn starts, so the measured time covers the whole stream and the upper bound
  // on updates holds on a slow machine too.
  const auto started = Clock::now();
  ASSERT_TRUE(turn(stored_run().id));
  const auto elapsed = Clock::now() - started;
  auto types = emitter_->types();
  ASSERT_GE(types.size(), 4u);
  EXPECT_EQ(types[1], "message_created");
  EXPECT_EQ(types[types.size() - 2], "assistant_message_completed");
  std::size_t updates = 0;
  // Covers what lies between `message_created` and `assistant_message_completed`; the very first
  // and last events belong to the turn itself and are not checked.
  for (std::size_t i = 2; i + 2 < types.size(); ++i) {
    EXPECT_TRUE(types[i] == "assistant_delta" || types[i] == "assistant_message_updated")
        << types[i];
    if (types[i] == "assistant_message_updated") ++updates;
  }
  // `last` starts empty, so the first flush is sent whatever the clock says.
  EXPECT_GE(updates, 1u);
  // One for that first flush plus one per full interval: with 200 ms and 450 ms elapsed, 450 / 200
  // gives 2, so at most 3.
  EXPECT_LE(updates, 1 + static_cast<std::size_t>(elapsed / kUpdateInterval));
  EXPECT_EQ(std::get<cp::Text>(messages()[0].content[0]).text, std::string(30, 'x'));
}

TEST(CliUsage, Readers) {
  auto parse = [](const char* text) { return *json::parse(text); };
  const Json claude = parse(R"({"input_tokens":10,"output_tokens":-1,"reasoning_tokens":2.5})");
  // A negative or fractional number is treated as absent, not as zero or rounded. The last value
  // is the sum of the counts that were found, here 10 alone.
  EXPECT_EQ(usage_from_value(&claude), (RunUsage{10, std::nullopt, std::nullopt, 10}));
  const Json empty = Json::object();
  EXPECT_EQ(usage_from_value(&empty), (RunUsage{}));
  const Json text = "12";
  EXPECT_EQ(usage_from_value(&text), (RunUsage{}));
  // Only a null pointer means no usage at all; an empty object or a value of the wrong type gives
  // a usage with no counts.
  EXPECT_EQ(usage_from_value(nullptr), std::nullopt);
  const Json codex = parse(
      R"({"input_tokens":5,"cached_input_tokens":9,"output_tokens":1,"reasoning_output_tokens":3})");
  EXPECT_EQ(codex_usage_from_value(&codex), (RunUsage{5, 1, 3, 9}));
  // The general reader does not know `reasoning_output_tokens`, so the reasoning count is absent
  // and the total is 5 + 1 = 6.
  EXPECT_EQ(usage_from_value(&codex), (RunUsage{5, 1, std::nullopt, 6}));
  // 2^64 - 1 fits an unsigned 64-bit count but not a signed one; the general reader keeps it, the
  // Codex reader drops it.
  const Json huge = parse(R"({"input_tokens":18446744073709551615})");
  EXPECT_EQ(usage_from_value(&huge)->input_tokens, 18446744073709551615ull);
  EXPECT_EQ(codex_usage_from_value(&huge)->input_tokens, std::nullopt);

  // Off means empty, `0` or `false`, after trimming whitespace and ignoring case. Any other
  // readable text is on, which is why `no`, `off` and `00` are in the second list.
  for (const char* off : {"", " 0 ", "FALSE", " false\t", "fAlSe"})
    EXPECT_FALSE(cli_stream_switch_value(off)) << off;
  for (const char* on : {"1", "yes", "no", "off", "00"})
    EXPECT_TRUE(cli_stream_switch_value(on)) << on;
  EXPECT_FALSE(cli_stream_switch_value(nullptr));
  // This byte is not valid UTF-8 and reads as off, although it is none of the off words.
  EXPECT_FALSE(cli_stream_switch_value("\xff"));
}

}  // namespace
}  // namespace velk::assistant::local_agent
