/*
 * Builds the provider-facing form of message parts and tool definitions, and decides whether a
 * connection may carry images. The builders that take a part list walk it in order, pick out the
 * kinds they can express and pass over the rest without an error. Image parts are looked up by id
 * in the request's resolved images. Stored JSON goes through json::sorted before it is written, so
 * member order does not depend on how the value was stored. No state is kept between calls, and
 * the CLI model lists also serve the image check.
 */
#include "assistant/providers/wire.h"

#include <fmt/format.h>

#include <chrono>

namespace velk::assistant::providers {
namespace {

namespace cp = assistant::content_part;

template <class F>
void each(const Parts& parts, F&& f) {
  for (const auto& part : parts) std::visit(f, part);
}

Json object() { return Json::object(); }

}  // namespace

std::optional<std::string> rfc3339_utc(std::int64_t unix_ms) {
  using namespace std::chrono;
  // Years 0 to 9999: the range RFC 3339 text can hold.
  constexpr std::int64_t kMin = -62167219200000;  // 0000-01-01T00:00:00Z
  constexpr std::int64_t kMax = 253402300799999;  // 9999-12-31T23:59:59.999Z
  // The bounds are checked first because the format below has room for four year digits and no
  // sign.
  if (unix_ms < kMin || unix_ms > kMax) return std::nullopt;
  const sys_time<milliseconds> t{milliseconds(unix_ms)};
  // floor, not truncation, keeps the time of day non-negative before 1970: -1 ms falls on day -1
  // with 86399999 ms left, giving 1969-12-31T23:59:59.999+00:00.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<milliseconds> tod{t - day};
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  // Padding to three digits matters: 5 ms must become .005, since .5 would read as half a second.
  if (const auto ms = tod.subseconds().count(); ms != 0) out += fmt::format(".{:03}", ms);
  out += "+00:00";
  return out;
}

bool connection_supports_images(const ProviderConnection& connection) {
  // A catalogue entry without capabilities does not settle the question; the check then falls
  // through to the CLI lists.
  if (auto entry = catalog::get_entry(connection.provider_id); entry && entry->capabilities)
    return entry->capabilities->supports_images;
  // The catalogue is asked by provider id, but the CLI lists are keyed by protocol id.
  if (auto models = cli::models_for_provider(connection.protocol_id)) {
    std::string_view model = connection.model_id;
    const auto a = model.find_first_not_of(" \t\r\n\f\v");
    // An all-blank model id has to be caught here, as substr throws when its start is npos.
    model = a == std::string_view::npos
                ? std::string_view()
                : model.substr(a, model.find_last_not_of(" \t\r\n\f\v") - a + 1);
    // A listed model answers for itself. A blank or unlisted one gets the cautious answer below:
    // images are allowed only if no model in the list lacks them.
    if (!model.empty())
      for (const auto& m : *models)
        if (m.id == model) return m.supports_images;
    for (const auto& m : *models)
      if (!m.supports_images) return false;
    return true;
  }
  return connection.protocol_id == "openai" || connection.protocol_id == "anthropic";
}

namespace openai {

std::string joined_texts(const Parts& parts) {
  std::string out;
  for (const auto& p : parts)
    if (const auto* t = std::get_if<cp::Text>(&p)) out += t->text;
  return out;
}

std::string joined_nonempty_texts(const Parts& parts) {
  // Joining without a separator makes the empty texts vanish either way.
  return joined_texts(parts);
}

std::string joined_thinking(const Parts& parts) {
  std::string out;
  for (const auto& p : parts)
    if (const auto* t = std::get_if<cp::Thinking>(&p)) out += t->text;
  return out;
}

// Members are assigned in key order here and in the builders below, so the sorted-key rule holds
// even where an object keeps insertion order.
std::vector<Json> image_parts(const Parts& parts, const Images& images) {
  std::vector<Json> out;
  for (const auto& p : parts) {
    const auto* image = std::get_if<cp::Image>(&p);
    if (!image) continue;
    auto found = images.find(image->id);
    if (found == images.end()) continue;
    Json url = object();
    // The data is already base64 and is not encoded again: image/png with AAAA gives
    // data:image/png;base64,AAAA.
    url["url"] = fmt::format("data:{};base64,{}", found->second.media_type, found->second.data);
    Json element = object();
    element["image_url"] = std::move(url);
    element["type"] = "image_url";
    out.push_back(std::move(element));
  }
  return out;
}

std::vector<Json> tool_calls(const Parts& parts) {
  std::vector<Json> out;
  for (const auto& p : parts) {
    const auto* use = std::get_if<cp::ToolUse>(&p);
    if (!use) continue;
    Json function = object();
    // This protocol carries the arguments as a string of JSON text, not as a nested object:
    // {"b":1,"a":2} is sent as the text {"a":2,"b":1}.
    function["arguments"] = json::dump(json::sorted(use->arguments));
    function["name"] = use->tool_name;
    Json call = object();
    call["function"] = std::move(function);
    call["id"] = use->tool_call_id;
    call["type"] = "function";
    out.push_back(std::move(call));
  }
  return out;
}

// The result is one JSON object written as text. It leaves out the tool call id, so the caller has
// to put that on the message itself.
std::string tool_result_content(const cp::ToolResult& result) {
  auto time = [](const std::optional<std::int64_t>& ms) -> Json {
    // A missing time and one outside the RFC 3339 range both become null, so the two time keys are
    // present in either case.
    if (!ms) return nullptr;
    auto text = rfc3339_utc(*ms);
    return text ? Json(*text) : Json(nullptr);
  };
  Json content = object();
  content["completedAt"] = time(result.completed_at);
  content["payload"] = json::sorted(result.payload);
  content["startedAt"] = time(result.started_at);
  return json::dump(content);
}

Json tool_definition(const assistant::tools::ToolDefinition& tool) {
  Json function = object();
  function["description"] = tool.description;
  function["name"] = tool.name;
  function["parameters"] = json::sorted(tool.input_schema);
  Json out = object();
  out["function"] = std::move(function);
  out["type"] = "function";
  return out;
}

}  // namespace openai

namespace anthropic {

namespace {
Json text_block(const std::string& text) {
  Json b = object();
  b["text"] = text;
  b["type"] = "text";
  return b;
}
}  // namespace

std::vector<Json> user_content_parts(const Parts& parts, const Images& images) {
  std::vector<Json> out;
  for (const auto& p : parts) {
    if (const auto* t = std::get_if<cp::Text>(&p)) {
      if (!t->text.empty()) out.push_back(text_block(t->text));
    } else if (const auto* image = std::get_if<cp::Image>(&p)) {
      auto found = images.find(image->id);
      // An unresolved image is dropped without a placeholder, so the returned list can be empty
      // even when the message had parts.
      if (found == images.end()) continue;
      Json source = object();
      source["data"] = found->second.data;
      source["media_type"] = found->second.media_type;
      source["type"] = "base64";
      Json b = object();
      b["source"] = std::move(source);
      b["type"] = "image";
      out.push_back(std::move(b));
    }
  }
  return out;
}

std::vector<Json> assistant_content_parts(const Parts& parts) {
  std::vector<Json> out;
  for (const auto& p : parts) {
    if (const auto* t = std::get_if<cp::Text>(&p)) {
      if (!t->text.empty()) out.push_back(text_block(t->text));
    } else if (const auto* th = std::get_if<cp::Thinking>(&p)) {
      // Reasoning goes back only with its signature, which the provider
      // checks; unsigned reasoning would be refused.
      if (th->text.empty() || !th->signature) continue;
      Json b = object();
      b["signature"] = *th->signature;
      b["thinking"] = th->text;
      b["type"] = "thinking";
      out.push_back(std::move(b));
    } else if (const auto* use = std::get_if<cp::ToolUse>(&p)) {
      Json b = object();
      b["id"] = use->tool_call_id;
      // Unlike the OpenAI form, the input is a nested JSON value and not text.
      b["input"] = json::sorted(use->arguments);
      b["name"] = use->tool_name;
      b["type"] = "tool_use";
      out.push_back(std::move(b));
    }
  }
  return out;
}

// Start and completion times are not sent here, while the OpenAI tool message includes them.
std::vector<Json> tool_content_parts(const Parts& parts) {
  std::vector<Json> out;
  for (const auto& p : parts) {
    const auto* result = std::get_if<cp::ToolResult>(&p);
    if (!result) continue;
    Json b = object();
    // The payload is written as JSON text even when it is a plain string, so a payload of ok
    // arrives with its double quotes.
    b["content"] = json::dump(json::sorted(result->payload));
    // Must equal the id that assistant_content_parts wrote for the call, as that is how the result
    // is matched to it.
    b["tool_use_id"] = result->tool_call_id;
    b["type"] = "tool_result";
    out.push_back(std::move(b));
  }
  return out;
}

// The members sit at the top level, with the schema under input_schema; the OpenAI form nests them
// in a function object.
Json tool_definition(const assistant::tools::ToolDefinition& tool) {
  Json out = object();
  out["description"] = tool.description;
  out["input_schema"] = json::sorted(tool.input_schema);
  out["name"] = tool.name;
  return out;
}

}  // namespace anthropic

namespace cli {

// An empty text part gives an empty string, which a caller can tell apart from the nothing
// returned for thinking.
std::optional<std::string> input_message_text(const assistant::ContentPart& part) {
  return std::visit(
      [](const auto& p) -> std::optional<std::string> {
        using P = std::decay_t<decltype(p)>;
        // The branch is chosen at compile time for each alternative of ContentPart. The final else
        // now serves images alone, but a newly added part kind would also land there and be shown
        // as an omitted image.
        if constexpr (std::is_same_v<P, cp::Text>)
          return p.text;
        else if constexpr (std::is_same_v<P, cp::Thinking>)
          return std::nullopt;
        else if constexpr (std::is_same_v<P, cp::ToolUse>)
          return fmt::format("[tool call: {} {}]", p.tool_name,
                             json::dump(json::sorted(p.arguments)));
        else if constexpr (std::is_same_v<P, cp::ToolResult>)
          return fmt::format("[tool result: {}]", json::dump(json::sorted(p.payload)));
        else
          return std::string("[image omitted]");
      },
      part);
}

// Ids are compared exactly, without trimming or case folding. connection_supports_images relies on
// nothing being returned for other ids to reach its HTTP protocol test.
std::optional<std::vector<ModelInfo>> models_for_provider(std::string_view id) {
  if (id == "claude-code")
    return std::vector<ModelInfo>{{"sonnet", "Sonnet", true, true},
                                  {"opus", "Opus", true, true},
                                  {"haiku", "Haiku", true, true}};
  if (id == "codex")
    return std::vector<ModelInfo>{{"gpt-5.5", "GPT-5.5", true, true},
                                  {"gpt-5.4", "GPT-5.4", true, true},
                                  {"gpt-5.4-mini", "GPT-5.4 Mini", true, true},
                                  {"gpt-5.3-codex", "GPT-5.3 Codex", true, true}};
  if (id == "opencode") return std::vector<ModelInfo>{{"default", "Default", true, false}};
  return std::nullopt;
}

}  // namespace cli

}  // namespace velk::assistant::providers
