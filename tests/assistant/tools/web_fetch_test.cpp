// web_fetch against pages served on loopback (let through the address
// check by the test switch), the address checks as pure functions, and the
// refused destinations against servers in a network namespace of the
// test's own, where nothing outside is reachable.
#include "assistant/tools/web_fetch.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <clocale>
#include <cstdlib>
#include <fstream>

#include "assistant/tools/router.h"
#include "assistant/tools/web_http.h"
#include "core/json.h"
#include "core/runtime.h"
#include "support/eventually.h"
#include "support/temp_home.h"
#include "support/web_server.h"

namespace velk::assistant::tools {
namespace {

using testing::WebConnection;
using testing::WebRequest;
using testing::WebServer;

// Takes the same route through the router as a real call, so parameter handling, address checks,
// redirects and conversion are all exercised. It blocks until the fetch ends; a test that wants to
// cancel it has to do so from another thread.
std::expected<Json, std::string> fetch(Json params, rt::CancellationToken token = {}) {
  SessionContext s;  // no agent workspace: the web tools are offered
  auto context =
      ToolExecutionContext::build("s", "r", "c", token, s, std::nullopt, RunLists::create());
  AssistantDeps deps;
  return rt::block_on(
      router::execute_tool_until_cancelled(deps, context, "web_fetch", std::move(params)));
}

// A success is turned into text as well, marked "(ok)", so a fetch that should have failed shows
// its result in the mismatch instead of reading an error that is not there.
std::string error_of(const std::expected<Json, std::string>& r) {
  return r ? "(ok) " + json::dump(*r) : r.error();
}

// The app runs in the user's (UTF-8) locale, the one in which the HTTP
// client reads international host names; tests run in "C" unless they ask.
struct Utf8Locale {
  // `setlocale` returns a pointer that a later call may invalidate, so the name is copied, and
  // this member must stay declared before `ok`, whose initialiser changes the locale.
  std::string before = std::setlocale(LC_ALL, nullptr);
  // A missing locale gives null and leaves the current one in place. The locale belongs to the
  // whole process, so other threads see the change too.
  bool ok = std::setlocale(LC_ALL, "C.UTF-8") != nullptr;
  ~Utf8Locale() { std::setlocale(LC_ALL, before.c_str()); }
};

TEST(WebFetchChecks, HostNamesAndAddresses) {
  // Names are refused exactly or by their last label, so `a.localhost` is refused as well as
  // `localhost`.
  for (const char* name : {"localhost", "a.localhost", "printer.local", "db.internal"})
    EXPECT_TRUE(local::is_blocked_web_fetch_hostname(name)) << name;
  // These only resemble the refused names: the label is not last, stands alone, or is merely the
  // tail of a longer word.
  for (const char* name : {"example.com", "localhost.example", "internal", "mylocal"})
    EXPECT_FALSE(local::is_blocked_web_fetch_hostname(name)) << name;

  struct Address {
    const char* text;
    bool refused;
  };
  const Address cases[] = {
      {"0.0.0.0", true},
      {"0.0.0.1", false},
      {"9.255.255.255", false},
      {"10.0.0.0", true},
      {"100.63.255.255", false},
      {"100.64.0.0", true},
      {"100.127.255.255", true},
      {"100.128.0.0", false},
      {"127.255.0.1", true},
      {"169.254.169.254", true},
      {"172.15.255.255", false},
      {"172.16.0.0", true},
      {"172.31.255.255", true},
      {"172.32.0.0", false},
      {"192.0.0.255", true},
      {"192.0.1.0", false},
      {"192.0.2.9", true},
      {"192.88.99.1", false},
      {"192.168.1.1", true},
      {"198.17.255.255", false},
      {"198.19.255.255", true},
      {"198.20.0.0", false},
      {"198.51.100.7", true},
      {"203.0.113.1", true},
      {"223.255.255.255", false},
      {"224.0.0.1", true},
      {"255.255.255.255", true},
      {"8.8.8.8", false},
      {"::ffff:10.0.0.1", true},
      {"::ffff:8.8.8.8", false},
      {"64:ff9b::a00:1", true},
      {"64:ff9b::808:808", false},
      {"64:ff9b:1::808:808", true},
      {"::", true},
      {"::1", true},
      {"::2", false},
      {"::10.0.0.1", false},
      {"ff02::1", true},
      {"fc00::1", true},
      {"fdff::1", true},
      {"fe80::1", true},
      {"fec0::1", true},
      {"ff00::", true},
      {"2001:db8::1", true},
      {"2001:db9::1", false},
      {"2002:808:808::1", true},
      {"2606:4700::1", false},
  };
  for (const auto& c : cases) {
    auto ip = local::parse_ip_literal(c.text);
    ASSERT_TRUE(ip) << c.text;
    // The check returns an error for a refused address and a value for an allowed one, hence the
    // negation below.
    auto r = local::reject_private_web_fetch_ip(*ip);
    EXPECT_EQ(!r, c.refused) << c.text;
    if (!r) {
      EXPECT_EQ(r.error(), "Fetching private/local URLs is not allowed");
    }
  }
}

// Refused before any connection: schemes, names and address literals.
TEST(WebFetchChecks, RefusedBeforeTheNetwork) {
  struct Case {
    const char* url;
    const char* error;
  };
  // A text without a scheme gets the "absolute" message, one with another scheme the "must start
  // with" message. Hosts are compared after normalising: LOCALHOST. loses its case and final dot,
  // and 127.1 and 0x7f.0.0.1 are both spellings of 127.0.0.1.
  const Case cases[] = {
      {"ftp://example.com/x", "URL must start with http:// or https://"},
      {"file:///etc/passwd", "URL must start with http:// or https://"},
      {"mailto:someone@example.com", "URL must start with http:// or https://"},
      {"example.com/page", "URL must be an absolute http:// or https:// URL"},
      {"", "URL must be an absolute http:// or https:// URL"},
      {"http://localhost:8080/", "Fetching private/local URLs is not allowed"},
      {"http://LOCALHOST./", "Fetching private/local URLs is not allowed"},
      {"https://printer.local/", "Fetching private/local URLs is not allowed"},
      {"http://metadata.google.internal/", "Fetching private/local URLs is not allowed"},
      {"http://127.1/", "Fetching private/local URLs is not allowed"},
      {"http://[::1]:8080/", "Fetching private/local URLs is not allowed"},
      {"http://[::ffff:10.0.0.1]/", "Fetching private/local URLs is not allowed"},
      {"http://169.254.169.254/latest/meta-data", "Fetching private/local URLs is not allowed"},
      {"http://0x7f.0.0.1/", "Fetching private/local URLs is not allowed"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(fetch({{"url", c.url}})), c.error) << c.url;

  // Full-width letters and the ideographic full stop are what the client
  // maps them to.
  Utf8Locale utf8;
  // This part stands after the table, so a machine without the locale has still run every row
  // above.
  if (!utf8.ok) GTEST_SKIP() << "no C.UTF-8 locale";
  for (const char* url : {"http://\xef\xbd\x8c\xef\xbd\x8f\xef\xbd\x83\xef\xbd\x81\xef\xbd\x8c"
                          "\xef\xbd\x88\xef\xbd\x8f\xef\xbd\x93\xef\xbd\x94:8080/",
                          "http://printer.local\xe3\x80\x82/"})
    EXPECT_EQ(error_of(fetch({{"url", url}})), "Fetching private/local URLs is not allowed") << url;
}

TEST(WebFetchChecks, RedirectTargets) {
  struct Case {
    const char* from;
    std::optional<std::string> location;
    std::string to;  // the next URL, or the failure
  };
  // Relative locations are resolved against the page they came from: `//b.example/z` takes over
  // https, `../y` from /d/x climbs to /y, and `?page=2` keeps the path /d/x. The scheme is checked
  // on the resolved URL, and moving up from http to https is allowed.
  const Case cases[] = {
      {"https://a.example/x", "http://a.example/y",
       "Refusing to follow an https->http redirect (transport downgrade)"},
      {"https://a.example/x", "//b.example/z", "https://b.example/z"},
      {"http://a.example/x", "https://b.example/", "https://b.example/"},
      {"http://a.example/d/x", "../y?q=1#f", "http://a.example/y?q=1#f"},
      {"http://a.example/d/x", "?page=2", "http://a.example/d/x?page=2"},
      {"http://a.example/", "javascript:alert(1)", "URL must start with http:// or https://"},
      {"http://a.example/", "file:///etc/passwd", "URL must start with http:// or https://"},
      {"http://a.example/", "/caf\xc3\xa9", "Redirect location is not valid UTF-8"},
      {"http://a.example/", std::nullopt, "Fetch returned HTTP 307 without a Location header"},
  };
  for (const auto& c : cases) {
    auto from = local::parse_web_fetch_url(c.from);
    ASSERT_TRUE(from) << c.from;
    // The call works on a copy, so the row still holds its own location for the failure message.
    std::optional<std::string> location = c.location;
    // The status matters only to the message about a missing Location. The last argument says
    // whether the page left behind was https, which is what the downgrade check needs.
    auto next = local::next_web_fetch_url(*from, 307, location,
                                          std::string_view(c.from).starts_with("https"));
    EXPECT_EQ(next ? next->text() : next.error(), c.to)
        << c.from << " -> " << c.location.value_or("(none)");
  }
}

class WebFetchServed : public ::testing::Test {
 protected:
  WebFetchServed() { local::set_loopback_allowed_for_testing(true); }
  ~WebFetchServed() override { local::set_loopback_allowed_for_testing(false); }

  // Chooses the reply by the request target alone, which lets one handler serve every test of the
  // fixture. Being static, it can reach no members but `hung_closed`.
  static void route(const WebRequest& req, WebConnection& c) {
    const std::string& t = req.target;
    if (t == "/") {
      c.reply(
          200, {{"Content-Type", "text/html; charset=utf-8"}},
          "<html><head><title>x</title><script>bad()</script></head><body><h1>Hello</h1>"
          "<p>A <a href=\"/next\">link</a>.</p><ul><li>one</li><li>two</li></ul></body></html>");
    } else if (t.starts_with("/r/")) {
      // Counts down one redirect at a time: /r/2 leads to /r/1, then to /r/0, which answers with
      // the page.
      int n = std::stoi(t.substr(3));
      if (n == 0)
        c.reply(200, {{"Content-Type", "text/plain"}}, "done");
      else
        c.reply(302, {{"Location", "/r/" + std::to_string(n - 1)}}, "");
    } else if (t == "/no-location") {
      c.reply(301, {}, "");
    } else if (t == "/bad-location") {
      c.reply(302, {{"Location", "/caf\xc3\xa9"}}, "");
    } else if (t == "/to-ftp") {
      c.reply(307, {{"Location", "ftp://example.com/"}}, "");
    } else if (t == "/to-private") {
      c.reply(308, {{"Location", "http://10.0.0.1/"}}, "");
    } else if (t == "/to-localhost") {
      c.reply(303, {{"Location", "http://localhost/admin"}}, "");
    } else if (t == "/missing") {
      c.reply(404, {{"Content-Type", "text/html"}}, "<p>nope</p>");
    } else if (t == "/not-modified") {
      c.write("HTTP/1.1 304 Not Modified\r\nConnection: close\r\n\r\n");
    } else if (t == "/endless") {
      // There is no Content-Length, so the body lasts as long as the connection does.
      c.write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n");
      std::string chunk(64 * 1024, 'a');
      // The loop ends only when a write fails, which happens once the client has closed its side.
      while (c.write(chunk)) {
      }
    } else if (t.starts_with("/ascii/")) {
      c.reply(200, {{"Content-Type", "text/plain"}}, std::string(std::stoul(t.substr(7)), 'x'));
    } else if (t.starts_with("/euro/")) {
      std::string body;
      // Each character is three bytes, which keeps byte limits and character limits apart in the
      // tests.
      for (unsigned long i = std::stoul(t.substr(6)); i > 0; --i) body += "\xe2\x82\xac";
      c.reply(200, {{"Content-Type", "text/plain; charset=utf-8"}}, body);
    } else if (t == "/reopened") {
      // Every block reopens 250 formatting elements: gigabytes of tree if
      // parsed whole.
      std::string page = "<div>";
      // The ids differ on purpose: an HTML parser keeps at most three identical formatting
      // elements open for reopening, so equal tags would not pile up.
      for (int i = 0; i < 250; ++i) page += "<b id=" + std::to_string(i) + ">";
      page += "</div>";
      while (page.size() < 399990) page += "<div>x</div>";
      // The page ends at 399997 bytes: 2401 for the opening part and 33133 blocks of 12. That is
      // just under the 400000-byte budget, so the whole of it reaches the parser.
      c.reply(200, {{"Content-Type", "text/html"}}, page);
    } else if (t == "/untyped") {
      // Written by hand to leave out the Content-Type. The 13 bytes are the ten of the markup, the
      // line break and the full stop.
      c.write("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 13\r\n\r\n<p>raw</p>\r\n.");
    } else if (t == "/shouting") {
      c.reply(200, {{"Content-Type", "TEXT/HTML"}}, "<p>raw</p>");
    } else if (t == "/odd-type") {
      c.reply(200, {{"Content-Type", "text/plain; name=\"caf\xc3\xa9\""}}, "x");
    } else if (t == "/slow-head") {
      c.pause(5000);
      c.reply(200, {}, "late");
    } else if (t == "/slow-body") {
      // Announces 100 bytes and sends five, so the head arrives in time and the wait falls into
      // the body.
      c.write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100\r\n\r\nstart");
      c.pause(5000);
    } else if (t == "/hang") {
      // Holds the request open without a reply and records whether the client closed the
      // connection within the minute.
      hung_closed = c.wait_closed(60000);
    } else {
      c.reply(500, {}, "");
    }
  }

  // Static because the handler is, and so shared by all tests of the fixture; a test that reads it
  // must reset it first. It is atomic because the handler and the test may be on different
  // threads.
  static inline std::atomic<bool> hung_closed{false};
  WebServer server_{&WebFetchServed::route};
};

TEST_F(WebFetchServed, ConvertsAPageAndSendsItsHeaders) {
  auto base = server_.url();
  // The blanks around the URL must be trimmed, and the reported URL gains the path's slash.
  auto r = fetch({{"url", "  " + base + "  "}});
  ASSERT_TRUE(r) << r.error();
  const std::string md = "# Hello\n\nA [link](/next).\n\n- one\n- two";
  // The whole object is compared, so a missing or additional field fails too.
  EXPECT_EQ(*r, (Json{{"content", md},
                      {"contentLength", md.size()},
                      {"contentType", "text/html; charset=utf-8"},
                      {"truncated", false},
                      {"url", base + "/"}}));
  auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/");
  EXPECT_EQ(seen[0].headers["user-agent"], "VELK/1.0");
  EXPECT_EQ(seen[0].headers["accept"], "text/html, text/plain, application/xhtml+xml");
  EXPECT_FALSE(seen[0].headers.contains("cookie"));

  // Credentials in the URL are not sent.
  auto with_user = "http://user:secret@" + base.substr(7) + "/ascii/3";
  ASSERT_TRUE(fetch({{"url", with_user}}));
  EXPECT_FALSE(server_.requests().back().headers.contains("authorization"));
}

TEST_F(WebFetchServed, FollowsFiveRedirectsAndChecksEachHop) {
  auto base = server_.url();
  // Five redirects and the final page make six requests; /r/6 below needs a sixth redirect and is
  // the first to fail.
  auto r = fetch({{"url", base + "/r/5"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["content"], "done");
  EXPECT_EQ((*r)["url"], base + "/r/0");
  EXPECT_EQ(server_.requests().size(), 6u);

  struct Case {
    const char* path;
    std::string error;
  };
  // Only the first hop of these reaches the server with a good URL; the target of each redirect is
  // checked again before it is followed. A 304 is in the 3xx range but is no redirect, so it is
  // reported by its status and not as a missing Location.
  const Case cases[] = {
      {"/r/6", "Fetch exceeded redirect limit"},
      {"/no-location", "Fetch returned HTTP 301 without a Location header"},
      {"/bad-location", "Redirect location is not valid UTF-8"},
      {"/to-ftp", "URL must start with http:// or https://"},
      {"/to-private", "Fetching private/local URLs is not allowed"},
      {"/to-localhost", "Fetching private/local URLs is not allowed"},
      {"/missing", "Fetch returned HTTP 404"},
      {"/not-modified", "Fetch returned HTTP 304"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(fetch({{"url", base + c.path}})), c.error) << c.path;
}

TEST_F(WebFetchServed, BodiesAreCutAtTheBudgetAndTextAtTheLimit) {
  auto base = server_.url();
  struct Case {
    std::string path;
    std::uint64_t max_chars;
    std::size_t chars;
    bool truncated;
  };
  // The rows with figures show four bytes of budget for each character asked for. A body exactly
  // as long as the limit is not marked as cut, while 200000 characters are brought down to 100000,
  // which is why the last row expects that many.
  const Case cases[] = {
      {"/ascii/100", 10, 10, true},
      {"/ascii/10", 10, 10, false},
      {"/euro/15000", 20000, 15000, false},  // 45000 bytes, under the 80000-byte budget
      {"/euro/30000", 20000, 20000, true},   // cut at 80000 bytes, then at 20000 characters
      {"/endless", 10, 10, true},
      {"/endless", 200000, 100000, true},  // the limit is clamped, the budget is 400000 bytes
  };
  for (const auto& c : cases) {
    auto r = fetch({{"url", base + c.path}, {"maxContentChars", c.max_chars}});
    ASSERT_TRUE(r) << c.path << ": " << r.error();
    std::string content = (*r)["content"];
    bool euro = c.path.starts_with("/euro/");
    // `size()` counts bytes, so 15000 three-byte characters are expected as 45000. The reported
    // contentLength is in bytes as well, although the limit is in characters.
    EXPECT_EQ(content.size(), c.chars * (euro ? 3 : 1)) << c.path;
    EXPECT_EQ((*r)["contentLength"], content.size()) << c.path;
    EXPECT_EQ((*r)["truncated"], c.truncated) << c.path;
    if (euro) {
      EXPECT_EQ(content.substr(0, 3), "\xe2\x82\xac");
    }
  }
  // A page too costly to parse whole is read from its beginning, and said
  // to be cut.
  auto reopened = fetch({{"url", base + "/reopened"}, {"maxContentChars", 100000}});
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_EQ((*reopened)["truncated"], true);
  // A cut inside a character leaves one replacement character, which the
  // character limit then drops.
  auto cut = fetch({{"url", base + "/euro/2"}, {"maxContentChars", 1}});
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_EQ((*cut)["content"], "\xe2\x82\xac");
}

// Calls the transfer directly, because the tool's result shows only the converted text and not the
// buffer it was read into.
TEST_F(WebFetchServed, AnEndlessBodyNeverGrowsTheBufferPastTheBudget) {
  web::HopRequest hop;
  hop.url = server_.url() + "/endless";
  hop.timeout_ms = 10000;
  hop.body_budget = local::kFetchBudgetMax;
  hop.initial_capacity = local::kFetchInitialCapacityMax;
  auto r = web::perform(hop);
  ASSERT_TRUE(r) << r.error().message;
  // The body must fill the budget exactly. Checking the capacity as well catches a buffer that
  // grows by doubling and overshoots although its size is right.
  EXPECT_EQ(r->body.size(), local::kFetchBudgetMax);
  EXPECT_LE(r->body.capacity(), local::kFetchBudgetMax);
  // Tells a body that was stopped from one that simply ended.
  EXPECT_TRUE(r->cut);
}

TEST_F(WebFetchServed, OnlyHtmlTypesAreConverted) {
  auto base = server_.url();
  // Without a declared type the markup is passed on as it came, line break included; the type is
  // not worked out from the content.
  auto untyped = fetch({{"url", base + "/untyped"}});
  ASSERT_TRUE(untyped) << untyped.error();
  EXPECT_EQ((*untyped)["contentType"], "");
  EXPECT_EQ((*untyped)["content"], "<p>raw</p>\r\n.");
  // The type is matched with its case, so TEXT/HTML is not converted.
  auto shouting = fetch({{"url", base + "/shouting"}});
  ASSERT_TRUE(shouting) << shouting.error();
  EXPECT_EQ((*shouting)["content"], "<p>raw</p>");
  // A type holding bytes outside ASCII is reported as empty, and the fetch still succeeds.
  auto odd = fetch({{"url", base + "/odd-type"}});
  ASSERT_TRUE(odd) << odd.error();
  EXPECT_EQ((*odd)["contentType"], "");
}

TEST_F(WebFetchServed, SlowServersTimeOut) {
  auto base = server_.url();
  // The server waits 5000 ms, far beyond the 300 ms allowed. The two messages tell the phases
  // apart: this one fails before any head has arrived, the next while the body is being read.
  auto head = fetch({{"url", base + "/slow-head"}, {"timeoutMs", 300}});
  EXPECT_TRUE(error_of(head).starts_with("Fetch failed: ")) << error_of(head);
  EXPECT_NE(error_of(head).find("timed out"), std::string::npos) << error_of(head);
  auto body = fetch({{"url", base + "/slow-body"}, {"timeoutMs", 300}});
  EXPECT_TRUE(error_of(body).starts_with("Failed to read response body: ")) << error_of(body);
}

TEST_F(WebFetchServed, CancellingTheRunClosesTheConnection) {
  // The flag is static, so an earlier run in the same process may have left it set.
  hung_closed = false;
  rt::CancellationToken token;
  // Fetching blocks the test's own thread, so another one cancels. It waits until the server has
  // seen the request; cancelling earlier could stop the fetch before there was a connection to
  // close.
  std::thread canceller([&] {
    testing::eventually([&] { return !server_.requests().empty(); });
    token.cancel();
  });
  auto r = fetch({{"url", server_.url() + "/hang"}}, token);
  // The thread refers to locals of this test, and destroying a `std::thread` that was not joined
  // ends the process.
  canceller.join();
  EXPECT_EQ(error_of(r), "run cancelled");
  // The server notices the closed connection in its own time, so the flag is polled instead of
  // read once.
  EXPECT_TRUE(testing::eventually([] { return hung_closed.load(); }));
}

// --- Refused destinations, in a network namespace --------------------------
//
// The outer test starts this binary again inside fresh user, network and
// mount namespaces, with test addresses on lo and a hosts file of its own;
// the inner test, registered only there, serves pages on those addresses.

constexpr const char* kInsideVar = "VELK_WEB_FETCH_NAMESPACE";
constexpr const char* kPublic = "192.88.99.7";  // public by the checks, on lo inside only

// Written without the TEST macro, which would register it in every run. It needs addresses that
// exist only inside the namespace.
class RefusedInNamespace : public ::testing::Test {
 public:
  void TestBody() override {
    auto page = [](const WebRequest&, WebConnection& c) {
      c.reply(200, {{"Content-Type", "text/plain"}}, "served");
    };
    WebServer public_server(page, kPublic);
    WebServer private_server(page, "10.0.0.1");
    WebServer link_local(page, "169.254.169.254");
    WebServer shared(page, "100.64.0.1");
    // The names below are used with this server's port, so a check that let one through would
    // really reach it and show up in its request count.
    const std::string p = ":" + std::to_string(private_server.port());
    auto redirecting = [p](const WebRequest& req, WebConnection& c) {
      c.reply(302,
              {{"Location", req.target == "/name" ? "http://private.velk.test" + p + "/"
                                                  : "http://10.0.0.1" + p + "/"}},
              "");
    };
    // It sits on the public address, so its own hop is allowed and only the target of the redirect
    // can be refused.
    WebServer redirector(redirecting, kPublic);

    // The public address is reachable, by number and by name.
    auto ok = fetch({{"url", public_server.url() + "/"}});
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ((*ok)["content"], "served");
    auto named =
        fetch({{"url", "http://public.velk.test:" + std::to_string(public_server.port()) + "/"}});
    ASSERT_TRUE(named) << named.error();
    EXPECT_EQ((*named)["content"], "served");

    const std::string refused = "Fetching private/local URLs is not allowed";
    // `mixed` has a public and a private address, so one private address among several is enough
    // to refuse a name. The private names have to be refused after resolving, since nothing in
    // their spelling gives them away.
    for (const auto& url :
         {private_server.url() + "/", link_local.url() + "/", shared.url() + "/",
          "http://private.velk.test" + p + "/", "http://mixed.velk.test" + p + "/",
          "http://PRIVATE.velk.test" + p + "/", "http://v6.velk.test" + p + "/",
          redirector.url() + "/number", redirector.url() + "/name"})
      EXPECT_EQ(error_of(fetch({{"url", url}})), refused) << url;
    // Only the redirector's own hop was made; no private server was asked.
    EXPECT_EQ(private_server.requests().size(), 0u);
    EXPECT_EQ(link_local.requests().size(), 0u);
    EXPECT_EQ(shared.requests().size(), 0u);
    // One request for /number and one for /name.
    EXPECT_EQ(redirector.requests().size(), 2u);

    // The name is missing from the hosts file, and with only lo in this namespace no outside name
    // server can answer for it.
    EXPECT_TRUE(error_of(fetch({{"url", "http://nowhere.velk.test/"}}))
                    .starts_with("Failed to resolve URL host: "));

    // An international name is resolved in its ASCII form.
    Utf8Locale utf8;
    if (utf8.ok) {
      // The hosts file lists this name as xn--bcher-kva. The literal is split after \xbc because
      // the "c" that follows is a hexadecimal digit and would be read as part of the escape.
      auto idn = fetch({{"url",
                         "http://b\xc3\xbc"
                         "cher.velk.test:" +
                             std::to_string(public_server.port()) + "/"}});
      ASSERT_TRUE(idn) << idn.error();
      EXPECT_EQ((*idn)["content"], "served");
    }
  }
};

// Runs during static initialisation, before the tests are started, which is when a test still can
// be registered. The variable is set only for the inner process. The returned value serves just to
// give the lambda a variable to initialise.
[[maybe_unused]] const bool registered_inside = [] {
  if (std::getenv(kInsideVar))
    ::testing::RegisterTest("WebFetchInNamespace", "RefusesPrivateDestinations", nullptr, nullptr,
                            __FILE__, __LINE__,
                            []() -> ::testing::Test* { return new RefusedInNamespace; });
  return true;
}();

// Adds the command's output to `output` and returns its exit code, or -1 if it could not be
// started or was ended by a signal. The redirection applies to the last command in `script`, so
// the script should be a single command.
int run_shell(const std::string& script, std::string& output) {
  std::string cmd = script + " 2>&1";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return -1;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) output.append(buf, n);
  // Waits for the command to end, so all its output has been read by the time the status is
  // examined.
  int status = ::pclose(f);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(WebFetchNamespace, RefusesPrivateDestinations) {
  // Mapping the user to root inside the new namespace is what permits `ip` and `mount` there
  // without any privileges outside.
  const std::string unshare = "unshare --user --map-root-user --net --mount";
  std::string probe;
  // Tries the same kinds of operation the real run needs, so a machine that forbids them skips the
  // test instead of failing it.
  if (run_shell(unshare + " sh -c 'ip link set lo up && mount --bind /dev/null /dev/null'",
                probe) != 0)
    GTEST_SKIP()
        << "user, network and mount namespaces are unavailable here, so the refused destinations "
           "are not tried: "
        << probe;
  testing::TempDir dir("velk-web-ns");
  auto hosts = dir.path() / "hosts";
  // The temporary stream is closed at the end of this statement, so the file is complete before it
  // is mounted. `mixed.velk.test` stands on two lines to give it both addresses.
  std::ofstream(hosts) << "127.0.0.1 localhost\n"
                       << kPublic << " public.velk.test mixed.velk.test xn--bcher-kva.velk.test\n"
                       << "10.0.0.1 private.velk.test mixed.velk.test\n"
                       << "fd00::7 v6.velk.test\n";
  char self[4096];
  // Read here because /proc/self inside the shell would name the shell. `readlink` adds no
  // terminator, hence the byte held back and set below.
  ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(len, 0);
  self[len] = 0;
  // Each step runs only if the one before it succeeded. The hosts file is mounted over /etc/hosts
  // in the private mount namespace, so the machine's own stays as it is. `exec` makes the test
  // binary's exit code that of the shell. The paths are in single quotes because the whole text is
  // put in double quotes below.
  std::string inner =
      std::string("ip link set lo up && ") + "ip addr add " + kPublic + "/32 dev lo && " +
      "ip addr add 10.0.0.1/32 dev lo && ip addr add 169.254.169.254/32 dev lo && " +
      "ip addr add 100.64.0.1/32 dev lo && ip -6 addr add fd00::7/128 dev lo && " +
      "mount --bind '" + hosts.string() + "' /etc/hosts && " + "exec '" + self +
      "' --gtest_filter=WebFetchInNamespace.*";
  std::string output;
  int rc =
      run_shell(std::string(kInsideVar) + "=1 " + unshare + " sh -c \"" + inner + "\"", output);
  EXPECT_EQ(rc, 0) << output;
  // An exit code of 0 is not enough: a filter that matches no test also succeeds. The count shows
  // that the inner test was registered and ran.
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

}  // namespace
}  // namespace velk::assistant::tools
