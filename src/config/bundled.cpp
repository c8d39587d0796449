/*
 * Recognises the default skill source among the configured ones and repairs its registration.
 * Lookup and repair share one matching rule and both take the first match, so the source that
 * skill ids are built from is the one a repair keeps. The repository addresses sit in a single
 * mutex-guarded cell and are copied out before use, so no lock is held while sources are compared
 * or edited.
 */
#include "config/bundled.h"

#include <mutex>

#include "config/paths.h"
#include "config/text.h"
#include "core/ids.h"

namespace velk::config::bundled {

namespace {

// Process-wide: the bundled skills' addresses are the build's constants;
// only tests replace them.
std::mutex repos_mu;
SkillsRepos& repos_cell() {
  static SkillsRepos cell{VELK_DEFAULT_SKILLS_REPO, VELK_FORMER_SKILLS_REPO};
  return cell;
}

std::string default_uri(const SkillsRepos& repos) { return repos.current + ".git"; }

bool is_default_address(std::string_view uri, const SkillsRepos& repos) {
  uri = config::trim_white_space(uri);
  while (uri.ends_with('/')) uri.remove_suffix(1);
  // Slashes are stripped before the suffix, so "X.git/" and "X.git" both reduce to X. "X/.git"
  // becomes "X/" and does not match, since slashes are not stripped again.
  if (uri.ends_with(".git")) uri.remove_suffix(4);
  return uri == repos.current || uri == repos.former;
}

bool is_bundled_with(const SkillSourceConfig& source, const std::filesystem::path& dir,
                     const SkillsRepos& repos) {
  if (const auto* local = std::get_if<skill_source_kind::Local>(&source.source))
    return paths::same_path(local->path, dir);
  // Whatever is not Local is read as Git here; std::get would throw for a third kind of source.
  return is_default_address(std::get<skill_source_kind::Git>(source.source).uri, repos);
}

}  // namespace

SkillsRepos skills_repos() {
  std::lock_guard lock(repos_mu);
  return repos_cell();
}

ScopedSkillsRepos::ScopedSkillsRepos(SkillsRepos repos) {
  std::lock_guard lock(repos_mu);
  // Each instance puts back what it found, so nested ones must end in reverse order of creation.
  saved_ = std::exchange(repos_cell(), std::move(repos));
}

ScopedSkillsRepos::~ScopedSkillsRepos() {
  std::lock_guard lock(repos_mu);
  repos_cell() = std::move(saved_);
}

std::filesystem::path bundled_skills_root() {
  return paths::velk_home() / "cache" / "bundled" / "skills";
}

std::filesystem::path personal_skills_root() { return paths::velk_home() / "skills"; }

std::filesystem::path default_source_checkout_dir() {
  return paths::velk_cache_skill_sources_root() / "velk-skills";
}

bool is_personal_source(const SkillSourceConfig& source) {
  const auto* local = std::get_if<skill_source_kind::Local>(&source.source);
  return local && paths::same_path(local->path, personal_skills_root());
}

bool is_bundled_source_at(const SkillSourceConfig& source, const std::filesystem::path& dir) {
  return is_bundled_with(source, dir, skills_repos());
}

std::optional<std::string> resolve_bundled_skill_id(std::string_view slug,
                                                    const AppConfig& config) {
  const auto root = bundled_skills_root();
  const auto repos = skills_repos();
  // A source with id "s1" and slug "sow-workflow" gives "s1:sow-workflow".
  for (const auto& source : config.skill_sources)
    if (is_bundled_with(source, root, repos)) return source.id + ":" + std::string(slug);
  return std::nullopt;
}

bool ensure_bundled_skill_source(AppConfig& config) {
  const auto repos = skills_repos();
  const auto root = bundled_skills_root();
  const std::string checkout = config::path_text(default_source_checkout_dir());
  auto& sources = config.skill_sources;

  auto first = sources.begin();
  while (first != sources.end() && !is_bundled_with(*first, root, repos)) ++first;
  if (first == sources.end()) {
    sources.push_back(SkillSourceConfig::new_git(std::string(kDefaultSourceName),
                                                 default_uri(repos), std::nullopt, checkout));
    return true;
  }

  bool changed = false;
  // The id stays untouched because skill ids begin with it; a new one would break ids already
  // stored with agents.
  auto& kept = *first;
  if (kept.name != kDefaultSourceName) {
    kept.name = kDefaultSourceName;
    changed = true;
  }
  if (std::holds_alternative<skill_source_kind::Local>(kept.source)) {
    kept.source = skill_source_kind::Git{default_uri(repos), std::nullopt, checkout};
    changed = true;
  } else {
    auto& git = std::get<skill_source_kind::Git>(kept.source);
    // Compared with the exact written form, not the tolerant match: a source found by its former
    // address, or without ".git", is rewritten to the current one.
    if (git.uri != default_uri(repos)) {
      git.uri = default_uri(repos);
      changed = true;
    }
    if (git.reference) {
      git.reference.reset();
      changed = true;
    }
    // A checkout directory the user moved stays where it is.
    if (!git.local_path) {
      git.local_path = checkout;
      changed = true;
    }
  }

  // Later duplicates go; walking backwards keeps the indices ahead valid.
  const std::size_t kept_at = static_cast<std::size_t>(first - sources.begin());
  // With kept_at 1 and four sources, j takes 3, then 2, and stops before the kept entry.
  for (std::size_t j = sources.size(); j-- > kept_at + 1;) {
    if (is_bundled_with(sources[j], root, repos)) {
      sources.erase(sources.begin() + static_cast<std::ptrdiff_t>(j));
      changed = true;
    }
  }

  // Erasures happened only behind kept_at, so the index still names the kept source. Its time also
  // moves when dropping duplicates was the sole change.
  if (changed) sources[kept_at].updated_at = rfc3339_now();
  return changed;
}

}  // namespace velk::config::bundled
