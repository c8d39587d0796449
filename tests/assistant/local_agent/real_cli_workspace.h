// The one workspace the real agent CLIs answer in: a folder "alpha" holding
// alpha.txt, recording services that know it and the connection, a store of
// its own, and an interactive session of the workspace's manager agent.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include "app/app_state.h"
#include "assistant/store/repository.h"
#include "core/runtime.h"
#include "support/recording_emitter.h"
#include "support/recording_services.h"

namespace velk::assistant::local_agent::testing {

struct RealCliWorkspace {
  std::filesystem::path root;
  std::shared_ptr<velk::testing::RecordingServices> services;
  std::shared_ptr<velk::testing::RecordingEmitter> emitter;
  AssistantDeps deps;
  std::optional<AssistantSession> session;  // none when it could not be made (a test failure)
};

inline RealCliWorkspace make_real_cli_workspace(const std::filesystem::path& dir,
                                                ProviderConnection connection) {
  RealCliWorkspace w;
  w.root = dir / "alpha";
  std::filesystem::create_directories(w.root);
  std::ofstream(w.root / "alpha.txt") << "alpha";
  w.services = std::make_shared<velk::testing::RecordingServices>();
  w.emitter = std::make_shared<velk::testing::RecordingEmitter>();
  w.services->roots["w1"] = w.root;
  w.services->roots["alpha"] = w.root;
  w.services->connections[connection.id] = connection;

  w.deps.app.services_double = w.services;
  w.deps.app.events = w.emitter;
  auto pool = rt::block_on(open_workspace_db(dir / "db"));
  EXPECT_TRUE(pool) << pool.error();
  if (!pool) return w;
  w.deps.db = *pool;
  SessionContext context;
  context.workspace_id = "w1";
  context.automation_id = "m";
  context.agent_workspace_id = "alpha";
  WorkspaceAgentSummary manager;
  manager.agent_definition_id = "m";
  manager.is_default = true;
  context.workspace_agents = {manager};
  auto session = rt::block_on(
      store::create_session(w.deps.db, SessionKind::Interactive, std::nullopt, context));
  EXPECT_TRUE(session) << session.error();
  if (session) w.session = std::move(*session);
  return w;
}

}  // namespace velk::assistant::local_agent::testing
