// The built-in agent templates: JSON documents compiled into the program,
// each turned for the UI into a ready form of a new workspace agent with its
// default skills named by the skill ids of the default skill source.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_config.h"
#include "config/execution.h"
#include "core/codec.h"

namespace velk::config::bundled {

struct BundledAgentTemplate {
  std::string id;
  std::string name;
  std::string description;  // the instructions an agent made from it starts with
  ExecutionCapabilityConfig default_execution;
  std::vector<std::string> default_skill_slugs;  // skills of the default source

  bool operator==(const BundledAgentTemplate&) const = default;
  VELK_RECORD(BundledAgentTemplate, required("id", &T::id), required("name", &T::name),
              required("description", &T::description),
              defaulted("default_execution", &T::default_execution),
              defaulted("default_skill_slugs", &T::default_skill_slugs));
};

// One compiled-in document: its path in the template directory and bytes.
struct TemplateDocument {
  std::string_view path;
  std::string_view bytes;
};

// The compiled-in template directory, in stored order.
std::span<const TemplateDocument> bundled_template_documents();

// The templates of `documents` (default: the compiled-in ones) sorted by id;
// files without the extension "json" are skipped. Errors: "Bundled template
// is not UTF-8: {}", "Failed to parse bundled template {}: {}".
std::expected<std::vector<BundledAgentTemplate>, std::string> load_bundled_agent_templates(
    std::span<const TemplateDocument> documents = bundled_template_documents());

}  // namespace velk::config::bundled

namespace velk::config::agent_templates {

struct AgentTemplateResponse {
  std::string id;
  std::string name;
  std::string description;
  std::vector<std::string> default_skill_ids;  // one per slug, in the slugs' order
  ExecutionCapabilityConfig default_execution;

  bool operator==(const AgentTemplateResponse&) const = default;
  VELK_RECORD(AgentTemplateResponse, required("id", &T::id), required("name", &T::name),
              required("description", &T::description),
              required("defaultSkillIds", &T::default_skill_ids),
              required("defaultExecution", &T::default_execution));
};

// Fails with "Bundled skill source is not registered; cannot resolve '{}'."
// for the first slug when the configuration has no default skill source.
// Whether the source is enabled, or the skill exists, plays no part.
std::expected<AgentTemplateResponse, std::string> resolve_template(
    const config::bundled::BundledAgentTemplate& tpl, const AppConfig& config);

}  // namespace velk::config::agent_templates
