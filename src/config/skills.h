// Skill discovery: every `SKILL.md` below the directory of each enabled skill
// source becomes a skill named "{sourceId}:{slug}", the slug being the
// file's directory relative to the source ("root" at its top). Nothing is
// cached: each call walks the disk again, with blocking file-system calls,
// so callers keep it off the GTK main thread and hold no lock meanwhile
// (they pass a copy of the configuration).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_config.h"
#include "config/skill_source.h"
#include "core/codec.h"

namespace velk::config {

struct SkillDefinition {
  std::string id;
  std::string name;
  std::string description;  // possibly empty
  std::string source_id;
  std::string source_name;
  std::string source_path;  // of the SKILL.md within the source, "/"-separated
  std::string content;      // the whole file, front matter included

  bool operator==(const SkillDefinition&) const = default;
  VELK_RECORD(SkillDefinition, required("id", &T::id), required("name", &T::name),
              required("description", &T::description), required("sourceId", &T::source_id),
              required("sourceName", &T::source_name), required("sourcePath", &T::source_path),
              required("content", &T::content));
};

// How one source fared in one discovery pass.
struct SkillSourceDiagnostic {
  std::string source_id;
  std::string source_name;
  bool ok = true;                      // false when reading the source failed
  std::optional<std::string> message;  // why it yielded nothing; null when read
  std::uint64_t skill_count = 0;

  bool operator==(const SkillSourceDiagnostic&) const = default;
  VELK_RECORD(SkillSourceDiagnostic, required("sourceId", &T::source_id),
              required("sourceName", &T::source_name), required("ok", &T::ok),
              optional("message", &T::message).written_as_null(),
              required("skillCount", &T::skill_count));
};

struct SkillDiscovery {
  std::vector<SkillDefinition> skills;             // sorted
  std::vector<SkillSourceDiagnostic> diagnostics;  // one per source, in configured order
};

// Never fails: every problem of a source becomes its diagnostic, and one bad
// file makes its whole source yield nothing.
SkillDiscovery discover_skills_with_diagnostics(const AppConfig& config);
std::vector<SkillDefinition> discover_skills(const AppConfig& config);

// Appends the skills found below `dir` (walking subdirectories, never through
// symbolic links) to `out`. The error is the first listing or reading
// failure; `out` may then hold part of the source's skills.
std::expected<void, std::string> discover_skill_files(const SkillSourceConfig& source,
                                                      const std::filesystem::path& root,
                                                      const std::filesystem::path& dir,
                                                      std::vector<SkillDefinition>& out);

// The single-line value of `key` in the front matter that opens `text`
// (quotes around it removed); nothing when absent or empty.
std::optional<std::string> front_matter_field(std::string_view text, std::string_view key);

// `base` followed by a "Selected Skills" section holding the full text of
// each listed skill that exists, in list order; `base` alone when none does.
std::string compose_agent_instructions(const AppConfig& config, std::string_view base,
                                       std::span<const std::string> skill_ids);

}  // namespace velk::config
