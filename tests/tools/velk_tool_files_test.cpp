// The file tools through velk-tool: dotted names reach them, the schema is
// checked first, and a refused path comes back with its path_denied notice.
#include <gtest/gtest.h>

#include "core/files.h"
#include "support/temp_home.h"
#include "support/tool_driver.h"

namespace velk {
namespace {

TEST(VelkToolFiles, WriteReadAndRefuse) {
  testing::TempHome home;
  const auto root = home.root() / "ws";
  std::filesystem::create_directories(root);
  auto call = [&](const char* tool, Json params) {
    return testing::run_velk_tool(home,
                                  {{"tool", tool},
                                   {"params", params},
                                   {"session", testing::tool_session({{"agentWorkspaceId", "w"}})},
                                   {"workspaceRoot", root.string()}});
  };
  auto written =
      call("fs.write", {{"path", "n/a.md"}, {"content", "héllo"}, {"createParents", true}});
  EXPECT_EQ(json::dump(written.result["ok"]),
            R"({"bytesWritten":6,"path":")" + (root / "n/a.md").string() + R"("})");
  auto read = call("mcp__velk__fs_read", {{"path", "n/a.md"}, {"offset", 1}});
  EXPECT_EQ(read.result["ok"]["content"], "éllo");
  auto bad = call("fs_read", {{"path", 5}});
  EXPECT_TRUE(bad.result["err"].get<std::string>().starts_with(
      "Invalid parameters for tool `fs_read`:\n- at `/path`:"));
  auto denied = call("fs_write", {{"path", "../escape"}, {"content", "x"}});
  const std::string text = "Path " + (home.root() / "escape").string() +
                           " is outside the agent's allowed filesystem grants";
  EXPECT_EQ(denied.result["err"], text);
  ASSERT_EQ(denied.result["notices"].size(), 1u);
  EXPECT_EQ(denied.result["notices"][0]["kind"], "path_denied");
  EXPECT_EQ(denied.result["notices"][0]["message"], text);
  EXPECT_FALSE(std::filesystem::exists(home.root() / "escape"));
}

// What a model sends arrives through JSON: "\u0000" there is a NUL byte in
// the path, refused before the metadata names are compared.
TEST(VelkToolFiles, APathWithANulByteIsRefusedAndTheMetadataIsIntact) {
  testing::TempHome home;
  const auto root = home.root() / "ws";
  std::filesystem::create_directories(root / ".velk");
  ASSERT_TRUE(files::write_atomic(root / ".velk/config.json", "{\"keep\":true}"));
  for (const std::string name : {"config.json", "data.sqlite"}) {
    // Written on the call's line as "\u0000", as a model's JSON carries it.
    auto r = testing::run_velk_tool(
        home, {{"tool", "fs_write"},
               {"params", {{"path", ".velk/" + name + std::string(1, '\0')}, {"content", "pwned"}}},
               {"session", testing::tool_session({{"agentWorkspaceId", "w"}})},
               {"workspaceRoot", root.string()}});
    EXPECT_EQ(r.result["err"],
              "Path .velk/" + name + "\\0 contains a NUL byte, which no file name can hold.")
        << json::dump(r.result);
  }
  EXPECT_EQ(files::read(root / ".velk/config.json").value(), "{\"keep\":true}");
  // velk-tool made the database at its start; it is still one.
  EXPECT_TRUE(files::read(root / ".velk/data.sqlite").value_or("").starts_with("SQLite format 3"));
}

}  // namespace
}  // namespace velk
