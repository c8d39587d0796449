// The backend driven end to end through velk-cmd, as the integration tests of
// every subsystem do.
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "core/json.h"
#include "support/temp_home.h"

namespace velk {
namespace {

using testing::run_velk_cmd;
using testing::TempHome;

TEST(VelkCmd, UnknownNamesAndArgumentErrors) {
  TempHome home;
  auto run = run_velk_cmd(home,
                          "{\"cmd\":\"Skills_list\",\"args\":{}}\n"
                          "{\"id\":1,\"cmd\":\"skills_list \",\"args\":{}}\n"
                          "{\"id\":2,\"cmd\":\"terminal_resize\",\"args\":{\"sessionId\":\"s\",\"cols\":70000,\"rows\":2}}\n"
                          "{\"id\":3,\"cmd\":\"workspace_set_title\",\"args\":{\"workspaceId\":\"w\",\"extra\":1}}\n");
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  ASSERT_FALSE(run.lines.empty());
  EXPECT_EQ(json::dump(run.lines[0]), R"({"err":"Command Skills_list not found"})");
  EXPECT_EQ(run.answer(1)["err"], "Command skills_list  not found");
  EXPECT_EQ(run.answer(2)["err"],
            "invalid args `cols` for command `terminal_resize`: invalid value: integer `70000`, "
            "expected u16");
  EXPECT_EQ(run.answer(3)["err"],
            "invalid args `title` for command `workspace_set_title`: command workspace_set_title "
            "missing required key title");
}

TEST(VelkCmd, ChannelArgumentsBecomeChannels) {
  TempHome home;
  // A channel handle is accepted where a channel is declared; anything else is refused.
  auto run = run_velk_cmd(home,
                          "{\"id\":1,\"cmd\":\"install_app_update\",\"args\":{\"onEvent\":{\"$channel\":\"u\"}}}\n"
                          "{\"id\":2,\"cmd\":\"install_app_update\",\"args\":{\"onEvent\":{\"channel\":\"u\"}}}\n");
  ASSERT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.answer(1)["err"], "install_app_update is not available yet.");
  EXPECT_EQ(run.answer(2)["err"],
            "invalid args `onEvent` for command `install_app_update`: invalid type: map, expected a "
            "channel");
}

// Every line gets exactly one answer, whatever it holds, and the driver exits
// cleanly at the end of its input.
TEST(VelkCmd, MalformedLinesAreAnsweredNeverFatal) {
  TempHome home;
  std::mt19937 rng(3);
  std::string input;
  int lines = 0;
  const std::string good = R"({"cmd":"workspace_set_starred","args":{"workspaceId":"w","starred":true}})";
  for (int i = 0; i < 300; ++i) {
    std::string line;
    switch (i % 3) {
      case 0: {  // random bytes, no line breaks
        int len = 1 + static_cast<int>(rng() % 60);
        for (int k = 0; k < len; ++k) {
          char c = static_cast<char>(rng() % 256);
          line += (c == '\n') ? ' ' : c;
        }
        break;
      }
      case 1:  // a truncated document
        line = good.substr(0, 1 + rng() % (good.size() - 1));
        break;
      default:  // a document with one byte changed
        line = good;
        line[rng() % line.size()] = static_cast<char>(33 + rng() % 90);
    }
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    input += line + "\n";
    ++lines;
  }
  auto run = run_velk_cmd(home, input);
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  EXPECT_EQ(static_cast<int>(run.answers().size()), lines);
  for (const auto& a : run.answers()) EXPECT_TRUE(a.contains("err") || a.contains("ok"));
}

}  // namespace
}  // namespace velk
