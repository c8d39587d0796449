// A real workspace database, a session in it and an event recorder, for the
// engine's tests.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "assistant/engine/engine.h"
#include "assistant/store/repository.h"
#include "core/json.h"
#include "core/runtime.h"
#include "support/recording_emitter.h"
#include "support/temp_home.h"

namespace velk::assistant::engine::testing {

using velk::testing::ok;
using velk::testing::RecordingEmitter;

// Opens a workspace database in a temporary directory, creates one interactive session in it and
// routes the app's events to a recorder that tests can read. Tests add rows through run() and
// message(), which go straight to the store. The directories are declared before deps_, so they
// are destroyed after it and outlast its hold on the database pool.
class EngineTest : public ::testing::Test {
 protected:
  EngineTest() {
    auto pool = rt::block_on(open_workspace_db(dir_.path()));
    EXPECT_TRUE(pool) << pool.error();
    deps_.db = *pool;
    deps_.app.events = emitter_;
    SessionContext context;
    context.workspace_id = "w1";
    session_ = ok(store::create_session(deps_.db, SessionKind::Interactive, std::nullopt, context));
  }

  // Inserts the row and nothing else: no task is started and the id is not put in the run
  // registry.
  AssistantRun run(RunStatus status = RunStatus::Running) {
    return ok(store::create_run(deps_.db, session_.id, status, RunTrigger::UserMessage, "conn",
                                "openai", "m", std::nullopt, std::nullopt));
  }
  AssistantMessage message(MessageRole role, std::vector<ContentPart> content) {
    return ok(store::create_message(deps_.db, session_.id, role, std::move(content), std::nullopt));
  }

  ::velk::testing::TempHome home_;
  ::velk::testing::TempDir dir_;
  std::shared_ptr<RecordingEmitter> emitter_ = std::make_shared<RecordingEmitter>();
  AssistantDeps deps_;
  AssistantSession session_;
};

}  // namespace velk::assistant::engine::testing
