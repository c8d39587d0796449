// The built-in skills: the skills of the default skill source, a git source
// at the makers' skills repository that stays registered in the global
// configuration exactly once and in its current form. Also the personal
// skill directory and the built-in skill paths under the home directory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/app_config.h"
#include "config/skill_source.h"

namespace velk::config::bundled {

inline constexpr std::string_view kDefaultSourceName = "VELK Skills";

// The repository addresses of the default source: web addresses without a
// trailing slash and without ".git". Both are build settings; the former
// address is still recognised as the same source.
struct SkillsRepos {
  std::string current;
  std::string former;
};
SkillsRepos skills_repos();

// Points the addresses elsewhere while it lives (tests use a local bare
// repository); restores the previous ones after.
class ScopedSkillsRepos {
 public:
  explicit ScopedSkillsRepos(SkillsRepos repos);
  ~ScopedSkillsRepos();
  ScopedSkillsRepos(const ScopedSkillsRepos&) = delete;
  ScopedSkillsRepos& operator=(const ScopedSkillsRepos&) = delete;

 private:
  SkillsRepos saved_;
};

// <home>/cache/bundled/skills: nothing writes it; a local source at this path
// counts as the default source.
std::filesystem::path bundled_skills_root();
// <home>/skills
std::filesystem::path personal_skills_root();
// <home>/cache/skill-sources/velk-skills, the default source's checkout.
std::filesystem::path default_source_checkout_dir();

// A local source whose path is the personal skill directory.
bool is_personal_source(const SkillSourceConfig& source);

// Whether `source` is the default source as seen from `dir` (callers pass
// bundled_skills_root): a local source at `dir`, or a git source at either
// repository address (surrounding white space, trailing slashes and one
// ".git" aside; letter case counts).
bool is_bundled_source_at(const SkillSourceConfig& source, const std::filesystem::path& dir);

// "{sourceId}:{slug}" for the first default source of the configuration;
// nothing when there is none. Does not look at the disk.
std::optional<std::string> resolve_bundled_skill_id(std::string_view slug, const AppConfig& config);

// Registers the default source when it is missing, or brings the first one
// into shape and drops later duplicates. Keeps its id, enabled flag and
// creation time (a user's choice to disable it survives). Returns whether
// anything changed; writes nothing itself.
bool ensure_bundled_skill_source(AppConfig& config);

}  // namespace velk::config::bundled
