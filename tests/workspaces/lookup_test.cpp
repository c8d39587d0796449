#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "commands/workspace_commands_fixture.h"
#include "core/ids.h"
#include "workspaces/lookup.h"

namespace velk::testing {
namespace {

namespace lookup = workspaces::lookup;
using SessionLookup = WorkspaceCommandsTest;

TEST(SessionPlaces, KeepsOnlyCanonicalIdsAndStaysWithinItsLimit) {
  lookup::SessionPlaces places;
  const std::string id = new_uuid();
  std::string upper = id;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& odd : {upper, "{" + id + "}", id.substr(1), std::string(36, '-'), std::string()}) {
    places.remember(odd, "w");
    EXPECT_EQ(places.find(odd), std::nullopt) << odd;
  }
  EXPECT_EQ(places.size(), 0u);

  places.remember(id, "w1");
  places.remember(id, "w2");
  EXPECT_EQ(places.find(id), "w2");
  places.forget(id);
  EXPECT_EQ(places.find(id), std::nullopt);

  for (std::size_t i = 0; i <= lookup::SessionPlaces::kLimit; ++i) places.remember(new_uuid(), "w");
  EXPECT_LE(places.size(), lookup::SessionPlaces::kLimit);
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

  auto find = [&](const std::string& session) { return rt::block_on(lookup::session_pool(state(), session)); };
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

}  // namespace
}  // namespace velk::testing
