/*
 * Builds a workspace's first agent, derives the tools an agent needs, and translates its stored
 * skill and MCP references to ids and back. Skill translation depends on the sources configured at
 * that moment: ids are looked up by source, and references are rebuilt from the source's kind. A
 * Bundled or Remote reference that resolves to nothing yields no id, so converting to ids and back
 * loses it. MCP references carry their own id and need no lookup, but plain ids lose the disabled
 * flag, which only the merge with the current references restores.
 */
#include "config/workspace_agent.h"

#include <algorithm>

#include "config/bundled.h"
#include "config/text.h"

namespace velk {

WorkspaceAgent WorkspaceAgent::new_manager(std::string id, std::int64_t now_ms) {
  WorkspaceAgent agent;
  agent.id = std::move(id);
  agent.name = "Manager";
  agent.enabled = true;
  // Assigned whole before the shell and web overrides below, which it would otherwise overwrite.
  agent.execution = config::workspace_config::default_agent_execution();
  // The manager works the workspace itself: it needs a shell and the web
  // whatever a plain new agent starts with.
  agent.execution.shell.mode = ShellAccessMode::Restricted;
  agent.execution.web.enabled = true;
  agent.created_at = now_ms;
  agent.updated_at = now_ms;
  return agent;
}

std::vector<std::string> AgentConfig::required_tools() const {
  std::vector<std::string> tools = {"dashboard", "tabs", "fs"};
  if (execution.shell.mode != ShellAccessMode::Off) tools.emplace_back("bash");
  if (execution.web.enabled) tools.emplace_back("web");
  return tools;
}

namespace config::workspace_config {

namespace {

// The first match in stored order wins. The pointer refers into the configuration's own list, so
// it holds only while that list is unchanged.
const SkillSourceConfig* find_source(const AppConfig& config, auto&& pred) {
  for (const auto& source : config.skill_sources)
    if (pred(source)) return &source;
  return nullptr;
}

std::string skill_id(const SkillSourceConfig& source, std::string_view slug) {
  return source.id + ":" + std::string(slug);
}

}  // namespace

std::vector<std::string> refs_to_skill_ids(std::span<const SkillRef> refs,
                                           const AppConfig& config) {
  std::vector<std::string> ids;
  ids.reserve(refs.size());
  for (const auto& ref : refs) {
    if (const auto* bundled = std::get_if<skill_ref::Bundled>(&ref)) {
      if (auto id = config::bundled::resolve_bundled_skill_id(bundled->slug, config))
        ids.push_back(*id);
    } else if (const auto* personal = std::get_if<skill_ref::Personal>(&ref)) {
      const auto* source = find_source(config, config::bundled::is_personal_source);
      // Without a personal source the bare slug still survives a round trip: an id with no colon
      // becomes a Personal reference again.
      ids.push_back(source ? skill_id(*source, personal->slug) : personal->slug);
    } else {
      const auto& remote = std::get<skill_ref::Remote>(ref);
      // The address is compared exactly: a reference names the repository
      // the user added, and two spellings may well be two checkouts.
      const auto* source = find_source(config, [&](const SkillSourceConfig& s) {
        const auto* git = std::get_if<skill_source_kind::Git>(&s.source);
        return git && git->uri == remote.url;
      });
      if (source) ids.push_back(skill_id(*source, remote.slug));
    }
  }
  return ids;
}

std::vector<SkillRef> skill_ids_to_refs(std::span<const std::string> ids, const AppConfig& config) {
  const auto bundled_root = config::bundled::bundled_skills_root();
  std::vector<SkillRef> refs;
  refs.reserve(ids.size());
  for (const auto& id : ids) {
    // Only the first colon separates, so "a:b:c" means source "a" and slug "b:c".
    const auto colon = id.find(':');
    if (colon == std::string::npos) {
      refs.emplace_back(skill_ref::Personal{id});
      continue;
    }
    const std::string_view source_id = std::string_view(id).substr(0, colon);
    const std::string slug = id.substr(colon + 1);
    const auto* source =
        find_source(config, [&](const SkillSourceConfig& s) { return s.id == source_id; });
    if (!source) {
      refs.emplace_back(skill_ref::Personal{id});
    } else if (config::bundled::is_bundled_source_at(*source, bundled_root)) {
      // The bundled and personal tests come before the test for a local source, which would
      // otherwise claim any of them that is local and store the whole id instead of the slug.
      refs.emplace_back(skill_ref::Bundled{slug});
    } else if (config::bundled::is_personal_source(*source)) {
      refs.emplace_back(skill_ref::Personal{slug});
    } else if (std::holds_alternative<skill_source_kind::Local>(source->source)) {
      refs.emplace_back(skill_ref::Personal{id});
    } else {
      refs.emplace_back(
          skill_ref::Remote{std::get<skill_source_kind::Git>(source->source).uri, slug});
    }
  }
  return refs;
}

namespace {

template <class Pred>
std::vector<std::string> ids_where(std::span<const McpRef> refs, Pred pred) {
  std::vector<std::string> ids;
  for (const auto& ref : refs)
    if (pred(ref)) ids.push_back(ref.id);
  return ids;
}

}  // namespace

std::vector<std::string> refs_to_mcp_ids(std::span<const McpRef> refs) {
  return ids_where(refs, [](const McpRef&) { return true; });
}

std::vector<std::string> enabled_mcp_ids(std::span<const McpRef> refs) {
  return ids_where(refs, [](const McpRef& r) { return !r.disabled; });
}

std::vector<std::string> disabled_mcp_ids(std::span<const McpRef> refs) {
  return ids_where(refs, [](const McpRef& r) { return r.disabled; });
}

std::vector<McpRef> mcp_ids_to_refs(std::span<const std::string> ids) {
  std::vector<McpRef> refs;
  refs.reserve(ids.size());
  for (const auto& id : ids) refs.push_back({id, false});
  return refs;
}

std::vector<McpRef> merge_mcp_selection(std::span<const std::string> selected,
                                        std::span<const McpRef> current) {
  std::vector<McpRef> refs;
  refs.reserve(selected.size());
  for (const auto& id : selected) {
    // With "a" and "b" selected and a current list of "b" switched off and "c", the result is "a"
    // on and "b" off. An id new to the selection starts switched on.
    const bool off = std::any_of(current.begin(), current.end(),
                                 [&](const McpRef& r) { return r.id == id && r.disabled; });
    refs.push_back({id, off});
  }
  return refs;
}

std::optional<std::string> concise_agent_description(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  while (true) {
    const auto nl = rest.find('\n');
    const std::string_view line = config::trim_white_space(rest.substr(0, nl));
    if (!line.empty()) {
      std::size_t count = 0, cut = 0;
      for (; cut < line.size(); ++cut) {
        // Continuation bytes are passed over before the limit is tested, so the cut falls on the
        // first byte of the 241st character and never inside the 240th.
        if ((static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) continue;
        if (count == 240) break;
        ++count;
      }
      // A line of exactly 240 characters runs to its end and is returned whole, without the dots.
      if (cut >= line.size()) return std::string(line);
      return std::string(line.substr(0, cut)) + "...";
    }
    // Must come before the step past the line break: npos + 1 wraps to 0, which would remove
    // nothing and repeat the same blank line forever.
    if (nl == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(nl + 1);
  }
}

}  // namespace config::workspace_config

}  // namespace velk
