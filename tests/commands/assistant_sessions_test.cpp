// The session commands and the history reads, through the command table on
// real workspace databases.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "assistant/engine/session_gate.h"
#include "assistant/store/repository.h"
#include "commands/workspace_commands_fixture.h"
#include "core/ids.h"
#include "core/json_raw.h"

namespace velk::testing {
namespace {

namespace fs = std::filesystem;
namespace repo = assistant::store;
using assistant::RunStatus;

// Keeps a copy of each event in arrival order, so a test can pick one by index. Emits lock mu, but
// the tests read and clear events without it, which relies on no command being under way at that
// moment.
class RecordingEmitter final : public EventEmitter {
 public:
  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mu);
    // The name is copied into a string because a string_view does not own its text and may dangle
    // once the call returns.
    events.emplace_back(std::string(event), payload);
  }
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> events;
};

// Compared as a prefix only, with rfind at position 0, since the text after the colon differs with
// each malformed request.
constexpr std::string_view kPageArgs =
    "invalid args `request` for command `assistant_load_session_messages_page`: ";

class AssistantSessions : public WorkspaceCommandsTest {
 public:
  // The recorder goes in before any test body runs, so events from the first command onward are
  // captured. GoogleTest builds a new fixture for each test, so none are carried over from another
  // one.
  AssistantSessions() {
    emitter_ = std::make_shared<RecordingEmitter>();
    app_.events = emitter_;
  }

  // A failed open is recorded as a test failure and gives nullptr. EXPECT is used because ASSERT
  // needs a function returning void, so the test goes on after a failure here.
  std::shared_ptr<db::Pool> pool(const std::string& ws) {
    auto p = rt::block_on(state().workspace_db(ws));
    EXPECT_TRUE(p) << p.error();
    return p ? *p : nullptr;
  }

  // The first column of every row, as text.
  std::vector<std::string> column(const std::string& ws, const std::string& query) {
    // The query is captured by value, so the job owns its text once it has been moved into the
    // pool.
    auto job = [query](SQLite::Database& db) {
      std::vector<std::string> out;
      SQLite::Statement s(db, query);
      while (s.executeStep()) out.push_back(s.getColumn(0).getString());
      return out;
    };
    auto r = rt::block_on(pool(ws)->run(std::move(job)));
    EXPECT_TRUE(r) << r.error().text();
    // A failed query has already been reported above; the empty vector only lets the caller carry
    // on.
    return r ? *r : std::vector<std::string>{};
  }
  // No row gives (none), which keeps a missing row apart from an empty text. A COUNT query has a
  // row even for an empty table, so its 0 is a real count.
  std::string one(const std::string& ws, const std::string& query) {
    auto rows = column(ws, query);
    return rows.empty() ? "(none)" : rows.front();
  }

  Json create_session(const std::string& ws, Json extra = Json::object()) {
    Json request = {{"context", {{"workspaceId", ws}}}};
    // The merge is shallow: a key in extra replaces the whole value under it. Passing a context in
    // extra would therefore drop the workspaceId set above, not add to it.
    request.update(extra);
    return ok("assistant_create_session", {{"request", request}});
  }
  std::string session_id(const std::string& ws, Json extra = Json::object()) {
    return create_session(ws, std::move(extra))["id"].get<std::string>();
  }

  // `n` text messages `{prefix}-00`, `{prefix}-01`, ... one millisecond apart
  // from `t0`, in one transaction; their ids oldest first.
  std::vector<std::string> seed(const std::string& ws, const std::string& session, int n,
                                std::int64_t t0, const std::string& prefix) {
    std::vector<std::string> ids;
    std::string statement = "BEGIN;";
    for (int i = 0; i < n; ++i) {
      // Ids are padded to three digits, so their text order matches their age up to 1000 messages.
      // With n 5, t0 1000 and prefix m the rows run from m-000 at 1000 to m-004 at 1004.
      ids.push_back(fmt::format("{}-{:03}", prefix, i));
      // Plain SQL is used so that the test sets created_at itself. The role is stored as JSON
      // text, hence the double quotes inside the SQL string, and the doubled braces are fmt's
      // escape for literal ones.
      statement += fmt::format(
          "INSERT INTO assistant_messages (id, session_id, role, content_json, "
          "provider_metadata_json, created_at) "
          "VALUES ('{0}', '{1}', '\"user\"', '[{{\"type\":\"text\",\"text\":\"{0}\"}}]', NULL, "
          "{2});",
          ids.back(), session, t0 + i);
    }
    sql(ws, statement + "COMMIT;");
    return ids;
  }

  Json page(const std::string& session, Json extra = Json::object()) {
    Json request = {{"sessionId", session}};
    // As in create_session, keys in extra win, so limit, before and includeAncestors are given
    // beside the session id.
    request.update(extra);
    return ok("assistant_load_session_messages_page", {{"request", request}});
  }
  static std::vector<std::string> ids_of(const Json& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(m["id"].get<std::string>());
    return out;
  }

  // Follows nextCursor until hasMore is false; every page's ids, newest page first.
  std::vector<std::vector<std::string>> walk(const std::string& session, std::uint32_t limit,
                                             bool ancestors) {
    std::vector<std::vector<std::string>> pages;
    Json extra = {{"limit", limit}, {"includeAncestors", ancestors}};
    // The bound turns a cursor that fails to advance into a test failure instead of an endless
    // loop. It is generous: the longest walk here reads 12 messages one at a time.
    for (int guard = 0; guard < 200; ++guard) {
      Json p = page(session, extra);
      pages.push_back(ids_of(p["messages"]));
      if (!p["hasMore"].get<bool>()) {
        // Checks on each page that the cursor and the flag agree: nextCursor is absent on the last
        // page and present on the others.
        EXPECT_FALSE(p.contains("nextCursor"));
        return pages;
      }
      EXPECT_TRUE(p.contains("nextCursor"));
      // Only the cursor changes between requests; the session, the limit and the ancestor flag
      // stay the same, even when the cursor has moved into a parent session.
      extra["before"] = p["nextCursor"];
    }
    ADD_FAILURE() << "the pages never end";
    return pages;
  }
  static std::vector<std::string> flatten_oldest_first(
      const std::vector<std::vector<std::string>>& pages) {
    // Pages arrive newest first, but inside a page the oldest message leads, so only the order of
    // pages is reversed. Pages {c, d} and {a, b} become a, b, c, d.
    std::vector<std::string> out;
    for (auto it = pages.rbegin(); it != pages.rend(); ++it)
      out.insert(out.end(), it->begin(), it->end());
    return out;
  }

  // Writes the run straight to the store, without going through a command, so a test can have a
  // run in a chosen status. A failed write is reported and gives a default run.
  assistant::AssistantRun add_run(const std::string& ws, const std::string& session,
                                  RunStatus status) {
    auto r =
        rt::block_on(repo::create_run(pool(ws), session, status, assistant::RunTrigger::UserMessage,
                                      "c", "openai", "m", std::nullopt, std::nullopt));
    EXPECT_TRUE(r) << r.error();
    return r ? *r : assistant::AssistantRun{};
  }

  std::shared_ptr<RecordingEmitter> emitter_;
};

template <class... T>
std::vector<std::string> cat(const T&... parts) {
  // The fold over the comma operator runs left to right, so the parts are joined in argument
  // order.
  std::vector<std::string> out;
  (out.insert(out.end(), parts.begin(), parts.end()), ...);
  return out;
}

// ---- create, get, list ------------------------------------------------------

TEST_F(AssistantSessions, CreateRefusalsStoreNothing) {
  const auto a = create();
  const auto b = create();
  const auto in_b = session_id(b);
  // Creating the session in b announced itself; that event is dropped here so the final check sees
  // only what the refused requests emit.
  emitter_->events.clear();
  // The last two cases share one message: a parent that exists in another workspace is treated
  // just like one that does not exist. The first two show that a context without a workspace id is
  // refused like an absent one.
  const std::pair<Json, std::string> cases[] = {
      {Json::object(), "Cannot create assistant session: session context has no workspace_id"},
      {{{"context", {{"spaceId", "x"}}}},
       "Cannot create assistant session: session context has no workspace_id"},
      {{{"context", {{"workspaceId", "nowhere"}}}}, "Workspace nowhere not found"},
      {{{"context", {{"workspaceId", a}}}, {"parentSessionId", "missing"}},
       "Parent assistant session not found in this workspace: missing"},
      {{{"context", {{"workspaceId", a}}}, {"parentSessionId", in_b}},
       "Parent assistant session not found in this workspace: " + in_b},
  };
  for (const auto& [request, text] : cases)
    EXPECT_EQ(err("assistant_create_session", {{"request", request}}), text) << json::dump(request);
  // A null context fails while the arguments are being read, so the text has the invalid args
  // form. An absent context gets past that stage and is refused by the command with its own
  // message.
  EXPECT_EQ(err("assistant_create_session", {{"request", {{"context", nullptr}}}})
                .rfind("invalid args `request` for command `assistant_create_session`: ", 0),
            0u);
  EXPECT_EQ(one(a, "SELECT COUNT(*) FROM assistant_sessions"), "0");
  // The one row in b is the session made during set-up; the refused request that named it as
  // parent added nothing there.
  EXPECT_EQ(one(b, "SELECT COUNT(*) FROM assistant_sessions"), "1");
  EXPECT_EQ(one(a, "SELECT COUNT(*) FROM assistant_session_links"), "0");
  EXPECT_TRUE(emitter_->events.empty());
}

TEST_F(AssistantSessions, CreatesAnnouncesAndLinksToItsParent) {
  const auto ws = create();
  const auto parent = session_id(ws);
  // The two clock readings bracket the command, so the link's stored time can be checked as a
  // range without a fixed clock.
  const auto before = now_ms();
  // The context names only agentWorkspaceId, which is enough to choose the workspace the session
  // is stored in.
  Json child = ok("assistant_create_session",
                  {{"request",
                    {{"kind", "background_job"},
                     {"title", "Later"},
                     {"context", {{"agentWorkspaceId", ws}, {"mcpServerIds", {"m1"}}}},
                     {"parentSessionId", parent}}}});
  const auto after = now_ms();
  const auto id = child["id"].get<std::string>();
  EXPECT_EQ(child["kind"], "background_job");
  EXPECT_EQ(child["title"], "Later");
  EXPECT_EQ(child["context"]["agentWorkspaceId"], ws);
  // The context comes back as it was sent; the workspace that was chosen is not filled in as
  // workspaceId.
  EXPECT_FALSE(child["context"].contains("workspaceId"));
  EXPECT_EQ(child["createdAt"], child["updatedAt"]);

  // Stored in the agent's workspace, as its get answers.
  EXPECT_EQ(ok("assistant_get_session", {{"sessionId", id}}), child);
  // The link has a kind of its own, rotation, which is separate from the session's kind
  // background_job sent in the request.
  EXPECT_EQ(one(ws,
                "SELECT parent_session_id || '|' || kind FROM assistant_session_links WHERE "
                "child_session_id = '" +
                    id + "'"),
            parent + "|rotation");
  const auto linked_at = std::stoll(one(
      ws, "SELECT created_at FROM assistant_session_links WHERE child_session_id = '" + id + "'"));
  EXPECT_GE(linked_at, before);
  EXPECT_LE(linked_at, after);

  // A bare request gets the defaults.
  Json plain = create_session(ws);
  EXPECT_EQ(plain["kind"], "interactive");
  // A title that was not given is left out of the answer, not sent as null.
  EXPECT_FALSE(plain.contains("title"));

  // Three sessions were created, in the order parent, child, plain, so index 1 below is the
  // child's event.
  ASSERT_EQ(emitter_->events.size(), 3u);
  const auto& [name, envelope] = emitter_->events[1];
  EXPECT_EQ(name, "assistant://event");
  EXPECT_EQ(envelope["sessionId"], id);
  EXPECT_FALSE(envelope.contains("runId"));
  EXPECT_EQ(envelope["event"]["type"], "session_created");
  // The event carries the same record the command answered with, so a listener needs no second
  // read.
  EXPECT_EQ(envelope["event"]["payload"]["session"], child);
}

// Stands in for a front end that can no longer receive events; the exception's text must reach the
// command's error.
struct ThrowingEmitter final : EventEmitter {
  void emit(std::string_view, const Json&) override {
    throw std::runtime_error("the window is gone");
  }
};

// An event that cannot go out fails the command; what it announced stays.
TEST_F(AssistantSessions, CreateAnswersAnEventFailure) {
  const auto ws = create();
  // The parent has to be made before the emitter is swapped, since creating it emits an event too.
  const auto parent = session_id(ws);
  app_.events = std::make_shared<ThrowingEmitter>();
  EXPECT_EQ(err("assistant_create_session",
                {{"request", {{"context", {{"workspaceId", ws}}}, {"parentSessionId", parent}}}}),
            "Failed to emit assistant event: the window is gone");
  // Two rows are the parent and the child whose event failed. Session and link both persist, so an
  // error from this command does not prove that nothing was stored, and a repeated request could
  // add another session.
  EXPECT_EQ(one(ws, "SELECT COUNT(*) FROM assistant_sessions"), "2");
  EXPECT_EQ(one(ws, "SELECT parent_session_id FROM assistant_session_links"), parent);
}

TEST_F(AssistantSessions, GetAndListAcrossWorkspaces) {
  EXPECT_EQ(ok("assistant_list_sessions"), Json::array());
  // An unknown session is answered with null, not with an error, unlike delete and the page
  // command.
  EXPECT_EQ(ok("assistant_get_session", {{"sessionId", "nobody"}}), nullptr);

  const auto a = create();
  const auto b = create();
  const auto a1 = session_id(a), a2 = session_id(a), b1 = session_id(b);
  // a2 and b1 tie; the workspaces' recency decides, then the database's own order.
  sql(a, "UPDATE assistant_sessions SET updated_at = 5000 WHERE id = '" + a2 +
             "';"
             "UPDATE assistant_sessions SET updated_at = 1000 WHERE id = '" +
             a1 + "'");
  sql(b, "UPDATE assistant_sessions SET updated_at = 5000 WHERE id = '" + b1 + "'");
  // The order is read from the index instead of assumed from the order of creation, as the
  // expected result depends on it.
  auto recency =
      state().workspace_index->read([](const WorkspaceIndex& i) { return i.ids_by_recency(); });
  ASSERT_TRUE(recency);
  // If b is the more recent workspace, the list must read b1, a2, a1; otherwise a2, b1, a1. In
  // both cases a1 comes last, with 1000 against 5000.
  const auto tied =
      recency->front() == a ? std::vector<std::string>{a2, b1} : std::vector<std::string>{b1, a2};

  Json listed = ok("assistant_list_sessions");
  EXPECT_EQ(ids_of(listed), (std::vector<std::string>{tied[0], tied[1], a1}));
  // Only the session id is given, so the command has to find by itself which workspace holds it.
  EXPECT_EQ(ok("assistant_get_session", {{"sessionId", b1}})["context"]["workspaceId"], b);
}

// ---- delete -------------------------------------------------------------------

TEST_F(AssistantSessions, DeleteRefusedWhileARunIsActive) {
  const auto ws = create();
  const auto id = session_id(ws);
  // The two messages are there to show that a refused delete removes nothing.
  seed(ws, id, 2, 1000, "m");
  for (auto status : {RunStatus::Queued, RunStatus::Running, RunStatus::WaitingForTool}) {
    auto run = add_run(ws, id, status);
    EXPECT_EQ(err("assistant_delete_session", {{"sessionId", id}}),
              "Wait for the current assistant run to finish before clearing the conversation.");
    EXPECT_EQ(one(ws, "SELECT COUNT(*) FROM assistant_messages"), "2");
    // Finishing the run before the next pass leaves just one active run at a time, so each status
    // is proved to block by itself. After the last pass no run is active and the delete goes
    // through.
    sql(ws, "UPDATE assistant_runs SET status = '\"completed\"' WHERE id = '" + run.id + "'");
  }
  EXPECT_EQ(ok("assistant_delete_session", {{"sessionId", id}}), true);
  // Deleting twice is an error, not a second true.
  EXPECT_EQ(err("assistant_delete_session", {{"sessionId", id}}),
            "Assistant session not found: " + id);
}

// The decision waits for the session's gate: a run that starts while the
// gate is held by someone else is seen.
TEST_F(AssistantSessions, DeleteDecidesUnderTheSessionGate) {
  const auto ws = create();
  const auto id = session_id(ws);
  // Declared outside the block so that the answer can be collected after the pass has been
  // released.
  std::future<CallResult> answer;
  {
    // The pass holds the session's gate until the closing brace, so the delete started on the next
    // line cannot get through before then.
    auto pass = rt::block_on(assistant::engine::session_gate(app_).enter(id));
    answer = call_async("assistant_delete_session", {{"sessionId", id}});
    // A timeout is the wanted outcome: with no active run yet, a delete that did not wait for the
    // gate could answer at once. The run is added only after this check, while the gate is still
    // held.
    EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    add_run(ws, id, RunStatus::Running);
  }
  auto r = answer.get();
  // The delete must see the run stored during its wait. Had it looked for active runs before
  // entering the gate, it would have found none and removed the session.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Wait for the current assistant run to finish before clearing the conversation.");
  EXPECT_EQ(one(ws, "SELECT COUNT(*) FROM assistant_sessions"), "1");
}

TEST_F(AssistantSessions, DeleteCascadesAndKeepsOtherSessions) {
  const auto ws = create();
  // A chain of three in which the middle session is deleted, so it has one link as a child and
  // another as a parent.
  const auto grandparent = session_id(ws);
  const auto parent = session_id(ws, {{"parentSessionId", grandparent}});
  const auto child = session_id(ws, {{"parentSessionId", parent}});
  seed(ws, parent, 3, 1000, "p");
  seed(ws, child, 2, 2000, "c");
  auto run = add_run(ws, parent, RunStatus::Completed);
  auto p = pool(ws);
  ASSERT_TRUE(
      rt::block_on(repo::create_tool_call(p, "call-1", run.id, parent, "read_file", Json::object(),
                                          assistant::ToolCallStatus::Completed)));
  // The message id is the last of the three seeded for the parent, p-000 to p-002.
  sql(ws,
      "INSERT INTO assistant_message_queue (message_id, session_id, connection_id, status, "
      "queued_at) "
      "VALUES ('p-002', '" +
          parent + "', 'c', 'pending', 1)");
  assistant::AssistantCompaction compaction;
  compaction.id = "k1";
  compaction.session_id = parent;
  compaction.protocol_id = "openai";
  compaction.model_id = "m";
  ASSERT_TRUE(rt::block_on(repo::create_compaction(p, compaction)));

  EXPECT_EQ(ok("assistant_delete_session", {{"sessionId", parent}}), true);
  // Each of these tables was given at least one row for the parent above, so a zero count below
  // means rows were really removed. A new table with a session_id belongs both here and in the
  // set-up.
  const std::string tables[] = {"assistant_messages", "assistant_runs", "assistant_tool_calls",
                                "assistant_message_queue", "assistant_compactions"};
  for (const auto& table : tables)
    EXPECT_EQ(one(ws, "SELECT COUNT(*) FROM " + table + " WHERE session_id = '" + parent + "'"),
              "0")
        << table;
  // Both links are gone, the one to the grandparent and the one to the child. The child is not
  // attached to the grandparent instead.
  EXPECT_EQ(one(ws, "SELECT COUNT(*) FROM assistant_session_links"), "0");
  EXPECT_EQ(one(ws, "SELECT COUNT(*) FROM assistant_sessions"), "2");

  // The child is now paged on its own.
  Json pg = page(child, {{"includeAncestors", true}, {"limit", 2}});
  EXPECT_EQ(ids_of(pg["messages"]), (std::vector<std::string>{"c-000", "c-001"}));
  // The limit equals the number of messages, and hasMore is still false because no ancestor is
  // left to read. With a parent, a full page gives true, as FullChildAtTheStartOfAParent shows.
  EXPECT_FALSE(pg["hasMore"].get<bool>());
  EXPECT_EQ(pg["totalCount"], 2);
}

TEST_F(AssistantSessions, DeleteRemovesOnlyTheSessionsStoredImages) {
  const auto ws = create();
  const auto id = session_id(ws);
  const auto other = session_id(ws);
  const fs::path images = root(ws) / ".velk" / "images";
  fs::create_directories(images);
  // The third name, gone, is mentioned in a message but never written to disk, so the delete must
  // cope with a file that is already missing.
  const auto shared = new_uuid() + ".png", kept = new_uuid() + ".png", gone = new_uuid() + ".jpg";
  for (const auto& name : {shared, kept}) std::ofstream(images / name) << "img";
  // A file in the workspace root but not in the image store, which a message can still name by
  // path.
  std::ofstream(root(ws) / "outside.png") << "img";

  auto image = [](const std::string& path) {
    return assistant::ContentPart{assistant::content_part::Image{new_uuid(), path, "image/png"}};
  };
  auto p = pool(ws);
  // The lambda returns void, which ASSERT needs; a failed ASSERT leaves only the lambda, not the
  // test.
  auto store = [&](const std::string& session, std::vector<assistant::ContentPart> parts) {
    auto r = rt::block_on(repo::create_message(p, session, assistant::MessageRole::User,
                                               std::move(parts), std::nullopt));
    ASSERT_TRUE(r) << r.error();
  };
  store(id, {image(".velk/images/" + shared)});
  // The shared image is named by two messages of the same session, so the same path turns up twice
  // in one delete.
  store(id, {image(".velk/images/" + shared), image(".velk/images/" + gone)});
  // Neither path lies in the image store: one names the file directly, the other goes up out of
  // the workspace and back in. Deleting the session must leave the file alone.
  store(id, {image("outside.png"), image("../" + ws + "/outside.png")});
  store(other, {image(".velk/images/" + kept)});

  EXPECT_EQ(ok("assistant_delete_session", {{"sessionId", id}}), true);
  EXPECT_FALSE(fs::exists(images / shared));
  // This file is in the same directory but belongs to the other session, so clearing the directory
  // as a whole would be wrong.
  EXPECT_TRUE(fs::exists(images / kept));
  EXPECT_TRUE(fs::exists(root(ws) / "outside.png"));

  // A store that is a link to another directory is not followed.
  const auto linked_ws = create();
  const auto linked = session_id(linked_ws);
  TempDir elsewhere;
  // The file has the very name the message refers to, so a delete that went through the link would
  // find it and remove it.
  std::ofstream(elsewhere.path() / shared) << "not ours";
  fs::create_directories(root(linked_ws) / ".velk");
  fs::create_directory_symlink(elsewhere.path(), root(linked_ws) / ".velk" / "images");
  auto q = pool(linked_ws);
  auto r = rt::block_on(repo::create_message(q, linked, assistant::MessageRole::User,
                                             {image(".velk/images/" + shared)}, std::nullopt));
  ASSERT_TRUE(r) << r.error();
  // The session is still deleted and the answer is true; only the files behind the link are left
  // untouched.
  EXPECT_EQ(ok("assistant_delete_session", {{"sessionId", linked}}), true);
  EXPECT_TRUE(fs::exists(elsewhere.path() / shared));
}

// ---- message pages ----------------------------------------------------------

TEST_F(AssistantSessions, PageSizeClampsAndBadRequestsAreRefused) {
  const auto ws = create();
  const auto id = session_id(ws);
  // One message more than the largest page holds, so hasMore stays true even when 500 come back.
  seed(ws, id, 501, 1000, "m");
  // Pairs of requested limit and page size served: null means the default of 100, 0 is raised to
  // 1, and 501 and 100000 are cut to 500.
  const std::pair<Json, std::size_t> sizes[] = {{nullptr, 100}, {0, 1},     {1, 1},
                                                {500, 500},     {501, 500}, {100000, 500}};
  for (const auto& [limit, size] : sizes) {
    Json p = page(id, {{"limit", limit}});
    EXPECT_EQ(p["messages"].size(), size) << limit;
    // Whatever its size, the first page ends with the newest message: 501 messages numbered from 0
    // make that m-500.
    EXPECT_EQ(p["messages"].back()["id"], "m-500") << limit;
    EXPECT_TRUE(p["hasMore"].get<bool>());
    EXPECT_EQ(p["totalCount"], 501);
  }
  // A null includeAncestors is refused, whereas a null limit, as above, or a null before counts as
  // not given. The fifth case is a cursor that lacks its createdAt and messageId.
  const Json bad[] = {
      {{"sessionId", id}, {"limit", -1}},
      {{"sessionId", id}, {"limit", 2.5}},
      {{"sessionId", id}, {"includeAncestors", "yes"}},
      {{"sessionId", id}, {"includeAncestors", nullptr}},
      {{"sessionId", id}, {"before", {{"sessionId", id}}}},
      {{"limit", 5}},
      "not a record",
  };
  for (const auto& request : bad) {
    auto e = err("assistant_load_session_messages_page", {{"request", request}});
    EXPECT_EQ(e.rfind(kPageArgs, 0), 0u) << json::dump(request) << ": " << e;
  }
  // The request is well formed, so this refusal comes from looking the session up and has no
  // invalid args prefix.
  EXPECT_EQ(err("assistant_load_session_messages_page", {{"request", {{"sessionId", "ghost"}}}}),
            "Assistant session not found: ghost");
}

TEST_F(AssistantSessions, PagesOfOneSession) {
  const auto ws = create();
  const auto id = session_id(ws);
  const auto empty = session_id(ws);
  auto ids = seed(ws, id, 5, 1000, "m");

  Json none = page(empty);
  // Comparing the whole record also proves that an empty session's page has no nextCursor key.
  EXPECT_EQ(none, (Json{{"messages", Json::array()},
                        {"toolCalls", Json::array()},
                        {"hasMore", false},
                        {"totalCount", 0}}));

  // The limit matches the five messages exactly, the boundary at which hasMore must already be
  // false. A null before starts at the newest message.
  Json exact = page(id, {{"limit", 5}, {"before", nullptr}});
  EXPECT_EQ(ids_of(exact["messages"]), ids);
  EXPECT_FALSE(exact["hasMore"].get<bool>());
  EXPECT_FALSE(exact.contains("nextCursor"));

  Json first = page(id, {{"limit", 4}});
  EXPECT_EQ(ids_of(first["messages"]), (std::vector<std::string>(ids.begin() + 1, ids.end())));
  EXPECT_TRUE(first["hasMore"].get<bool>());
  // The cursor names the oldest message on the page, m-001 stored at 1000 + 1, and the next page
  // begins strictly before it. That leaves only m-000.
  EXPECT_EQ(first["nextCursor"],
            (Json{{"sessionId", id}, {"createdAt", 1001}, {"messageId", "m-001"}}));
  Json rest = page(id, {{"limit", 4}, {"before", first["nextCursor"]}});
  EXPECT_EQ(ids_of(rest["messages"]), (std::vector<std::string>{"m-000"}));
  EXPECT_FALSE(rest["hasMore"].get<bool>());
  // The total covers the whole session, not what remains before the cursor: one message is
  // returned, but five are counted.
  EXPECT_EQ(rest["totalCount"], 5);

  EXPECT_EQ(ids_of(ok("assistant_load_session_messages", {{"sessionId", id}})), ids);
}

// Messages of one millisecond come in the order they were stored, whatever
// their ids, and a cursor between two of them splits them exactly.
TEST_F(AssistantSessions, SameMillisecondKeepsStoredOrder) {
  const auto ws = create();
  const auto id = session_id(ws);
  std::string statement = "BEGIN;";
  // The ids are neither ascending nor descending, so sorting by id in either direction would fail
  // the checks below.
  const std::vector<std::string> stored = {"zz", "bb", "yy", "aa"};
  for (const auto& m : stored)
    statement += fmt::format(
        "INSERT INTO assistant_messages (id, session_id, role, content_json, created_at) "
        "VALUES ('{}', '{}', '\"user\"', '[]', 7000);",
        m, id);
  sql(ws, statement + "COMMIT;");

  EXPECT_EQ(ids_of(page(id)["messages"]), stored);
  // With a limit of 1, each cursor falls between two messages of the same millisecond, so every
  // split is tried.
  EXPECT_EQ(flatten_oldest_first(walk(id, 1, false)), stored);
  Json tail = page(id, {{"limit", 2}});
  EXPECT_EQ(ids_of(tail["messages"]), (std::vector<std::string>{"yy", "aa"}));
  EXPECT_EQ(tail["nextCursor"],
            (Json{{"sessionId", id}, {"createdAt", 7000}, {"messageId", "yy"}}));
  // The time is equal for all four, so the cursor's message must be placed by stored order.
  // Comparing ids with yy would instead return bb and aa and lose zz.
  EXPECT_EQ(ids_of(page(id, {{"before", tail["nextCursor"]}})["messages"]),
            (std::vector<std::string>{"zz", "bb"}));
}

TEST_F(AssistantSessions, PagesContinueIntoAncestors) {
  const auto ws = create();
  const auto parent = session_id(ws);
  const auto child = session_id(ws, {{"parentSessionId", parent}});
  auto p = seed(ws, parent, 10, 1000, "p");
  auto c = seed(ws, child, 3, 5000, "c");

  Json first = page(child, {{"limit", 5}, {"includeAncestors", true}});
  // The child's three messages leave room for two of the five, filled with the newest of the
  // parent. The cursor then names p-008 in the parent, not a message of the session that was asked
  // for.
  EXPECT_EQ(ids_of(first["messages"]),
            (std::vector<std::string>{"p-008", "p-009", "c-000", "c-001", "c-002"}));
  EXPECT_TRUE(first["hasMore"].get<bool>());
  EXPECT_EQ(first["nextCursor"],
            (Json{{"sessionId", parent}, {"createdAt", 1008}, {"messageId", "p-008"}}));
  // With ancestors included the total spans the chain: 10 in the parent plus 3 in the child.
  EXPECT_EQ(first["totalCount"], 13);
  Json second =
      page(child, {{"limit", 5}, {"includeAncestors", true}, {"before", first["nextCursor"]}});
  EXPECT_EQ(ids_of(second["messages"]),
            (std::vector<std::string>{"p-003", "p-004", "p-005", "p-006", "p-007"}));

  Json alone = page(child, {{"limit", 5}});
  EXPECT_EQ(ids_of(alone["messages"]), c);
  // The parent's ten messages do not count as more unless ancestors are asked for.
  EXPECT_FALSE(alone["hasMore"].get<bool>());
  EXPECT_EQ(alone["totalCount"], 3);

  // A cursor in the parent resumes there, whichever session is asked for.
  Json resumed = page(
      child, {{"limit", 2},
              {"before", {{"sessionId", parent}, {"createdAt", 1005}, {"messageId", "p-005"}}}});
  // includeAncestors is not set, yet the parent's messages are served, because the cursor's
  // session decides where reading starts. The two just before p-005 are returned.
  EXPECT_EQ(ids_of(resumed["messages"]), (std::vector<std::string>{"p-003", "p-004"}));
}

// Every message of a three-session chain once, in order, at every page size;
// messages added to the newest session while paging do not disturb the walk.
TEST_F(AssistantSessions, WalkingAChainVisitsEveryMessageOnce) {
  const auto ws = create();
  const auto a = session_id(ws);
  const auto b = session_id(ws, {{"parentSessionId", a}});
  // A session without messages sits between b and c, so the walk must carry on through it and not
  // take it for the end.
  const auto empty = session_id(ws, {{"parentSessionId", b}});
  const auto c = session_id(ws, {{"parentSessionId", empty}});
  auto in_a = seed(ws, a, 4, 1000, "a");
  auto in_b = seed(ws, b, 3, 2000, "b");
  auto in_c = seed(ws, c, 5, 3000, "c");
  const auto all = cat(in_a, in_b, in_c);
  // The chain holds 4 + 3 + 5 = 12 messages. The limits cover single steps, pages that end on a
  // session's edge, such as 5 for c, pages that cross edges, the exact total, and one beyond it.
  for (std::uint32_t limit : {1u, 2u, 3u, 5u, 7u, 12u, 13u}) {
    EXPECT_EQ(flatten_oldest_first(walk(c, limit, true)), all) << limit;
    EXPECT_EQ(flatten_oldest_first(walk(c, limit, false)), in_c) << limit;
  }

  Json extra = {{"limit", 3}, {"includeAncestors", true}};
  Json first = page(c, extra);
  // The first page held c-002 to c-004, so the cursor is already fixed when these newer messages
  // arrive. Older pages are counted back from that cursor, not by an offset from the newest, and
  // so do not shift.
  seed(ws, c, 2, 9000, "late");
  std::vector<std::string> older;
  // There is no loop condition: the initialiser sets the first cursor and the break on hasMore is
  // the only way out.
  for (extra["before"] = first["nextCursor"];;) {
    Json p = page(c, extra);
    const auto ids = ids_of(p["messages"]);
    // Each page is older than those before it, so it goes in at the front.
    older.insert(older.begin(), ids.begin(), ids.end());
    if (!p["hasMore"].get<bool>()) break;
    extra["before"] = p["nextCursor"];
  }
  // Equality with the original twelve proves nothing was skipped or repeated and that the late
  // messages did not slip in.
  EXPECT_EQ(cat(older, ids_of(first["messages"])), all);
}

TEST_F(AssistantSessions, FullChildAtTheStartOfAParent) {
  const auto ws = create();
  const auto parent = session_id(ws);
  const auto child = session_id(ws, {{"parentSessionId", parent}});
  // Only the child gets messages; the parent stays empty.
  seed(ws, child, 3, 1000, "c");
  Json full = page(child, {{"limit", 3}, {"includeAncestors", true}});
  // The child fills the page exactly, and an ancestor remains to be read, so hasMore is true
  // although that ancestor turns out to be empty. A reader must therefore accept a last page
  // without messages.
  EXPECT_TRUE(full["hasMore"].get<bool>());
  ASSERT_TRUE(full.contains("nextCursor"));
  Json after =
      page(child, {{"limit", 3}, {"includeAncestors", true}, {"before", full["nextCursor"]}});
  EXPECT_EQ(after["messages"], Json::array());
  EXPECT_FALSE(after["hasMore"].get<bool>());
  EXPECT_FALSE(after.contains("nextCursor"));
  // Without ancestors the same full page is the end.
  EXPECT_FALSE(page(child, {{"limit", 3}})["hasMore"].get<bool>());
}

// Links that loop (written by hand: the commands never make one) end the
// reading where the loop closes.
TEST_F(AssistantSessions, LoopOfLinksEnds) {
  const auto ws = create();
  const auto a = session_id(ws);
  const auto b = session_id(ws, {{"parentSessionId", a}});
  // The first link makes a the parent of b; this one makes b the parent of a and closes the loop.
  sql(ws,
      "INSERT INTO assistant_session_links (child_session_id, parent_session_id, kind, created_at) "
      "VALUES ('" +
          a + "', '" + b + "', 'rotation', 1)");
  // With no messages to fill a page, the limit cannot stop the reading, so the end has to come
  // from noticing the loop.
  Json empty = page(b, {{"includeAncestors", true}});
  EXPECT_EQ(empty["messages"], Json::array());
  EXPECT_FALSE(empty["hasMore"].get<bool>());
  auto in_a = seed(ws, a, 2, 1000, "a");
  auto in_b = seed(ws, b, 2, 2000, "b");
  Json both = page(b, {{"includeAncestors", true}});
  EXPECT_EQ(ids_of(both["messages"]), cat(in_a, in_b));
  // Each session is counted once, 2 + 2, although the links lead back to b.
  EXPECT_EQ(both["totalCount"], 4);
}

TEST_F(AssistantSessions, PageBringsTheToolCallsItMentions) {
  const auto ws = create();
  const auto id = session_id(ws);
  auto run = add_run(ws, id, RunStatus::Completed);
  auto p = pool(ws);
  for (const char* call : {"call-a", "call-b", "call-unmentioned"})
    ASSERT_TRUE(rt::block_on(repo::create_tool_call(
        p, call, run.id, id, "read_file", Json::object(), assistant::ToolCallStatus::Completed)));
  using namespace assistant::content_part;
  auto store = [&](std::vector<assistant::ContentPart> parts) {
    ASSERT_TRUE(rt::block_on(repo::create_message(p, id, assistant::MessageRole::Assistant,
                                                  std::move(parts), std::nullopt)));
  };
  // The message names call-b first, the reverse of the order in which the calls were created, so
  // the page's order cannot come from the message.
  store({ToolUse{"call-b", "read_file", Json::object()},
         ToolUse{"call-a", "read_file", Json::object()}});
  // Both calls are mentioned a second time here, and call-gone has no stored row: the page must
  // drop the repeats and leave out the missing one without failing.
  store({ToolResult{"call-b", Json("ok")}, ToolResult{"call-a", Json("ok")},
         ToolResult{"call-gone", Json("x")}});

  Json pg = page(id);
  std::vector<std::string> calls;
  for (const auto& t : pg["toolCalls"]) calls.push_back(t["id"].get<std::string>());
  EXPECT_EQ(calls, (std::vector<std::string>{"call-a", "call-b"}));  // by start, each once

  Json listed = ok("assistant_list_tool_calls", {{"request", {{"sessionId", id}}}});
  // The session's own list includes call-unmentioned, which the page leaves out because no message
  // on it names that call.
  EXPECT_EQ(listed.size(), 3u);
  auto other = add_run(ws, id, RunStatus::Completed);
  // The second run has no tool calls, so filtering by it gives an empty list and shows that runId
  // really narrows the result.
  EXPECT_EQ(
      ok("assistant_list_tool_calls", {{"request", {{"sessionId", id}, {"runId", other.id}}}}),
      Json::array());
  // A null runId means no filter, the same as leaving it out.
  EXPECT_EQ(ok("assistant_list_tool_calls", {{"request", {{"sessionId", id}, {"runId", nullptr}}}})
                .size(),
            3u);

  Json runs = ok("assistant_list_runs", {{"sessionId", id}});
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0]["id"], other.id);  // newest first
}

// The page is written from the stored columns: byte for byte the page its
// decoded records give, for every kind of part and every text the store
// holds.
TEST_F(AssistantSessions, PageAsStoredIsThePageOfItsRecords) {
  const auto ws = create();
  const auto id = session_id(ws);
  auto run = add_run(ws, id, RunStatus::Completed);
  auto p = pool(ws);
  // Holds characters JSON must escape, multi-byte UTF-8 and bytes that are not valid UTF-8. The
  // zero byte is added as a char because a string built from a literal would end there.
  const std::string awkward =
      std::string("quote \" backslash \\ slash / tab \t nl \n cr \r bell \x07 nul ") + '\0' +
      " del \x7f \xc3\xa9 \xf0\x9f\x98\x80 bad \xff\xfe \xed\xa0\x80 end";
  ASSERT_TRUE(rt::block_on(repo::create_tool_call(
      p, "call-1", run.id, id, "read_file", Json{{"z", 1}, {"a", {{"y", 1.5}, {"b", awkward}}}},
      assistant::ToolCallStatus::Running)));
  // Fills the call's result and error as well, so those columns are also compared; call-2 leaves
  // them unset.
  ASSERT_TRUE(rt::block_on(repo::update_tool_call(p, "call-1", assistant::ToolCallStatus::Failed,
                                                  Json{{"out", awkward}, {"n", -3}}, awkward)));
  ASSERT_TRUE(rt::block_on(repo::create_tool_call(
      p, "call-2", run.id, id, "write_file", Json(nullptr), assistant::ToolCallStatus::Pending)));
  using namespace assistant::content_part;
  auto store = [&](std::vector<assistant::ContentPart> parts,
                   std::optional<Json> metadata = std::nullopt) {
    ASSERT_TRUE(rt::block_on(repo::create_message(p, id, assistant::MessageRole::Assistant,
                                                  std::move(parts), std::move(metadata))));
  };
  store({Text{awkward}}, Json{{"b", 1}, {"a", {{"\xc3\xa9", awkward}, {"A", Json::array()}}}});
  store({Thinking{"hm", "sig"}, Thinking{awkward, std::nullopt}, Text{""}});
  // The numbers sit at awkward edges: the largest unsigned 64-bit value, and -9007199254740993,
  // which a double cannot hold exactly. Either would change if the page passed it through floating
  // point.
  store({ToolUse{"call-1", "read_file",
                 Json{{"path", awkward},
                      {"f", 1e-7},
                      {"g", 0.1},
                      {"big", 18446744073709551615u},
                      {"neg", -9007199254740993},
                      {"list", Json::array({nullptr, true, false, Json::object()})}}},
         ToolUse{"call-2", "write_file", Json(nullptr)}});
  store({ToolResult{"call-1", Json{{"ok", false}}, 5, 6},
         ToolResult{"call-2", Json(nullptr), std::nullopt, 7}});
  // One image has every optional field and the other has none, with 4294967295 as the largest
  // 32-bit height.
  store({Image{"img", ".velk/images/img.png", "image/png", awkward, 640, 4294967295u},
         Image{"img2", ".velk/images/img2.png", "image/png", std::nullopt, std::nullopt,
               std::nullopt}});
  // A message without parts must still give an empty content list.
  store({});

  // Builds the expected page from the repository's decoded records, independently of the raw text
  // being tested. It leaves has_more and next_cursor at their defaults, which fits a page that
  // holds the whole session.
  auto decoded = [&] {
    assistant::AssistantMessagePage expected;
    expected.messages = *rt::block_on(repo::list_messages(p, id));
    expected.tool_calls = *rt::block_on(repo::list_tool_calls_by_ids(p, {"call-1", "call-2"}));
    expected.total_count = static_cast<std::uint32_t>(expected.messages.size());
    return expected;
  };
  auto r =
      call_async("assistant_load_session_messages_page", {{"request", {{"sessionId", id}}}}).get();
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(json::is_raw(*r));  // written from the columns, not decoded
  // The comparison is on text, not on parsed values, so key order, escapes and number formatting
  // must match as well.
  EXPECT_EQ(std::string(json::raw_text(*r)), json::dump(json::to_value(decoded())));

  // A page that stops short of the oldest message carries its cursor.
  auto part = call_async("assistant_load_session_messages_page",
                         {{"request", {{"sessionId", id}, {"limit", 2}}}})
                  .get();
  ASSERT_TRUE(part && json::is_raw(*part));
  auto expected = decoded();
  // Keeps the newest two of the six messages, the one with images and the one without parts.
  // Neither names a tool call, so the call list is emptied, while total_count stays at 6.
  expected.messages.erase(expected.messages.begin(), expected.messages.end() - 2);
  expected.tool_calls.clear();
  expected.has_more = true;
  const auto& oldest = expected.messages.front();
  // The cursor is taken from the older of the two kept messages, the point where the next page
  // would begin.
  expected.next_cursor =
      assistant::AssistantMessageCursor{oldest.session_id, oldest.created_at, oldest.id};
  EXPECT_EQ(std::string(json::raw_text(*part)), json::dump(json::to_value(expected)));
}

// A row the app did not write so is read by decoding it, and the page then
// carries what the records say, as it always did.
TEST_F(AssistantSessions, RowsNotAsTheAppWritesThemAreDecoded) {
  const auto ws = create();
  // The role and content are pasted between SQL quotes, while metadata is pasted as it stands, so
  // it must be NULL or bring its own quotes. A null expected_content marks a row that cannot be
  // read at all.
  struct Case {
    std::string role, content, metadata;
    Json expected_content;
  };
  const Json text_a = Json::array({{{"type", "text"}, {"text", "a"}}});
  auto use = [](Json arguments) {
    return Json::array({{{"type", "tool_use"},
                         {"tool_call_id", "c"},
                         {"tool_name", "t"},
                         {"arguments", arguments}}});
  };
  // Most rows are readable but spelled differently from what the app writes. Stored 1.50, for
  // instance, would be served as 1.5, so copying the column would give other bytes. Three cannot
  // be decoded: the number 007, metadata that repeats a key, and text that is not JSON.
  const std::vector<Case> cases = {
      {"\"user\"", R"([ {"type":"text","text":"a"} ])", "NULL", text_a},
      {"\"user\"", R"([{"text":"a","type":"text"}])", "NULL", text_a},
      {"\"user\"", R"([["text","a"]])", "NULL", text_a},
      {"\"user\"", R"([{"type":"text","text":"\u0061"}])", "NULL", text_a},
      {"\"user\"", R"([{"type":"text","text":"a","extra":1}])", "NULL", text_a},
      {"\"user\"", R"([{"type":"thinking","text":"a","signature":null}])", "NULL",
       Json::array({{{"type", "thinking"}, {"text", "a"}}})},
      {"\"user\"", R"([{"type":"tool_use","tool_call_id":"c","tool_name":"t"}])", "NULL",
       use(nullptr)},
      {"\"user\"",
       R"([{"type":"tool_use","tool_call_id":"c","tool_name":"t","arguments":{"b":1,"a":2}}])",
       "NULL", use({{"a", 2}, {"b", 1}})},
      {"\"user\"",
       R"([{"type":"tool_use","tool_call_id":"c","tool_name":"t","arguments":{"n":1.50}}])", "NULL",
       use({{"n", 1.5}})},
      {"\"user\"",
       R"([{"type":"tool_use","tool_call_id":"c","tool_name":"t","arguments":{"n":007}}])", "NULL",
       Json()},
      {"{\"user\":null}", R"([{"type":"text","text":"a"}])", "NULL", text_a},
      {"\"user\"", R"([{"type":"text","text":"a"}])", R"('{"b":1,"a":2}')", text_a},
      {"\"user\"", R"([{"type":"text","text":"a"}])", R"('{"a":1,"a":2}')", Json()},
      {"\"user\"", "not json", "NULL", Json()},
      {"\"user\"", R"([{"type":"text","text":"a"}] )", "NULL", text_a},
  };
  for (const auto& c : cases) {
    // A new session for each case keeps the page to a single message, and keeps an unreadable row
    // from failing the cases after it.
    const auto id = session_id(ws);
    // The braces inside the contents are safe from fmt, which reads placeholders only in the
    // format string and not in its arguments.
    sql(ws, fmt::format(
                "INSERT INTO assistant_messages (id, session_id, role, content_json, "
                "provider_metadata_json, created_at) VALUES ('m-{0}', '{0}', '{1}', '{2}', {3}, 1)",
                id, c.role, c.content, c.metadata));
    auto r = call_async("assistant_load_session_messages_page", {{"request", {{"sessionId", id}}}})
                 .get();
    // The full history is read from the same row as a reference, so page and history must agree on
    // success and on failure alike.
    auto listed = call("assistant_load_session_messages", {{"sessionId", id}});
    if (c.expected_content.is_null()) {
      // Not to be read at all: the page says why, as the full history does.
      ASSERT_FALSE(r) << c.content << " " << c.metadata;
      ASSERT_FALSE(listed);
      EXPECT_NE(r.error().find("Failed to parse"), std::string::npos) << r.error();
      continue;
    }
    ASSERT_TRUE(r) << c.content << ": " << r.error();
    // Shows which path was taken: a result that is not raw was built from decoded records, not
    // copied from the columns.
    EXPECT_FALSE(json::is_raw(*r)) << c.content << " " << c.metadata;
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ((*r)["messages"].size(), 1u);
    EXPECT_EQ((*r)["messages"][0]["content"], c.expected_content) << c.content;
    EXPECT_EQ((*r)["messages"], *listed) << c.content;
  }
}

// ---- images -------------------------------------------------------------------

TEST_F(AssistantSessions, ConnectionSupportsImages) {
  // Both connections exist and differ in their protocol, the second naming one that is unknown.
  set_app_config([](AppConfig& c) {
    ProviderConnection http;
    http.id = "http";
    http.protocol_id = "openai";
    ProviderConnection other;
    other.id = "other";
    other.protocol_id = "unheard-of";
    c.provider_connections = {http, other};
  });
  EXPECT_EQ(ok("assistant_connection_supports_images", {{"connectionId", "http"}}), true);
  // An unknown protocol is answered with false; only an unknown connection id is an error.
  EXPECT_EQ(ok("assistant_connection_supports_images", {{"connectionId", "other"}}), false);
  EXPECT_EQ(err("assistant_connection_supports_images", {{"connectionId", "nope"}}),
            "Provider connection not found: nope");
}

}  // namespace
}  // namespace velk::testing
