#include "workspaces/lookup.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "commands/workspace_commands_fixture.h"
#include "core/ids.h"

namespace velk::testing {
namespace {

namespace lookup = workspaces::lookup;
using SessionLookup = WorkspaceCommandsTest;

TEST(Places, KeepsOnlyCanonicalIdsAndStaysWithinItsLimit) {
  lookup::Places places;
  const std::string id = new_uuid();
  std::string upper = id;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& odd :
       {upper, "{" + id + "}", id.substr(1), std::string(36, '-'), std::string()}) {
    places.remember(odd, "w");
    EXPECT_EQ(places.find(odd), std::nullopt) << odd;
  }
  EXPECT_EQ(places.size(), 0u);

  places.remember(id, "w1");
  places.remember(id, "w2");
  EXPECT_EQ(places.find(id), "w2");
  places.forget(id);
  EXPECT_EQ(places.find(id), std::nullopt);

  for (std::size_t i = 0; i <= lookup::Places::kLimit; ++i) places.remember(new_uuid(), "w");
  EXPECT_LE(places.size(), lookup::Places::kLimit);
}

// Which of `ids` hold an open pool in the state.
std::set<std::string> opened(AppState& state, const std::vector<std::string>& ids) {
  std::set<std::string> out;
  auto r = state.workspace_index->read([&](const WorkspaceIndex& index) {
    for (const auto& id : ids)
      if (index.pool(id)) out.insert(id);
  });
  EXPECT_TRUE(r);
  return out;
}

TEST_F(SessionLookup, OpensOnlyTheWorkspaceThatHoldsTheSessionOnceItWasSeen) {
  constexpr int kWorkspaces = 40;
  for (int i = 0; i < kWorkspaces; ++i) create("W" + std::to_string(i));
  auto locators = lookup::locators_by_recency(state());
  ASSERT_TRUE(locators);
  for (const auto& l : *locators) ok("workspace_get_or_create_session", {{"workspaceId", l.id}});
  // The recency the lookups see, after the sessions were made.
  locators = lookup::locators_by_recency(state());
  ASSERT_TRUE(locators);
  std::vector<std::string> ids;  // most recently updated first
  for (const auto& l : *locators) ids.push_back(l.id);
  auto session_of = [&](const std::string& workspace) {
    auto pool = rt::block_on(state().workspace_db(workspace));
    EXPECT_TRUE(pool);
    auto all = rt::block_on(assistant::store::list_sessions(*pool));
    EXPECT_TRUE(all && all->size() == 1);
    return all->front().id;
  };
  std::vector<std::string> by_recency;
  for (const auto& id : ids) by_recency.push_back(session_of(id));
  start();  // a new process: no pool is open

  auto find = [&](const std::string& session) {
    return rt::block_on(lookup::session_pool(state(), session));
  };
  auto expect_found = [&](std::size_t at) {
    auto found = find(by_recency[at]);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->session.id, by_recency[at]);
    EXPECT_EQ(found->pool, *rt::block_on(state().workspace_db(ids[at])));
  };

  // The first lookup asks the workspaces in order and notes the sessions
  // of each it read.
  expect_found(9);
  EXPECT_EQ(opened(state(), ids).size(), 10u);

  start();
  expect_found(4);
  expect_found(9);
  EXPECT_EQ(opened(state(), ids), (std::set<std::string>{ids[4], ids[9]}));

  // A session it has not seen is still found; a wrong hint, or one to a
  // workspace that is gone, only costs a scan.
  start();
  expect_found(30);
  lookup::session_places().remember(by_recency[20], ids[2]);
  expect_found(20);
  lookup::session_places().remember(by_recency[21], new_uuid());
  expect_found(21);

  // A deleted session is not found through its hint.
  sql(ids[4], "DELETE FROM assistant_sessions WHERE id = '" + by_recency[4] + "'");
  auto gone = find(by_recency[4]);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "Assistant session not found: " + by_recency[4]);
  EXPECT_EQ(lookup::session_places().find(by_recency[4]), std::nullopt);
}

// The workspaces most recently updated first, each with one session and
// one run made straight in the store (so no hint knows them).
struct Fleet {
  std::vector<std::string> workspaces, sessions, runs;
};

Fleet make_fleet(SessionLookup& t, int n) {
  for (int i = 0; i < n; ++i) t.create("W" + std::to_string(i));
  auto locators = lookup::locators_by_recency(t.state());
  EXPECT_TRUE(locators);
  std::vector<std::string> made;
  for (const auto& l : *locators) made.push_back(l.id);
  for (const auto& id : made) {
    auto pool = rt::block_on(t.state().workspace_db(id));
    EXPECT_TRUE(pool);
    assistant::SessionContext context;
    context.workspace_id = id;
    auto session = rt::block_on(assistant::store::create_session(
        *pool, assistant::SessionKind::Interactive, std::nullopt, context));
    EXPECT_TRUE(session);
    auto run = rt::block_on(assistant::store::create_run(
        *pool, session->id, assistant::RunStatus::Completed, assistant::RunTrigger::UserMessage,
        "c", "p", "m", std::nullopt, std::nullopt));
    EXPECT_TRUE(run);
  }
  Fleet f;
  locators = lookup::locators_by_recency(t.state());
  EXPECT_TRUE(locators);
  for (const auto& l : *locators) {
    f.workspaces.push_back(l.id);
    auto pool = rt::block_on(t.state().workspace_db(l.id));
    auto sessions = rt::block_on(assistant::store::list_sessions(*pool));
    EXPECT_TRUE(sessions && sessions->size() == 1);
    f.sessions.push_back(sessions->front().id);
    auto runs = rt::block_on(assistant::store::list_runs(*pool, f.sessions.back()));
    EXPECT_TRUE(runs && runs->size() == 1);
    f.runs.push_back(runs->front().id);
  }
  return f;
}

TEST_F(SessionLookup, FindsARunThroughTheHintItLeftAndChecksTheHint) {
  const Fleet f = make_fleet(*this, 12);
  start();
  auto find = [&](std::size_t at) {
    auto found = rt::block_on(lookup::run_pool(state(), f.runs[at]));
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->run.id, f.runs[at]);
    EXPECT_EQ(found->workspace_id, f.workspaces[at]);
    EXPECT_EQ(found->pool, *rt::block_on(state().workspace_db(f.workspaces[at])));
  };

  // Unseen: the workspaces are asked in order; the place is noted, for the
  // run and for its session.
  find(7);
  EXPECT_EQ(opened(state(), f.workspaces).size(), 8u);
  EXPECT_EQ(lookup::run_places().find(f.runs[7]), f.workspaces[7]);
  EXPECT_EQ(lookup::session_places().find(f.sessions[7]), f.workspaces[7]);

  start();
  find(7);
  EXPECT_EQ(opened(state(), f.workspaces), (std::set<std::string>{f.workspaces[7]}));

  // A wrong hint, or one to a workspace that is gone, costs a scan and is
  // put right.
  lookup::run_places().remember(f.runs[5], f.workspaces[2]);
  find(5);
  EXPECT_EQ(lookup::run_places().find(f.runs[5]), f.workspaces[5]);
  lookup::run_places().remember(f.runs[6], new_uuid());
  find(6);

  // A deleted run is not found through its hint, which is dropped.
  sql(f.workspaces[7], "DELETE FROM assistant_runs WHERE id = '" + f.runs[7] + "'");
  auto gone = rt::block_on(lookup::run_pool(state(), f.runs[7]));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "Assistant run not found: " + f.runs[7]);
  EXPECT_EQ(lookup::run_places().find(f.runs[7]), std::nullopt);
}

// The newest page reads its session's pool from the hint alone and checks
// in its own read that the session is there.
TEST_F(SessionLookup, PageThroughAHintThatIsWrongOrStale) {
  const Fleet f = make_fleet(*this, 4);
  auto page = [&](const std::string& session) {
    return call("assistant_load_session_messages_page", {{"request", {{"sessionId", session}}}});
  };
  for (std::size_t at : {0u, 3u}) {
    auto r = page(f.sessions[at]);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["messages"], Json::array());
  }
  EXPECT_EQ(lookup::session_places().find(f.sessions[3]), f.workspaces[3]);

  // A hint to another workspace: that database has no such session, so
  // the workspaces are asked and the hint put right.
  lookup::session_places().remember(f.sessions[3], f.workspaces[0]);
  auto r = page(f.sessions[3]);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["totalCount"], 0);
  EXPECT_EQ(lookup::session_places().find(f.sessions[3]), f.workspaces[3]);

  // The session deleted: its hint leads nowhere and is dropped.
  sql(f.workspaces[3], "DELETE FROM assistant_sessions WHERE id = '" + f.sessions[3] + "'");
  EXPECT_EQ(
      err("assistant_load_session_messages_page", {{"request", {{"sessionId", f.sessions[3]}}}}),
      "Assistant session not found: " + f.sessions[3]);
  EXPECT_EQ(lookup::session_places().find(f.sessions[3]), std::nullopt);
}

}  // namespace
}  // namespace velk::testing
