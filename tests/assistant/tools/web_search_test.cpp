// web_search against a results page served on loopback: how result blocks
// are read, the request the tool sends, the redirects it accepts and the
// failures it reports.
#include "assistant/tools/web_search.h"

#include <gtest/gtest.h>

#include "assistant/tools/router.h"
#include "core/json.h"
#include "core/runtime.h"
#include "support/web_server.h"

namespace velk::assistant::tools {
namespace {

using testing::WebConnection;
using testing::WebRequest;
using testing::WebServer;

// Checks the web search tool on two levels, against result pages put together from small HTML
// helpers. The parser is called directly on a page that mixes usable and unusable blocks; the
// whole tool runs through the router against a loopback server. The fixture points the tool's
// endpoint at that server for the length of a test, and the server picks its answer from the query
// text, so a test selects a scenario by what it searches for. The server also records requests,
// which lets tests check what was sent and how many requests a redirect cost.
std::string block(const std::string& link, const std::string& snippet = "") {
  return "<div class=\"result results_links\">" + link +
         (snippet.empty() ? "" : "<a class=\"result__snippet\" href=\"x\">" + snippet + "</a>") +
         "</div>";
}

// `encoded` must already be percent-encoded, since it goes into the query as it is. The
// HTML-escaped `&amp;` starts a second parameter that must not end up in the decoded URL.
std::string uddg_link(const std::string& encoded, const std::string& title) {
  return "<h2><a rel=\"nofollow\" class=\"result__a\" href=\"//duckduckgo.com/l/?uddg=" + encoded +
         "&amp;rut=abc\">" + title + "</a></h2>";
}

TEST(DuckDuckGoResults, ReadsResultBlocks) {
  // Three entries survive: `First one`, `Direct` and `Unicode`. The others lack a title link, have
  // a blank title, a relative href or no target, or sit in a div whose class is `results` rather
  // than `result`.
  std::string page =
      "<html><body><div id=\"links\">" +
      block(uddg_link("https%3A%2F%2Fexample.com%2Fa%3Fx%3D1%26y%3D2", " First <b>one</b> "),
            "Snippet <b>bold</b>\n text") +
      block("<span>no title link</span>", "skipped") +
      block(uddg_link("https%3A%2F%2Fexample.com%2Fws", " \n ")) +
      block("<a class=\"result__a\" href=\"/relative\">Relative</a>") +
      block(uddg_link("", "Empty uddg")) +
      block("<a class=\"result__a other\" href=\"http://direct.example/\">Direct</a>") +
      block(uddg_link("https%3A%2F%2Fexample.com%2Fcaf%C3%A9+x%zz", "Unicode")) +
      "<div class=\"results\">" +
      "<a class=\"result__a\" href=\"http://not-a-result/\">N</a></div>" + "</div></body></html>";
  auto results = local::parse_duckduckgo_results(page, 10);
  ASSERT_EQ(results.size(), 3u) << json::dump(Json(results));
  EXPECT_EQ(results[0], (Json{{"snippet", "Snippet bold\n text"},
                              {"title", "First one"},
                              {"url", "https://example.com/a?x=1&y=2"}}));
  EXPECT_EQ(results[1],
            (Json{{"snippet", ""}, {"title", "Direct"}, {"url", "http://direct.example/"}}));
  // `%C3%A9` decodes to the two UTF-8 bytes, `+` to a space, and the malformed `%zz` stays as
  // written.
  EXPECT_EQ(results[2]["url"], "https://example.com/caf\xc3\xa9 x%zz");

  // Skipped blocks do not count towards the limit.
  auto two = local::parse_duckduckgo_results(page, 2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1]["title"], "Direct");
  EXPECT_TRUE(local::parse_duckduckgo_results("<p>nothing here</p>", 10).empty());
  EXPECT_TRUE(local::parse_duckduckgo_results("", 10).empty());
}

class WebSearchServed : public ::testing::Test {
 protected:
  // `server_` is a member, so it is already constructed when this body asks for its URL.
  WebSearchServed() { local::set_web_search_endpoint_for_testing(server_.url() + "/html/"); }
  ~WebSearchServed() override { local::set_web_search_endpoint_for_testing(""); }

  std::expected<Json, std::string> search(Json params) {
    SessionContext s;
    auto context =
        ToolExecutionContext::build("s", "r", "c", {}, s, std::nullopt, RunLists::create());
    AssistantDeps deps;
    return rt::block_on(router::execute_tool(deps, context, "web_search", std::move(params)));
  }

  // Matches on substrings of the request target, first match wins; a query that matches none gets
  // the 25-result page.
  static void route(const WebRequest& req, WebConnection& c) {
    const std::string& t = req.target;
    if (t.find("q=busy") != std::string::npos) {
      c.reply(429, {}, "");
    } else if (t.find("q=down") != std::string::npos) {
      c.reply(503, {}, "");
    } else if (t.find("q=latin") != std::string::npos) {
      c.reply(200, {{"Content-Type", "text/html; charset=ISO-8859-1"}},
              block("<a class=\"result__a\" href=\"http://x.example/\">Caf\xe9</a>"));
    } else if (t.find("q=moved") != std::string::npos) {
      c.reply(302, {{"Location", "/html/?q=many"}}, "");
    } else if (t.find("q=away") != std::string::npos) {
      c.reply(302, {{"Location", "http://elsewhere.example/html/"}}, "");
    } else if (t.find("q=loop") != std::string::npos) {
      // Redirects to the very target requested, so each follow-up gets the same answer until the
      // tool gives up.
      c.reply(302, {{"Location", t}}, "");
    } else {
      std::string page;
      // 25 exceeds both the default of 10 and the 20 asked for below, so a shorter result list
      // shows the limit at work.
      for (int i = 0; i < 25; ++i)
        page += block("<a class=\"result__a\" href=\"https://r.example/" + std::to_string(i) +
                      "\">R" + std::to_string(i) + "</a>");
      c.reply(200, {{"Content-Type", "text/html"}}, page);
    }
  }

  WebServer server_{&WebSearchServed::route};
};

TEST_F(WebSearchServed, SendsTheQueryAndLimitsResults) {
  auto r = search({{"query", "a b&c"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["query"], "a b&c");
  EXPECT_EQ((*r)["resultCount"], 10);
  EXPECT_EQ((*r)["results"].size(), 10u);
  EXPECT_EQ((*r)["results"][0],
            (Json{{"snippet", ""}, {"title", "R0"}, {"url", "https://r.example/0"}}));
  auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 1u);
  // A raw `&` would end the `q` parameter, so it has to arrive as `%26`.
  EXPECT_EQ(seen[0].target, "/html/?q=a+b%26c");
  EXPECT_EQ(seen[0].headers["user-agent"], "VELK/1.0");

  auto three = search({{"query", ""}, {"maxResults", 3}});
  ASSERT_TRUE(three) << three.error();
  EXPECT_EQ((*three)["resultCount"], 3);
  EXPECT_EQ(server_.requests().back().target, "/html/?q=");

  auto latin = search({{"query", "latin"}});
  ASSERT_TRUE(latin) << latin.error();
  // The server sent the single Latin-1 byte `\xe9`; the tool must convert it by the declared
  // charset.
  EXPECT_EQ((*latin)["results"][0]["title"], "Caf\xc3\xa9");
}

TEST_F(WebSearchServed, RedirectsStayOnTheEndpointAndFailuresAreReported) {
  auto moved = search({{"query", "moved"}, {"maxResults", 20}});
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ((*moved)["resultCount"], 20);

  EXPECT_EQ(search({{"query", "busy"}}).error(), "Web search returned HTTP 429");
  EXPECT_EQ(search({{"query", "down"}}).error(), "Web search returned HTTP 503");
  EXPECT_EQ(search({{"query", "away"}}).error(),
            "Web search request failed: redirect away from the search endpoint refused");
  EXPECT_EQ(search({{"query", "loop"}}).error(), "Web search request failed: too many redirects");
  // `moved` costs two requests, `busy`, `down` and `away` one each, and `loop` four: the first
  // plus three followed redirects.
  EXPECT_EQ(server_.requests().size(), 2u + 1 + 1 + 1 + 4);
}

}  // namespace
}  // namespace velk::assistant::tools
