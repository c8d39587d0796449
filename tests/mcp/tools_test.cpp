// The names external MCP tools are offered and called under, the tool
// records kept for them, and the answer a call gives the model.
#include "mcp/tools.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace velk::testing {
namespace {

using mcp::ExternalMcpToolDefinition;

// The first eight bytes, `3f2a9c1e`, are the server part of the names expected below.
constexpr const char* kId = "3f2a9c1e-7b1d-4c2e-9f00-1234567890ab";

// The result is dereferenced unchecked, which holds because each name passed is a JSON string; a
// record is refused for a missing or non-string name.
std::vector<ExternalMcpToolDefinition> tools_named(const std::vector<std::string>& names) {
  std::vector<ExternalMcpToolDefinition> out;
  for (const auto& n : names)
    out.push_back(*ExternalMcpToolDefinition::from_mcp_tool(kId, Json{{"name", n}}));
  return out;
}

// Tool name -> offered name, for lists in any order.
std::map<std::string, std::optional<std::string>> offered(
    const std::vector<std::string>& names, std::size_t length = mcp::kMaxToolNameLength) {
  auto tools = tools_named(names);
  // The results line up with `tools` by index. `emplace` keeps the first entry for a repeated
  // name, so the test for repeated names calls the function directly instead.
  auto got = mcp::offered_tool_names(kId, tools, length);
  std::map<std::string, std::optional<std::string>> out;
  for (std::size_t i = 0; i < tools.size(); ++i) out.emplace(tools[i].name, got[i]);
  return out;
}

TEST(McpToolNames, QualifiedNamesAndTheirParse) {
  // The server part is at most eight bytes: the long id is cut, while `abc` and an id of exactly
  // eight go in whole.
  EXPECT_EQ(mcp::qualified_tool_name(kId, "search"), "mcp__3f2a9c1e__search");
  EXPECT_EQ(mcp::qualified_tool_name("abc", "search"), "mcp__abc__search");
  EXPECT_EQ(mcp::qualified_tool_name("3f2a9c1e", "x"), "mcp__3f2a9c1e__x");
  // "é" spans the 8th and 9th bytes: the whole id.
  EXPECT_EQ(mcp::server_id_prefix("abcdefg\xc3\xa9xyz"), "abcdefg\xc3\xa9xyz");
  // Here the cut after eight bytes falls between characters, so it is made and the `é` is dropped.
  EXPECT_EQ(mcp::server_id_prefix("abcdefgh\xc3\xa9"), "abcdefgh");

  struct Case {
    const char* name;
    std::optional<std::pair<std::string, std::string>> parsed;
  };
  // The split is at the first `__` after the leading `mcp__`, so `mcp__a__b__c` gives `a` and
  // `b__c`. Either part may be empty, but without a second separator, as in `mcp__abc`, there is
  // no parse.
  const std::vector<Case> cases = {
      {"mcp_x", std::nullopt},
      {"mcp__abc", std::nullopt},
      {"mcp_", std::nullopt},
      {"search", std::nullopt},
      {"mcp____tool", std::pair<std::string, std::string>{"", "tool"}},
      {"mcp__3f2a9c1e__search", std::pair<std::string, std::string>{"3f2a9c1e", "search"}},
      {"mcp__a__b__c", std::pair<std::string, std::string>{"a", "b__c"}},
      {"mcp__a__", std::pair<std::string, std::string>{"a", ""}},
  };
  for (const auto& c : cases) {
    auto parsed = mcp::parse_qualified_tool_name(c.name);
    ASSERT_EQ(parsed.has_value(), c.parsed.has_value()) << c.name;
    if (!parsed) continue;
    EXPECT_EQ(parsed->server_id_prefix, c.parsed->first) << c.name;
    EXPECT_EQ(parsed->tool_name, c.parsed->second) << c.name;
  }
}

TEST(McpToolNames, RecordsFromTheServersList) {
  // With no title and no description given, the title is the tool's name and the description is
  // made from it.
  auto bare = ExternalMcpToolDefinition::from_mcp_tool(
      kId, Json{{"name", "search"},
                {"inputSchema", {{"type", "object"}, {"required", {"q"}}}},
                {"annotations", {}}});
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->description, "MCP tool `search`");
  EXPECT_EQ(bare->title, "search");
  EXPECT_EQ(bare->server_id, kId);
  EXPECT_EQ(bare->input_schema, (Json{{"type", "object"}, {"required", {"q"}}}));

  auto described = ExternalMcpToolDefinition::from_mcp_tool(
      kId, Json{{"name", "s"}, {"title", "S"}, {"description", ""}});
  ASSERT_TRUE(described);
  EXPECT_EQ(described->description, "");
  EXPECT_EQ(described->title, "S");
  // A schema a provider would refuse does not take the request down.
  EXPECT_EQ(described->input_schema, (Json{{"type", "object"}}));

  EXPECT_FALSE(ExternalMcpToolDefinition::from_mcp_tool(kId, Json{{"description", "no name"}}));
  EXPECT_FALSE(ExternalMcpToolDefinition::from_mcp_tool(kId, Json{{"name", 7}}));

  // The caller passes in the offered name, since it depends on the other tools of the list and the
  // record does not hold it.
  auto definition = bare->to_tool_definition("mcp__3f2a9c1e__search");
  EXPECT_EQ(definition.name, "mcp__3f2a9c1e__search");
  EXPECT_EQ(definition.description, "MCP tool `search`");
  // The dump sorts its keys, so `required` comes before `type` although the schema was given the
  // other way round.
  EXPECT_EQ(json::dump(definition.input_schema), R"({"required":["q"],"type":"object"})");
}

// Every offered name is safe for every provider, fits, is one tool's, and
// maps back to its tool; a name that needs no change keeps it.
TEST(McpToolNames, OfferedNamesAreSafeDistinctAndMapBack) {
  // At 70 characters this is over both limits by itself. The variant with a `y` differs only in
  // its last character, so cutting alone would give both the same name.
  const std::string long_name(70, 'x');
  const std::string suffixed = "a_b_" + std::string("00000000");
  // The three weather names become equal once unsafe characters turn into underscores. Only
  // `get_weather_now` is already safe and may keep its form; the others need something added.
  const std::vector<std::string> names = {
      "search",
      "get weather.now",
      "get weather now",
      "get_weather_now",
      long_name,
      long_name + "y",
      "caf\xc3\xa9",
      "-ok-",
      "",
      "a.b",
      suffixed,
  };
  for (auto length : {mcp::kMaxToolNameLength, mcp::kMaxOwnServerToolNameLength}) {
    // Doubled braces are literal ones for `fmt`, so a length of 64 gives the pattern
    // `[A-Za-z0-9_-]{1,64}`.
    const std::regex safe(fmt::format("[A-Za-z0-9_-]{{1,{}}}", length));
    auto got = offered(names, length);
    std::set<std::string> seen;
    for (const auto& [tool, name] : got) {
      ASSERT_TRUE(name) << tool;
      EXPECT_TRUE(std::regex_match(*name, safe)) << *name;
      EXPECT_TRUE(name->starts_with("mcp__3f2a9c1e__")) << *name;
      // The insert fails on a name already seen, which is how two tools sharing one offered name
      // would show.
      EXPECT_TRUE(seen.insert(*name).second) << *name;
      auto parsed = mcp::parse_qualified_tool_name(*name);
      ASSERT_TRUE(parsed);
      // The tool list is needed to map back: an altered or shortened name does not contain the
      // original, so parsing alone cannot recover it.
      EXPECT_EQ(mcp::tool_of_offered_name(kId, tools_named(names), *name, parsed->tool_name), tool)
          << *name;
    }
    EXPECT_EQ(got["search"], "mcp__3f2a9c1e__search");
    EXPECT_EQ(got["get_weather_now"], "mcp__3f2a9c1e__get_weather_now");
    EXPECT_EQ(got["-ok-"], "mcp__3f2a9c1e__-ok-");
    EXPECT_EQ(got[""], "mcp__3f2a9c1e__");
    EXPECT_TRUE(got["get weather.now"]->starts_with("mcp__3f2a9c1e__get_weather_now_"))
        << *got["get weather.now"];
  }
  // Fits 64 but not 53.
  const std::string sixty = std::string(45, 'n');
  EXPECT_EQ(offered({sixty})[sixty], "mcp__3f2a9c1e__" + sixty);
  EXPECT_EQ(offered({sixty}, mcp::kMaxOwnServerToolNameLength)[sixty]->size(), 53u);
}

TEST(McpToolNames, OfferedNamesDependOnTheSetNotTheOrder) {
  std::vector<std::string> names = {"a.b", "a b", "a_b", "q.x", "plain"};
  // The plain name a safe form would take: both of the clash change.
  auto first = offered(names);
  // Cutting off the 15-character prefix leaves the tool part of the altered name. A tool really
  // called that would be offered under the same name if it were left unchanged.
  const std::string taken = first["a.b"]->substr(std::string("mcp__3f2a9c1e__").size());
  names.push_back(taken);
  auto reference = offered(names);
  // `a.b` keeps the name it had before the clash, and the tool with the plain name is the one that
  // gives way.
  EXPECT_EQ(reference["a.b"], first["a.b"]);
  EXPECT_NE(reference[taken], "mcp__3f2a9c1e__" + taken);
  EXPECT_EQ(reference["a_b"], "mcp__3f2a9c1e__a_b");
  EXPECT_EQ(reference["plain"], "mcp__3f2a9c1e__plain");
  // `next_permutation` stops after the last order in sorting sequence, so it reaches all 720
  // orders of the six names only when it starts from the sorted one.
  std::sort(names.begin(), names.end());
  do {
    ASSERT_EQ(offered(names), reference);
  } while (std::next_permutation(names.begin(), names.end()));

  // A name listed twice is offered once.
  auto tools = tools_named({"dup", "other", "dup"});
  // The repeat keeps its place as an empty slot, so the results still line up with the tools by
  // index.
  auto got = mcp::offered_tool_names(kId, tools, mcp::kMaxToolNameLength);
  EXPECT_EQ(got, (std::vector<std::optional<std::string>>{"mcp__3f2a9c1e__dup",
                                                          "mcp__3f2a9c1e__other", std::nullopt}));
}

TEST(McpToolCallResult, NormalisedForTheModel) {
  const Json image = {{"type", "image"}, {"data", "AAAA"}, {"mimeType", "image/png"}};
  // Only text goes into the joined answer: the first block gives `a` and the resource with a
  // `text` member gives `b`. The image, the blob, the link and the empty text add nothing, not
  // even a line break, hence `a\nb`.
  const Json content =
      Json::array({{{"type", "text"}, {"text", "a"}},
                   image,
                   {{"type", "text"}, {"text", ""}},
                   {{"type", "resource"}, {"resource", {{"uri", "file:///r"}, {"text", "b"}}}},
                   {{"type", "resource"}, {"resource", {{"uri", "file:///s"}, {"blob", "AA=="}}}},
                   {{"type", "resource_link"}, {"uri", "file:///t"}, {"name", "t"}}});
  auto out =
      mcp::normalize_call_tool_result("srv", "tool", "mcp__srv__tool", Json{{"content", content}});
  // The content is passed on whole, including the blocks left out of the text. Absent `isError`
  // and `structuredContent` are filled in as false and null, so a reader finds the same members
  // each time.
  EXPECT_EQ(json::dump(out), json::dump(Json{{"content", content},
                                             {"isError", false},
                                             {"qualifiedToolName", "mcp__srv__tool"},
                                             {"serverId", "srv"},
                                             {"structuredContent", nullptr},
                                             {"text", "a\nb"},
                                             {"toolName", "tool"}}));

  auto failed = mcp::normalize_call_tool_result(
      "srv", "tool", "tool",
      Json{{"content", Json::array()}, {"isError", true}, {"structuredContent", {{"n", 1}}}});
  EXPECT_EQ(failed["isError"], true);
  EXPECT_EQ(failed["structuredContent"], (Json{{"n", 1}}));
  EXPECT_EQ(failed["text"], "");
}

}  // namespace
}  // namespace velk::testing
