/*
 * Gives a server's tools names that a provider accepts, maps a called name back to the tool, and
 * shapes listed tools and call results into fixed forms. offered_tool_names tries the plain form
 * of each name first, falls back to the hashed safe form, then repeats until no two tools share a
 * name. No table of names is kept: tool_of_offered_name derives them again from the same list and
 * compares, so both directions must go on using the same functions and length limits.
 */
#include "mcp/tools.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <map>

namespace velk::mcp {

namespace {

constexpr std::string_view kHead = "mcp__";
constexpr std::string_view kSeparator = "__";
// "_" and 8 hexadecimal digits.
constexpr std::size_t kSuffixLength = 9;
// Room for a safe prefix however odd the id: the rest stays for the name.
constexpr std::size_t kMaxSafePrefixLength = 16;

// Spelled-out ASCII ranges, so the answer does not follow the locale as std::isalnum would.
bool safe_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

bool all_safe(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return safe_char(static_cast<unsigned char>(c)); });
}

// One "_" for every character outside the safe set (a multi-byte UTF-8
// character counts once).
std::string sanitized(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (safe_char(c)) {
      out.push_back(ch);
    } else if ((c & 0xC0) != 0x80) {
      // Continuation bytes (10xxxxxx) match neither branch and vanish, so "a.é" becomes "a__": one
      // mark for the dot and one for the two-byte letter.
      out.push_back('_');
    }
  }
  return out;
}

// FNV-1a: fixed for all time, since offered names must not change between
// versions while a CLI session remembers them.
std::uint32_t fnv1a(std::string_view text) {
  std::uint32_t h = 2166136261u;
  for (char c : text) {
    // The cast keeps bytes above 0x7F from being sign-extended where char is signed, which would
    // change the hash.
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return h;
}

std::string safe_prefix(std::string_view server_id) {
  // The prefix can be a whole long id when byte 8 falls inside a character, hence the cap. Cutting
  // after sanitizing is harmless to characters, as only single-byte ones are left.
  auto prefix = sanitized(server_id_prefix(server_id));
  if (prefix.size() > kMaxSafePrefixLength) prefix.resize(kMaxSafePrefixLength);
  return prefix;
}

std::string safe_form(std::string_view server_id, std::string_view tool_name,
                      std::size_t max_length) {
  std::string out =
      std::string(kHead) + safe_prefix(server_id) + std::string(kSeparator) + sanitized(tool_name);
  // With a limit of 64, 55 characters stay before the suffix; with 53, 44 do. Head, longest prefix
  // and separator take 5 + 16 + 2 = 23 of them, so at least 32 or 21 are left for the tool's name.
  const std::size_t keep = max_length > kSuffixLength ? max_length - kSuffixLength : 0;
  if (out.size() > keep) out.resize(keep);
  // The hash is taken over the untouched name, so "a.b" and "a/b", which both sanitize to "a_b",
  // still end differently. It also tells apart long names that were cut to the same beginning.
  return out + fmt::format("_{:08x}", fnv1a(tool_name));
}

std::optional<std::string> plain_form(std::string_view server_id, std::string_view tool_name,
                                      std::size_t max_length) {
  auto name = qualified_tool_name(server_id, tool_name);
  // The check covers the prefix as well: an unsafe character in the id's prefix sends all tools of
  // that server to the safe form.
  if (name.size() > max_length || !all_safe(name)) return std::nullopt;
  return name;
}

}  // namespace

std::optional<ExternalMcpToolDefinition> ExternalMcpToolDefinition::from_mcp_tool(
    std::string server_id, const Json& tool) {
  if (!tool.is_object() || !tool.contains("name") || !tool["name"].is_string()) return std::nullopt;
  ExternalMcpToolDefinition out;
  out.server_id = std::move(server_id);
  out.name = tool["name"].get<std::string>();
  auto title = tool.find("title");
  // Falls back to out.name, so the name has to be set first.
  out.title = title != tool.end() && title->is_string() ? title->get<std::string>() : out.name;
  auto description = tool.find("description");
  out.description = description != tool.end() && description->is_string()
                        ? description->get<std::string>()
                        : fmt::format("MCP tool `{}`", out.name);
  auto schema = tool.find("inputSchema");
  out.input_schema =
      schema != tool.end() && schema->is_object() ? *schema : Json{{"type", "object"}};
  return out;
}

assistant::tools::ToolDefinition ExternalMcpToolDefinition::to_tool_definition(
    std::string offered_name) const {
  return {std::move(offered_name), description, json::sorted(input_schema)};
}

std::string server_id_prefix(std::string_view server_id) {
  if (server_id.size() < 8) return std::string(server_id);
  // A continuation byte at index 8 means that a cut there would split a character. An id of
  // exactly 8 bytes has no such byte to look at.
  if (server_id.size() > 8 && (static_cast<unsigned char>(server_id[8]) & 0xC0) == 0x80)
    return std::string(server_id);
  return std::string(server_id.substr(0, 8));
}

std::string qualified_tool_name(std::string_view server_id, std::string_view tool_name) {
  return std::string(kHead) + server_id_prefix(server_id) + std::string(kSeparator) +
         std::string(tool_name);
}

std::optional<ParsedToolName> parse_qualified_tool_name(std::string_view name) {
  if (name.size() < kHead.size() || !name.starts_with(kHead)) return std::nullopt;
  auto rest = name.substr(kHead.size());
  // The first separator after the head ends the prefix: "mcp__ab__x__y" gives "ab" and "x__y", and
  // "mcp____t" gives an empty prefix and "t".
  auto at = rest.find(kSeparator);
  if (at == std::string_view::npos) return std::nullopt;
  return ParsedToolName{std::string(rest.substr(0, at)),
                        std::string(rest.substr(at + kSeparator.size()))};
}

std::vector<std::optional<std::string>> offered_tool_names(
    std::string_view server_id, const std::vector<ExternalMcpToolDefinition>& tools,
    std::size_t max_length) {
  const std::size_t n = tools.size();
  std::vector<std::optional<std::string>> names(n);
  std::vector<bool> safe(n, false);
  // The keys are views into the names in `tools`, which stays unchanged for the whole call.
  std::map<std::string_view, std::size_t> first_of;
  for (std::size_t i = 0; i < n; ++i) {
    // A repeated name keeps its empty slot, so the result still lines up with `tools` index by
    // index.
    if (!first_of.emplace(tools[i].name, i).second) continue;
    names[i] = plain_form(server_id, tools[i].name, max_length);
    if (!names[i]) {
      names[i] = safe_form(server_id, tools[i].name, max_length);
      safe[i] = true;
    }
  }
  // Until every name is one tool's: the plain names in a clash take their
  // safe form; a clash of safe forms alone keeps the smaller tool name.
  // Each round changes a name for good, so this ends.
  for (bool changed = true; changed;) {
    changed = false;
    // Rebuilt each round, because a new safe form may collide with a name that was unique before.
    // The keys are copies, so changing names[i] below does not disturb the map.
    std::map<std::string, std::vector<std::size_t>> holders;
    for (std::size_t i = 0; i < n; ++i)
      if (names[i]) holders[*names[i]].push_back(i);
    for (auto& [name, held] : holders) {
      if (held.size() < 2) continue;
      changed = true;
      bool any_plain = false;
      for (auto i : held) {
        // A tool already in its safe form keeps it here, and only the plain holders move away. For
        // example, a tool literally named like another's sanitized and hashed name gives way to
        // it.
        if (safe[i]) continue;
        names[i] = safe_form(server_id, tools[i].name, max_length);
        safe[i] = true;
        any_plain = true;
      }
      // Moving the plain holders may have settled the clash, so nobody is dropped before the next
      // round has looked again.
      if (any_plain) continue;
      // Chosen by name and not by index, so that the order of the list has no influence. Repeated
      // names were left out above, so the smallest is unique.
      auto keeper = *std::min_element(held.begin(), held.end(), [&](std::size_t a, std::size_t b) {
        return tools[a].name < tools[b].name;
      });
      for (auto i : held)
        if (i != keeper) names[i].reset();
    }
  }
  return names;
}

bool prefix_names_server(std::string_view prefix, std::string_view server_id) {
  // Ids that begin with the same 8 bytes can both match, so a true answer does not single out one
  // server.
  return prefix == server_id_prefix(server_id) || prefix == safe_prefix(server_id);
}

std::optional<std::string> tool_of_offered_name(std::string_view server_id,
                                                const std::vector<ExternalMcpToolDefinition>& tools,
                                                std::string_view called,
                                                std::string_view parsed_tool) {
  // Offered names first: a tool whose safe form clashed may be named like
  // another tool's offered name.
  for (auto length : {kMaxToolNameLength, kMaxOwnServerToolNameLength}) {
    // The limits can give one tool two names: a safe 60-character name is offered whole under 64
    // but hashed under 53. Both are tried because the caller does not say which list the model
    // saw.
    auto names = offered_tool_names(server_id, tools, length);
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == called) return tools[i].name;
  }
  for (const auto& tool : tools)
    if (tool.name == parsed_tool) return tool.name;
  return std::nullopt;
}

std::vector<std::string> extract_text_from_contents(const Json& content) {
  std::vector<std::string> out;
  if (!content.is_array()) return out;
  auto text_of = [](const Json& value) -> std::string {
    auto text = value.find("text");
    return text != value.end() && text->is_string() ? text->get<std::string>() : std::string();
  };
  for (const auto& part : content) {
    if (!part.is_object()) continue;
    const auto type = part.value("type", std::string());
    std::string text;
    if (type == "text") {
      text = text_of(part);
    } else if (type == "resource" && part.contains("resource") && part["resource"].is_object()) {
      text = text_of(part["resource"]);
    }
    // Other kinds of part, such as images, leave `text` empty and are dropped here together with
    // blank texts.
    if (!text.empty()) out.push_back(std::move(text));
  }
  return out;
}

Json normalize_call_tool_result(const std::string& server_id, const std::string& tool_name,
                                const std::string& qualified_tool_name, const Json& result) {
  Json content = Json::array();
  if (auto it = result.find("content"); it != result.end() && it->is_array()) content = *it;
  std::string text;
  for (const auto& piece : extract_text_from_contents(content)) {
    // Pieces are never empty, so an empty `text` means the first piece and no line feed leads the
    // result.
    if (!text.empty()) text.push_back('\n');
    text += piece;
  }
  auto is_error = result.find("isError");
  auto structured = result.find("structuredContent");
  Json out = Json::object();
  // Moved only after the texts were extracted from it above.
  out["content"] = std::move(content);
  // Only a boolean true counts; a missing flag or the string "true" reads as false.
  out["isError"] = is_error != result.end() && is_error->is_boolean() && is_error->get<bool>();
  out["qualifiedToolName"] = qualified_tool_name;
  out["serverId"] = server_id;
  // Passed on whatever its type, and null when absent, so the key is present in every answer.
  out["structuredContent"] = structured != result.end() ? *structured : Json(nullptr);
  out["text"] = std::move(text);
  out["toolName"] = tool_name;
  return out;
}

}  // namespace velk::mcp
