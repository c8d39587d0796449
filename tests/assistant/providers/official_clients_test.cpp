// The recorded answer streams read by the providers' official client
// libraries (npm, tests/npm) and by our decoder must say the same: the
// fixtures are then streams real clients accept, and our reading of them is
// checked against code written elsewhere.
#include <gtest/gtest.h>

#include <filesystem>

#include "assistant/providers/anthropic_stream.h"
#include "assistant/providers/openai_stream.h"
#include "core/process.h"
#include "stream_support.h"

namespace velk::assistant::providers {
namespace {

namespace pe = provider_event;

Json our_summary(ProviderStream& stream) {
  Json out = {{"signature", ""},
              {"text", ""},
              {"thinking", ""},
              {"tool_calls", Json::array()},
              {"usage", nullptr}};
  std::optional<std::uint64_t> input, output;
  auto task = [&]() -> boost::asio::awaitable<void> {
    while (auto item = co_await stream.next()) {
      if (!*item) throw std::runtime_error(item->error().text());
      std::visit(
          [&](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, pe::TextDelta>)
              out["text"] = out["text"].template get<std::string>() + e.text;
            else if constexpr (std::is_same_v<E, pe::ThinkingDelta>)
              out["thinking"] = out["thinking"].template get<std::string>() + e.text;
            else if constexpr (std::is_same_v<E, pe::ThinkingSignature>)
              out["signature"] = out["signature"].template get<std::string>() + e.text;
            else if constexpr (std::is_same_v<E, pe::ToolCall>)
              out["tool_calls"].push_back(
                  {{"arguments", e.arguments}, {"id", e.id}, {"name", e.name}});
            else if constexpr (std::is_same_v<E, pe::Usage>) {
              if (e.input_tokens) input = e.input_tokens;
              if (e.output_tokens) output = e.output_tokens;
            }
          },
          **item);
    }
  };
  rt::block_on(task());
  if (input || output)
    out["usage"] = {{"input", input.value_or(0)}, {"output", output.value_or(0)}};
  return json::sorted(out);
}

TEST(OfficialClients, ReadTheFixturesAsWeDo) {
  const std::filesystem::path npm = std::filesystem::path(VELK_SOURCE_DIR) / "tests/npm";
  ASSERT_TRUE(std::filesystem::exists(npm / "node_modules/openai"))
      << "the npm test peers are missing: run `npm ci` in " << npm;
  struct Case {
    const char* protocol;
    const char* file;
  };
  for (const Case& c : {Case{"openai", "openai_text.sse"}, Case{"openai", "openai_tools.sse"},
                        Case{"anthropic", "anthropic_tools.sse"}}) {
    proc::Command cmd;
    cmd.program = "node";
    cmd.args = {
        "sse_summary.mjs", c.protocol,
        (std::filesystem::path(VELK_SOURCE_DIR) / "tests/assistant/providers/fixtures" / c.file)
            .string()};
    cmd.cwd = npm;
    auto ran = proc::run_blocking(std::move(cmd), {.timeout = std::chrono::seconds(60)});
    ASSERT_TRUE(ran.has_value()) << ran.error().message;
    ASSERT_TRUE(ran->success()) << c.file << ": " << ran->stderr_text;
    auto theirs = json::parse(ran->stdout_text.substr(0, ran->stdout_text.find('\n')));
    ASSERT_TRUE(theirs.has_value()) << ran->stdout_text;

    const std::string body = testing::fixture(c.file);
    auto stream = std::string(c.protocol) == "openai"
                      ? openai::sse_to_provider_events(testing::chunked(body, 1))
                      : anthropic::sse_to_provider_events(testing::chunked(body, 1));
    EXPECT_EQ(json::dump(our_summary(*stream)), json::dump(json::sorted(*theirs))) << c.file;
  }
}

}  // namespace
}  // namespace velk::assistant::providers
