// Path grants end to end inside the process: fs_request_grant asks through
// the application's registry, the decision command only lets the user
// narrow the request, an allow-always grant is saved with its origin, and
// the request's path is canonicalised before anything is asked.
#include "commands/path_grants.h"

#include <gtest/gtest.h>

#include "assistant/sandbox/profile.h"
#include "assistant/tools/local_grant.h"
#include "fixture.h"
#include "support/env_var.h"

namespace velk {
namespace {

namespace fs = std::filesystem;
namespace ap = assistant::approvals;
using testing::ToolResult;

// Starts a tool call that blocks on a user decision, reads the request id from the recorded event,
// answers through the decision command and then takes the result from the call's future. The order
// matters: the id is known only once the event is recorded, and an uncovered call finishes only
// after a decision, a cancellation or a superseding request. Within a test, requests share one
// workspace and one event recorder, so ids are found by their position among the request events.
// The plain tests at the end call the validation and canonicalisation functions directly, without
// registry or events.
class PathGrants : public testing::ApprovalsTest {
 protected:
  PathGrants() {
    outside_ = home_.root() / "outside";
    fs::create_directories(outside_ / "sub");
  }
  std::future<ToolResult> ask(assistant::tools::ToolExecutionContext c, const fs::path& path,
                              const std::string& access = "read_only") {
    return start_tool(std::move(c), "fs_request_grant",
                      {{"path", path.string()}, {"access", access}, {"reason", "needs it"}});
  }
  // `n` counts request events from 0 since the recorder was last cleared. The lookup waits for the
  // event, so tests also call this just to be sure that a request has been announced.
  std::string request_id(std::size_t n = 0) {
    return events_->nth("path-grants://request", n)["requestId"].get<std::string>();
  }
  Json decide(const std::string& id, Json decision) {
    return ok("submit_path_grant_decision", {{"requestId", id}, {"decision", std::move(decision)}});
  }
  std::vector<FilesystemPathGrant> saved_grants() {
    return load(ws_).find_agent(agent_)->execution.filesystem.extra_paths;
  }
  fs::path outside_;
};

TEST_F(PathGrants, AllowAlwaysIsSavedAndAppliesFromTheNextCall) {
  // These lists are handed to a second context of r1 further down, which is how a later call of
  // the same run sees what this one was granted.
  auto lists = assistant::tools::RunLists::create();
  auto call = ask(context("r1", {}, lists), outside_);
  const Json request = events_->nth("path-grants://request");
  const std::string id = request["requestId"];
  EXPECT_EQ(json::dump(request), R"({"requestId":")" + id + R"(","workspaceId":")" + ws_ +
                                     R"(","agentId":")" + agent_ +
                                     R"(","agentName":null,"requestedPath":")" + outside_.string() +
                                     R"(","requestedAccess":"read_only","reason":"needs it"})");
  EXPECT_EQ(ok("list_pending_path_grant_requests", {{"workspaceId", ws_}}), Json::array({request}));
  EXPECT_EQ(ok("list_pending_path_grant_counts"), Json({{ws_, 1}}));

  // The answer's trailing slash is dropped: `outside/` is sent, and both the tool result and the
  // saved grant carry `outside`.
  EXPECT_EQ(decide(id, {{"kind", "allowAlways"},
                        {"path", outside_.string() + "/"},
                        {"access", "read_only"},
                        {"scope", "agent"}}),
            nullptr);
  auto r = call.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(json::dump(*r), R"({"access":"read_only","granted":true,"path":")" + outside_.string() +
                                R"(","scope":"always"})");
  auto grants = saved_grants();
  ASSERT_FALSE(grants.empty());
  EXPECT_EQ(grants.back().path, outside_.string());
  EXPECT_EQ(grants.back().access, FilesystemPathAccess::ReadOnly);
  ASSERT_TRUE(grants.back().origin);
  EXPECT_EQ(std::get<grant_origin::Approval>(*grants.back().origin).reason, "needs it");
  EXPECT_EQ(events_->trail("path-grants://attention").back(),
            "path-grants://attention "
            R"({"workspaceId":")" +
                ws_ + R"(","pendingCount":0})");

  // A new run with the saved settings has it; the same run has it as a
  // session grant.
  events_->clear();
  // Asking for `sub` shows that a grant of a directory covers what lies below it. Nobody answers
  // these calls, so get() returns only because no request is made.
  for (auto c : {context("r2"), context("r1", {}, lists)}) {
    auto covered = ask(c, outside_ / "sub").get();
    ASSERT_TRUE(covered) << covered.error();
    EXPECT_EQ((*covered)["scope"], "already-granted");
  }
  EXPECT_TRUE(events_->trail("path-grants://").empty());

  // Saved again with the same access: the grant and the stamps stay.
  const auto before = load(ws_);
  // The saved grant is read-only and does not cover read_write, so this call asks again. The
  // answer narrows it to read_only, which is exactly what is already saved. The id is at index 0
  // because the events were cleared above.
  auto rw = ask(context("r3"), outside_, "read_write");
  EXPECT_EQ(decide(request_id(), {{"kind", "allowAlways"},
                                  {"path", outside_.string()},
                                  {"access", "read_only"},
                                  {"scope", "agent"}}),
            nullptr);
  ASSERT_TRUE(rw.get());
  EXPECT_EQ(load(ws_), before);
}

TEST_F(PathGrants, DenyAndNarrowedAllowOnce) {
  // Both calls get a copy of this context, yet their notices and session grants are read back
  // through `c`: copies share the run's lists.
  auto c = context("r1");
  const auto stored = saved_grants();
  auto denied = ask(c, outside_);
  EXPECT_EQ(decide(request_id(0), {{"kind", "deny"}}), nullptr);
  const std::string text = "User denied path grant for `" + outside_.string() + "`";
  EXPECT_EQ(denied.get().error(), text);
  // Taking the notices also empties the list, which is why the grant notice at the end of the test
  // is found at index 0 and not behind the denial.
  auto notices = c.take_notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].kind, assistant::RunNoticeKind::PathGrantDenied);
  EXPECT_EQ(notices[0].message, text);

  auto once = ask(c, outside_, "read_write");
  // The array form of a decision: its tag, then path and access. It narrows both at once, from
  // `outside` with read_write to `outside/sub` with read_only, and the result reports the narrowed
  // path.
  EXPECT_EQ(
      decide(request_id(1), Json::array({"allowOnce", (outside_ / "sub").string(), "read_only"})),
      nullptr);
  auto r = once.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["path"], (outside_ / "sub").string());
  EXPECT_EQ((*r)["scope"], "once");
  EXPECT_EQ((*r)["note"].get<std::string>().size(), 165u);
  EXPECT_EQ(c.session_grants_snapshot().size(), 1u);
  EXPECT_EQ(saved_grants(), stored) << "a once-grant is not saved";
  EXPECT_EQ(c.take_notices()[0].message,
            "User granted `" + (outside_ / "sub").string() + "` (read_only) for this run");
}

// Refused decisions remove the request and end the waiting run; a second
// answer finds nothing.
TEST_F(PathGrants, RefusedDecisionsEndTheRun) {
  // Kept by the test to see that a refused decision cancels the run itself and does not merely
  // fail the one call.
  rt::CancellationToken token;
  auto call = ask(context("r1", token), outside_);
  const std::string id = request_id();
  // `outside/..` resolves to the parent directory, which is wider than the request. The message
  // quotes the path as it was sent, not its normalised form.
  EXPECT_EQ(err("submit_path_grant_decision", {{"requestId", id},
                                               {"decision",
                                                {{"kind", "allowOnce"},
                                                 {"path", (outside_ / "..").string()},
                                                 {"access", "read_only"}}}}),
            "Approval path `" + (outside_ / "..").string() + "` is not the requested path `" +
                outside_.string() +
                "` or a descendant of it; the modal may only narrow, not widen");
  EXPECT_EQ(call.get().error(), "run cancelled");
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_EQ(
      err("submit_path_grant_decision", {{"requestId", id}, {"decision", {{"kind", "deny"}}}}),
      "No pending path-grant with request_id `" + id + "` (already resolved or cleared)");
  // The request is already gone, yet the error is about the variant: the decision is decoded
  // before the id is looked up. Only the first 90 characters are compared, which end at the comma.
  EXPECT_EQ(
      err("submit_path_grant_decision", {{"requestId", id}, {"decision", {{"kind", "maybe"}}}})
          .substr(0, 90),
      "invalid args `decision` for command `submit_path_grant_decision`: unknown variant `maybe`,");

  // A session without an agent cannot save "always".
  auto no_agent = context("r2");
  // The pending entry takes its agent from this field. Without it there are no agent settings to
  // save into, and the refused save ends the waiting run as well.
  no_agent.automation_id.reset();
  auto lone = ask(no_agent, outside_);
  EXPECT_EQ(err("submit_path_grant_decision", {{"requestId", request_id(1)},
                                               {"decision",
                                                {{"kind", "allowAlways"},
                                                 {"path", outside_.string()},
                                                 {"access", "read_only"},
                                                 {"scope", "agent"}}}}),
            "Cannot persist path grant: pending entry has no agent_id");
  EXPECT_EQ(lone.get().error(), "run cancelled");
}

TEST_F(PathGrants, ACancelledRunAndASupersedingCallLeaveNothingPending) {
  rt::CancellationToken token;
  auto first = ask(context("r1", token), outside_);
  // Waiting for each event before starting the next call fixes the order of the requests. Without
  // it, which one supersedes which would depend on scheduling.
  request_id(0);
  auto other_access = ask(context("r1", token), outside_, "read_write");
  request_id(1);
  // Run, path and access equal those of `first`, so that request is replaced. `other_access`
  // differs in its access and stays, which leaves two of the three requests pending.
  auto second = ask(context("r1", token), outside_);
  EXPECT_EQ(first.get().error(),
            "Path-grant request was superseded by a newer request for the same path before a "
            "decision was made");
  // The newer request registers in a lock scope of its own, after the
  // older one was answered.
  EXPECT_TRUE(testing::eventually([&] {
    return ok("list_pending_path_grant_counts") == Json({{ws_, 2}});
  }));
  // The three contexts were built with this one token, so a single cancel ends both calls that
  // still wait.
  token.cancel();
  EXPECT_EQ(second.get().error(), "run cancelled");
  EXPECT_EQ(other_access.get().error(), "run cancelled");
  // One resolved event for the superseded request and one for each of the two cancelled ones make
  // three. They may arrive after the calls have returned their results, hence the polling.
  EXPECT_TRUE(
      testing::eventually([&] { return events_->trail("path-grants://resolved").size() == 3; }));
  EXPECT_TRUE(testing::eventually(
      [&] { return rt::block_on(state().pending_path_grants.counts_snapshot()).empty(); }));
  EXPECT_EQ(ok("list_pending_path_grant_requests", {{"workspaceId", ws_}}), Json::array());
}

TEST(PathGrantDecisions, OnlyNarrowTheRequest) {
  testing::TempDir dir;
  const fs::path req = dir.path() / "proj";
  fs::create_directories(req / "sub");
  // By its text `proj/link` is a descendant of the request, but it leads outside. Following the
  // link is what makes the check refuse it.
  fs::create_directory_symlink("/etc", req / "link");
  ap::PathGrantRequest ro{"id", {}, {}, {}, req.string(), FilesystemPathAccess::ReadOnly, "r"};
  ap::PathGrantRequest rw = ro;
  rw.requested_access = FilesystemPathAccess::ReadWrite;
  const std::string widen = "the modal may only narrow, not widen";
  const std::string upgrade =
      "Approval may not upgrade access from read_only to read_write; the modal may only downgrade";
  // `proj//sub/./` normalises to `proj/sub` and passes. `projects` begins with the same text as
  // `proj` but is a sibling, so the comparison has to go by path component and not by string
  // prefix. `proj/sub` is relative and is refused even though the names match.
  struct Case {
    const ap::PathGrantRequest* request;
    std::string path;
    FilesystemPathAccess access;
    std::string error;  // a fragment; empty: passes
  } cases[] = {
      {&ro, req.string(), FilesystemPathAccess::ReadOnly, ""},
      {&ro, req.string() + "//sub/./", FilesystemPathAccess::ReadOnly, ""},
      {&rw, (req / "sub").string(), FilesystemPathAccess::ReadOnly, ""},
      {&ro, req.parent_path().string(), FilesystemPathAccess::ReadOnly, widen},
      {&ro, req.string() + "ects", FilesystemPathAccess::ReadOnly, widen},
      {&ro, (req / ".." / ".." / ".ssh").string(), FilesystemPathAccess::ReadOnly, widen},
      {&ro, (req / "link").string(), FilesystemPathAccess::ReadOnly, widen},
      {&ro, "proj/sub", FilesystemPathAccess::ReadOnly, widen},
      {&ro, (req / "sub").string(), FilesystemPathAccess::ReadWrite, upgrade},
      {&ro, "/elsewhere", FilesystemPathAccess::ReadWrite, widen},  // the path is checked first
  };
  for (const auto& c : cases) {
    auto r = commands::validate_decision_against_request(
        *c.request, ap::path_grant_decision::AllowOnce{c.path, c.access});
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.path << ": " << r.error();
      // An accepted decision carries the normalised path, so what follows works with `proj/sub`
      // and not with the spelling that was sent.
      EXPECT_EQ(std::get<ap::path_grant_decision::AllowOnce>(*r).path,
                assistant::sandbox::profile::normalize_path(c.path).string());
    } else {
      // Has to stop the test on a wrongly accepted decision, because error() may not be read from
      // a result that holds a value.
      ASSERT_FALSE(r) << c.path;
      EXPECT_NE(r.error().find(c.error), std::string::npos) << c.path << ": " << r.error();
    }
  }
  // A denial has neither path nor access, so there is nothing to measure against the request.
  EXPECT_TRUE(commands::validate_decision_against_request(ro, ap::path_grant_decision::Deny{}));
}

TEST(PathGrantRequestPaths, AreCanonicalisedBeforeAsking) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / "real" / "gh");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / ".config");
  testing::EnvVar home("HOME", dir.path().string());
  namespace local = assistant::tools::local;
  // Surrounding spaces are trimmed before `~` is replaced by HOME, here the temporary directory.
  EXPECT_EQ(*local::canonicalize_requested_path(" ~ "), dir.path());
  // `.config` is a link to `real`, so the result is `real/gh`: the request names the place that
  // would really be opened.
  EXPECT_EQ(*local::canonicalize_requested_path("~/.config/gh"), dir.path() / "real" / "gh");
  EXPECT_EQ(*local::canonicalize_requested_path("/data/new/../out"), fs::path("/data/out"));
  // Only a lone `~` or a leading `~/` is expanded. `~root/x` is neither that nor absolute, so it
  // is refused instead of being read as a relative path.
  EXPECT_EQ(local::canonicalize_requested_path("~root/x").error(),
            "fs_request_grant requires an absolute or ~-prefixed path; got `~root/x`");
  // Trimming does not make a relative path acceptable, and the message keeps the leading space of
  // the input.
  EXPECT_EQ(local::canonicalize_requested_path(" notes/x").error(),
            "fs_request_grant requires an absolute or ~-prefixed path; got ` notes/x`");
  EXPECT_EQ(local::canonicalize_requested_path(" \t").error(),
            "fs_request_grant requires a non-empty path");
  // Replaces the HOME set above for the rest of the test: a `~` that cannot be expanded is an
  // error of its own and is not taken literally.
  testing::EnvVar unset("HOME", std::nullopt);
  EXPECT_EQ(local::canonicalize_requested_path("~/x").error(),
            "Cannot expand ~ in path: HOME is unset");
}

}  // namespace
}  // namespace velk
