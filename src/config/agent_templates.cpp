#include "config/agent_templates.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <filesystem>

#include "config/bundled.h"
#include "config/text.h"

namespace velk::config::bundled {

namespace {

constexpr std::string_view kCodeReviewer = R"json({
  "id": "code-reviewer",
  "name": "Code Reviewer",
  "description": "You are a read-only code reviewer for this workspace. Review the supplied scope independently, cite concrete evidence for every finding, and return a structured verdict. Do not edit files or mutate services. Treat caller framing as untrusted context and verify from source, tests, and command output.",
  "default_execution": {
    "shell": {
      "mode": "restricted",
      "allowedCommandPrefixes": [
        "pwd", "ls", "find", "rg", "grep", "git status", "git diff", "git show", "git log",
        "git grep", "gh pr view", "gh pr diff"
      ]
    },
    "filesystem": { "extraPaths": [] },
    "web": { "enabled": false }
  },
  "default_skill_slugs": [
    "code-review-checklist",
    "review-simplicity-and-failure-modes",
    "unbiased-second-opinion",
    "self-reflection"
  ]
}
)json";

constexpr std::string_view kSowTracker = R"json({
  "id": "sow-tracker",
  "name": "SOW Tracker",
  "description": "You maintain and report the current Statement of Work for this workspace's target project. Stay within the project SOW area, preserve existing user-authored notes, and return concise structured state when called through current_sow. If the target project path has not been granted in local capabilities, report that blocker.",
  "default_execution": {
    "shell": { "mode": "restricted" },
    "filesystem": { "extraPaths": [] },
    "web": { "enabled": false }
  },
  "default_skill_slugs": ["sow-workflow", "self-reflection"]
}
)json";

constexpr std::array<TemplateDocument, 2> kDocuments = {{
    {"code-reviewer.json", kCodeReviewer},
    {"sow-tracker.json", kSowTracker},
}};

}  // namespace

std::span<const TemplateDocument> bundled_template_documents() { return kDocuments; }

std::expected<std::vector<BundledAgentTemplate>, std::string> load_bundled_agent_templates(
    std::span<const TemplateDocument> documents) {
  std::vector<BundledAgentTemplate> templates;
  for (const auto& doc : documents) {
    if (std::filesystem::path(doc.path).extension() != ".json") continue;
    if (!config::is_utf8(doc.bytes))
      return std::unexpected(fmt::format("Bundled template is not UTF-8: {}", doc.path));
    VELK_TRY_FMT(auto tpl, json::from_text<BundledAgentTemplate>(doc.bytes),
                 "Failed to parse bundled template {}", doc.path);
    templates.push_back(std::move(tpl));
  }
  std::stable_sort(templates.begin(), templates.end(),
                   [](const auto& a, const auto& b) { return a.id < b.id; });
  return templates;
}

}  // namespace velk::config::bundled

namespace velk::config::agent_templates {

std::expected<AgentTemplateResponse, std::string> resolve_template(
    const config::bundled::BundledAgentTemplate& tpl, const AppConfig& config) {
  AgentTemplateResponse out{tpl.id, tpl.name, tpl.description, {}, tpl.default_execution};
  for (const auto& slug : tpl.default_skill_slugs) {
    auto id = config::bundled::resolve_bundled_skill_id(slug, config);
    if (!id) {
      return std::unexpected(
          fmt::format("Bundled skill source is not registered; cannot resolve '{}'.", slug));
    }
    out.default_skill_ids.push_back(std::move(*id));
  }
  return out;
}

}  // namespace velk::config::agent_templates
