// The own MCP server as the agent CLIs meet it: started once per process on
// loopback, driven by the official MCP SDK client (tests/npm/mcp_client.mjs)
// with a bound run's bearer token.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>

#include "app/app_state.h"
#include "assistant/local_mcp/bound_tool.h"
#include "assistant/local_mcp/runtime.h"
#include "assistant/local_mcp/service.h"
#include "assistant/store/repository.h"
#include "assistant/tools/ask_user.h"
#include "assistant/tools/registry.h"
#include "core/json.h"
#include "core/process.h"
#include "core/runtime.h"
#include "support/eventually.h"
#include "support/recording_emitter.h"
#include "support/recording_services.h"
#include "support/temp_home.h"

namespace velk::assistant::local_mcp {
namespace {

using testing::eventually;
using namespace std::chrono_literals;

// Runs the process's MCP server against a Node child that plays a JSON list of steps and prints
// its results as JSON lines. The fixture puts recording doubles into an AppHandle, opens a
// workspace database and takes the runtime from ensure_started. A test then creates a session,
// binds a run to it and hands the base URL and the guard's token to a Client. The guard has to
// live as long as the calls, since dropping it makes the token invalid. Results are matched by
// step label, so labels within one script have to differ.
const std::filesystem::path kNpm = std::filesystem::path(VELK_SOURCE_DIR) / "tests/npm";

// The pending id of the newest question.
std::string pending_ask(testing::RecordingEmitter& emitter) {
  // The last recorded event wins. With none recorded the result is an empty id, because back() on
  // an empty list would be undefined.
  const auto asked = emitter.of_type("ask_user_requested");
  return asked.empty() ? std::string()
                       : asked.back()["event"]["payload"]["pending_id"].get<std::string>();
}

// The SDK client running `steps` as a child; its lines as they come.
class Client {
 public:
  Client(const std::string& url, const std::string& token, const Json& steps) {
    proc::Command cmd;
    cmd.program = "node";
    cmd.args = {"mcp_client.mjs", url, token, json::dump(steps)};
    // The script is named relative to this directory, and node finds the SDK in the node_modules
    // below it.
    cmd.cwd = kNpm;
    auto spawned = proc::Child::spawn(std::move(cmd));
    // A constructor cannot use ASSERT, which returns from the function. A failed spawn is recorded
    // here and leaves child_ empty, which the other methods check before they touch it. error() is
    // evaluated just when the check fails.
    EXPECT_TRUE(spawned) << spawned.error().message;
    if (spawned) child_.emplace(std::move(*spawned));
  }
  ~Client() {
    // Kill comes before wait: a script may still be inside a long sleep step, such as the 60000 ms
    // one below, and waiting first would hold the test that long.
    if (child_) {
      child_->kill();
      (void)rt::block_on(child_->wait());
    }
  }

  // The next line, or null at the end of the output.
  Json next() {
    if (!child_) return nullptr;
    auto line = rt::block_on(child_->read_line_stdout());
    if (!line) return nullptr;
    // A line that does not parse is recorded as a failure and then returned as null, so a loop
    // that reads until null stops there too.
    auto parsed = json::parse(*line);
    EXPECT_TRUE(parsed) << *line;
    return parsed ? *parsed : Json(nullptr);
  }
  // Every remaining line, by step label (progress lines apart).
  std::map<std::string, Json> rest(std::vector<Json>* progress = nullptr) {
    std::map<std::string, Json> out;
    for (Json line = next(); !line.is_null(); line = next()) {
      // A step that is not a string is keyed by its JSON text, so the line still counts in the
      // size of the map.
      const std::string step =
          line["step"].is_string() ? line["step"].get<std::string>() : json::dump(line["step"]);
      if (line.contains("progress")) {
        if (progress) progress->push_back(line["progress"]);
      } else {
        // A repeated label overwrites the earlier line; the last one is kept.
        out[step] = line;
      }
    }
    // The wait follows the reading, so a child with much output is not stuck on a full pipe while
    // the test waits for its exit. A script that ends with a failure status fails the test and
    // shows its stderr.
    if (child_) {
      auto status = rt::block_on(child_->wait());
      EXPECT_TRUE(status && status->success()) << child_->collected_stderr();
    }
    return out;
  }

 private:
  std::optional<proc::Child> child_;
};

class OwnServerOverHttp : public ::testing::Test {
 protected:
  OwnServerOverHttp() {
    // The doubles go into app_ before ensure_started receives it, so that the tools the server
    // runs reach them.
    app_.services_double = services_;
    app_.events = emitter_;
    auto pool = rt::block_on(open_workspace_db(db_dir_.path()));
    EXPECT_TRUE(pool) << pool.error();
    pool_ = *pool;
    auto started = rt::block_on(ensure_started(app_));
    EXPECT_TRUE(started) << started.error();
    runtime_ = *started;
  }
  // The period is set through a free function and not on the fixture, so a value shortened by one
  // test would carry over to the next one in the same process.
  ~OwnServerOverHttp() override { set_progress_keepalive_period_for_tests(20s); }

  // A session of the workspace's manager agent whose own workspace is a
  // directory holding `marker`.
  std::string make_session(const std::string& marker) {
    auto root = roots_.path() / marker;
    std::filesystem::create_directories(root);
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // tool lists the directory. For the marker "run2" this gives run2/run2.txt, which a listing
    // can be traced back to.
    std::ofstream(root / (marker + ".txt")) << marker;
    services_->roots[marker] = root;
    SessionContext context;
    context.workspace_id = "w1";
    context.automation_id = "m";
    context.agent_workspace_id = marker;
    // The default agent carries the same id "m" as the context's automation_id, which makes the
    // session the manager's. The test whose context has neither these nor an agent workspace is
    // refused fs_write.
    WorkspaceAgentSummary manager;
    manager.agent_definition_id = "m";
    manager.is_default = true;
    context.workspace_agents = {manager};
    auto created =
        rt::block_on(store::create_session(pool_, SessionKind::Interactive, std::nullopt, context));
    EXPECT_TRUE(created) << created.error();
    return created->id;
  }

  // The returned guard owns the binding, so the caller keeps it while the token is in use. A fresh
  // RunLists is made for each binding, so runs do not share one.
  BindingGuard bind(const std::string& session, const std::string& run,
                    rt::CancellationToken cancel = {}) {
    return runtime_->bind_run(
        ToolBinding{session, run, pool_, std::move(cancel), tools::RunLists::create()});
  }

  // A braced pair list passed as arguments, such as {{"path", "missing.txt"}}, becomes the object
  // {"path":"missing.txt"}. The default is an empty object rather than null.
  static Json call(std::string label, std::string name, Json arguments = Json::object(),
                   bool progress = false) {
    return Json{{"op", "call"},
                {"label", std::move(label)},
                {"name", std::move(name)},
                {"arguments", std::move(arguments)},
                {"progress", progress}};
  }

  // Members are destroyed in reverse order, so runtime_ and pool_ let go before the directories
  // that hold the database and the workspaces.
  testing::TempDir db_dir_;
  testing::TempDir roots_;
  std::shared_ptr<testing::RecordingServices> services_ =
      std::make_shared<testing::RecordingServices>();
  std::shared_ptr<testing::RecordingEmitter> emitter_ =
      std::make_shared<testing::RecordingEmitter>();
  AppHandle app_;
  std::shared_ptr<db::Pool> pool_;
  std::shared_ptr<LocalMcpRuntime> runtime_;
};

TEST_F(OwnServerOverHttp, OneServerPerProcessOnLoopback) {
  ASSERT_TRUE(std::filesystem::exists(kNpm / "node_modules/@modelcontextprotocol/sdk"))
      << "the npm test peers are missing: run `npm ci` in " << kNpm;
  EXPECT_TRUE(runtime_->base_url().starts_with("http://127.0.0.1:")) << runtime_->base_url();
  EXPECT_TRUE(runtime_->base_url().ends_with("/mcp"));
  // Turns starting at once share the one server.
  std::vector<std::future<std::expected<std::shared_ptr<LocalMcpRuntime>, std::string>>> starts;
  // std::launch::async gives each call its own thread; deferred calls would run one after another
  // inside get(). The fixture has already started the server, so the four must return that same
  // pointer.
  for (int i = 0; i < 4; ++i)
    starts.push_back(
        std::async(std::launch::async, [this] { return rt::block_on(ensure_started(app_)); }));
  for (auto& s : starts) EXPECT_EQ(s.get().value().get(), runtime_.get());
}

TEST_F(OwnServerOverHttp, AServerWhoseTaskEndedIsReplaced) {
  runtime_->shutdown().cancel();
  // Cancelling just asks the task to end. Waiting for serving() to turn false keeps ensure_started
  // from finding the old server still running.
  ASSERT_TRUE(eventually([&] { return !runtime_->serving(); }));
  auto again = rt::block_on(ensure_started(app_));
  ASSERT_TRUE(again) << again.error();
  // runtime_ still owns the old object, so its address cannot have been reused and different
  // pointers mean different servers.
  EXPECT_NE(again->get(), runtime_.get());
  EXPECT_TRUE((*again)->serving());
  // Bound on the new runtime directly, because bind() goes through runtime_, the server that has
  // ended.
  auto guard = (*again)->bind_run(
      ToolBinding{make_session("gamma"), "run-g", pool_, {}, tools::RunLists::create()});
  auto lines = Client((*again)->base_url(), guard.token(),
                      Json::array({Json{{"op", "connect"}, {"label", "connect"}}}))
                   .rest();
  EXPECT_TRUE(lines["connect"].contains("ok")) << lines["connect"];
}

TEST_F(OwnServerOverHttp, TheSdkClientInitializesListsAndCalls) {
  set_progress_keepalive_period_for_tests(200ms);
  const std::string session = make_session("alpha");
  auto guard = bind(session, "run-a");
  Json steps = Json::array({
      Json{{"op", "connect"}, {"label", "connect"}},
      Json{{"op", "list"}, {"label", "list"}},
      call("value", "fs_list"),
      call("failure", "fs_read", {{"path", "missing.txt"}}),
      // ask_user waits for the answer: the long call whose keep-alives arrive.
      call("long", "ask_user", {{"question", "q"}}, true),
      Json{{"op", "request"},
           {"label", "older"},
           {"method", "initialize"},
           {"params",
            {{"protocolVersion", "2025-03-26"},
             {"capabilities", Json::object()},
             {"clientInfo", {{"name", "raw"}, {"version", "1"}}}}}},
  });
  Client client(runtime_->base_url(), guard.token(), steps);

  std::map<std::string, Json> lines;
  std::vector<Json> progress;
  // Read line by line instead of with rest(): ask_user gives no result until it is answered, and
  // the answer is submitted from inside this loop.
  for (Json line = client.next(); !line.is_null(); line = client.next()) {
    if (line.contains("progress")) {
      progress.push_back(line["progress"]);
      // Two keep-alives seen: the user answers.
      if (progress.size() == 2) {
        // The equality with 2 submits the answer once, even if a third keep-alive is sent before
        // it takes effect. For the same reason the count further down is checked as at least 2.
        ASSERT_TRUE(tools::ask_user::submit_answer(app_, pending_ask(*emitter_), {"yes", {}, {}}));
      }
      continue;
    }
    lines[line["step"].get<std::string>()] = line;
    // "older" is the last step; rest() then reads to the end of the output and checks the exit
    // status.
    if (line["step"] == "older") break;
  }
  auto rest = client.rest();

  const Json& connected = lines["connect"]["ok"];
  EXPECT_EQ(connected["protocolVersion"], "2025-11-25") << lines["connect"];
  EXPECT_EQ(connected["capabilities"], (Json{{"tools", Json::object()}}));
  EXPECT_EQ(connected["instructions"], std::string(kInstructions));
  EXPECT_TRUE(connected["sessionId"].is_string());

  // The expected names are computed from the stored session instead of being written out, so a new
  // tool needs no change here. Comparing the vectors also fixes the order.
  SessionContext context = rt::block_on(store::get_session(pool_, session)).value()->context;
  std::vector<std::string> offered;
  for (const auto& t : tools::available_tools(context, {})) offered.push_back(t.name);
  std::vector<std::string> listed;
  for (const auto& t : lines["list"]["ok"]["tools"]) listed.push_back(t["name"]);
  EXPECT_EQ(listed, offered);

  const Json& value = lines["value"]["ok"];
  EXPECT_EQ(value["isError"], false) << lines["value"];
  EXPECT_NE(json::dump(value["structuredContent"]).find("alpha.txt"), std::string::npos);
  // A tool that fails is still a successful MCP response: the error sits in a result with isError
  // set, and the text content repeats the structured content as JSON.
  const Json& failure = lines["failure"]["ok"];
  EXPECT_EQ(failure["isError"], true) << lines["failure"];
  EXPECT_TRUE(failure["structuredContent"]["error"].is_string());
  EXPECT_EQ(failure["content"][0]["text"], json::dump(failure["structuredContent"]));

  EXPECT_EQ(lines["long"]["ok"]["structuredContent"]["answer"], "yes") << lines["long"];
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress[0]["progress"], 1.0);
  EXPECT_EQ(progress[1]["progress"], 2.0);

  // An initialize that asks for an older protocol version gets that version back, not the
  // 2025-11-25 that connect received.
  EXPECT_EQ(lines["older"]["ok"]["protocolVersion"], "2025-03-26") << lines["older"];
}

TEST_F(OwnServerOverHttp, TokensAreCheckedOnEveryRequest) {
  const std::string session = make_session("beta");
  // Held in an optional so the run can be ended in the middle of the test; the token is copied out
  // because it is used again after that.
  auto guard = std::make_optional(bind(session, "run-b"));
  const std::string token = guard->token();
  const Json connect_and_list = Json::array(
      {Json{{"op", "connect"}, {"label", "connect"}}, Json{{"op", "list"}, {"label", "list"}}});

  struct Case {
    std::string token;
    std::string_view message;
  };
  for (const Case& c :
       {Case{"-", kMissingBearer}, Case{"00000000-0000-4000-8000-000000000000", kInvalidBearer}}) {
    auto lines = Client(runtime_->base_url(), c.token, connect_and_list).rest();
    // rest() also demands a successful exit, so the script has to report a refused connect as a
    // line and not by failing. Both refusals share the JSON-RPC code for an invalid request and
    // differ in their message.
    EXPECT_EQ(lines["connect"]["error"]["code"], -32600) << lines["connect"];
    EXPECT_EQ(lines["connect"]["error"]["message"], std::string(c.message));
  }

  // A session opened under the token, then the run ends: refused from then on.
  Json steps = Json::array({Json{{"op", "connect"}, {"label", "connect"}},
                            Json{{"op", "list"}, {"label", "before"}},
                            Json{{"op", "sleep"}, {"ms", 60000}, {"label", "wait"}}});
  Client client(runtime_->base_url(), token, steps);
  // These two reads prove that the token worked before the run ended. They are single reads
  // because rest() would sit through the sleep step.
  EXPECT_EQ(client.next()["step"], "connect");
  EXPECT_EQ(client.next()["ok"]["tools"].is_array(), true);
  // The first client is still open in its sleep when the binding goes; a second client with the
  // same token is then refused at connect.
  guard.reset();
  auto after = Client(runtime_->base_url(), token, connect_and_list).rest();
  EXPECT_EQ(after["connect"]["error"]["message"], std::string(kInvalidBearer)) << after["connect"];
}

TEST_F(OwnServerOverHttp, AToolTheSessionIsNotOfferedRunsNothing) {
  SessionContext context;
  context.workspace_id = "w1";  // a member agent without a workspace of its own
  auto created =
      rt::block_on(store::create_session(pool_, SessionKind::Interactive, std::nullopt, context));
  ASSERT_TRUE(created);
  auto guard = bind(created->id, "run-c");
  auto lines =
      Client(runtime_->base_url(), guard.token(),
             Json::array({Json{{"op", "connect"}, {"label", "connect"}},
                          call("write", "fs_write", {{"path", "x.txt"}, {"content", "y"}})}))
          .rest();
  EXPECT_EQ(lines["write"]["ok"]["isError"], true) << lines["write"];
  EXPECT_EQ(lines["write"]["ok"]["structuredContent"]["error"],
            "Tool `fs_write` is not available to this session.");
  // The refusal text alone would not show that nothing ran; the empty record shows that no request
  // reached the services double.
  EXPECT_TRUE(services_->asked().empty());
}

TEST_F(OwnServerOverHttp, FiftyCallsOfFiveRunsEachReachTheirOwnRun) {
  services_->path_grant_waits = true;
  constexpr int kRuns = 5;
  constexpr int kCalls = 10;
  constexpr int kCancelled = 3;
  std::vector<rt::CancellationToken> cancels(kRuns);
  // The guards stay alive for the whole test. clients is declared later and so destroyed first,
  // which ends the children before their bindings.
  std::vector<BindingGuard> guards;
  std::vector<std::unique_ptr<Client>> clients;
  for (int r = 0; r < kRuns; ++r) {
    const std::string marker = "run" + std::to_string(r);
    guards.push_back(bind(make_session(marker), marker, cancels[r]));
    Json parallel = Json::array();
    for (int c = 0; c < kCalls; ++c) {
      // The cancelled run's calls wait for the user's grant of a folder
      // outside its workspace.
      parallel.push_back(
          r == kCancelled
              ? call("c" + std::to_string(c), "fs_request_grant",
                     {{"path", roots_.path().string()}, {"access", "read_only"}, {"reason", "r"}})
              : call("c" + std::to_string(c), "fs_list"));
    }
    // Client declares a destructor and so gets no implicit move; the pointer lets the vector grow.
    // The clients are all started before the first is read, so the runs overlap.
    clients.push_back(
        std::make_unique<Client>(runtime_->base_url(), guards.back().token(),
                                 Json::array({Json{{"op", "connect"}, {"label", "connect"}},
                                              Json{{"op", "parallel"}, {"steps", parallel}}})));
  }
  auto asked_grants = [&] {
    int n = 0;
    // The literal run3 is the marker of run kCancelled and has to change together with that
    // constant.
    for (const auto& a : services_->asked()) n += a.starts_with("ask_path_grant(run3,");
    return n;
  };
  // Cancelling waits until all ten grant requests are pending, so that it hits calls in progress
  // and not ones that have yet to start.
  ASSERT_TRUE(eventually([&] { return asked_grants() == kCalls; })) << asked_grants();
  cancels[kCancelled].cancel();

  for (int r = 0; r < kRuns; ++r) {
    auto lines = clients[r]->rest();
    // One line for connect and ten for the calls, 11 in all. A missing answer stops the test here,
    // before the lookups below would insert empty entries.
    ASSERT_EQ(lines.size(), 1u + kCalls) << r;
    for (int c = 0; c < kCalls; ++c) {
      const Json& result = lines["c" + std::to_string(c)]["ok"];
      if (r == kCancelled) {
        EXPECT_EQ(result["structuredContent"], (Json{{"error", "run cancelled"}})) << result;
      } else {
        EXPECT_EQ(result["isError"], false) << result;
        const std::string listing = json::dump(result["structuredContent"]);
        // The labels c0 to c9 repeat in every client, so the file name is what tells the runs
        // apart: a call of run 0 that landed in run 1 would list run1.txt and fail.
        EXPECT_NE(listing.find("run" + std::to_string(r) + ".txt"), std::string::npos) << listing;
      }
    }
  }
}

}  // namespace
}  // namespace velk::assistant::local_mcp
