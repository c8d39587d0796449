/*
 * Parses the argument text of a tool call into sorted JSON, with a warning and a wrapper object in
 * place of an error.
 */
#include "assistant/providers/tool_arguments.h"

#include "core/log.h"

namespace velk::assistant::providers {
namespace {
constexpr std::string_view kToolArgumentsTarget = "velk_lib::assistant::providers";
}

Json parse_tool_arguments(std::string_view tool_name, std::string_view raw) {
  // The blank test runs before the parser, so a call streamed without arguments gives {} and no
  // warning.
  if (raw.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos) return Json::object();
  auto parsed = json::parse(raw);
  if (parsed) return json::sorted(*parsed);
  log::warn(kToolArgumentsTarget,
            fmt::format("tool `{}`: arguments are not valid JSON ({}); preserving raw text",
                        tool_name, parsed.error().text()));
  Json out = Json::object();
  out["invalid_json"] = std::string(raw);
  return out;
}

}  // namespace velk::assistant::providers
