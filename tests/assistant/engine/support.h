// A real workspace database, a session in it and an event recorder, for the
// engine's tests.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "app_state.h"
#include "assistant/engine/engine.h"
#include "assistant/store/repository.h"
#include "core/json.h"
#include "core/runtime.h"
#include "support/temp_home.h"

namespace velk::assistant::engine::testing {

class RecordingEmitter : public EventEmitter {
 public:
  void emit(std::string_view name, const Json& payload) override {
    std::lock_guard lock(mu_);
    events_.push_back(payload);
  }
  std::vector<Json> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // The events' types, in order.
  std::vector<std::string> types() {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e["event"]["type"].get<std::string>());
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<Json> events_;
};

template <class T>
T ok(boost::asio::awaitable<std::expected<T, std::string>> task) {
  auto r = rt::block_on(std::move(task));
  if (!r) throw std::runtime_error("store operation failed: " + r.error());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

class EngineTest : public ::testing::Test {
 protected:
  EngineTest() {
    auto pool = rt::block_on(open_workspace_db(dir_.path()));
    EXPECT_TRUE(pool) << pool.error();
    deps_.db = *pool;
    deps_.app.events = emitter_;
    SessionContext context;
    context.workspace_id = "w1";
    session_ =
        ok(store::create_session(deps_.db, SessionKind::Interactive, std::nullopt, context));
  }

  AssistantRun run(RunStatus status = RunStatus::Running) {
    return ok(store::create_run(deps_.db, session_.id, status, RunTrigger::UserMessage, "conn",
                                     "openai", "m", std::nullopt, std::nullopt));
  }
  AssistantMessage message(MessageRole role, std::vector<ContentPart> content) {
    return ok(
        store::create_message(deps_.db, session_.id, role, std::move(content), std::nullopt));
  }

  ::velk::testing::TempHome home_;
  ::velk::testing::TempDir dir_;
  std::shared_ptr<RecordingEmitter> emitter_ = std::make_shared<RecordingEmitter>();
  AssistantDeps deps_;
  AssistantSession session_;
};

}  // namespace velk::assistant::engine::testing
