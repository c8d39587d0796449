/*
 * Turns the skill files on disk into sorted skill records and into text for an agent's
 * instructions. Each enabled source is resolved to a root directory and walked recursively; every
 * file found is read, checked to be UTF-8 and made into a record whose name and description come
 * from its front matter, or else from its body. The UTF-8 check has to come first, because the
 * code that shortens descriptions relies on well-formed text. A source that fails part way loses
 * the skills it had already added, while the other sources keep theirs.
 */
#include "config/skills.h"

#include <fmt/format.h>
#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <system_error>
#include <variant>

#include "config/text.h"
#include "core/files.h"
#include "core/try.h"

namespace velk::config {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSkillFile = "SKILL.md";
constexpr std::size_t kDescriptionChars = 240;

// Version-control data, virtual environments and build output hold no skills
// of the source's own, and can be huge.
constexpr std::array<std::string_view, 7> kSkippedDirs = {".git", ".venv",  "venv",        "build",
                                                          "dist", "target", "node_modules"};

// Lines as the skill texts are read: split at line feeds, a carriage return
// before the feed belonging to the break; no empty piece after a final feed.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The pieces are views into `text`, which must outlive them. "a\r\nb\r" gives "a" and "b\r": the
  // last carriage return has no feed after it, so it stays.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r') && nl != std::string_view::npos) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::string slashes(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// The first `n` characters (code points) of well-formed UTF-8.
std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < n; ++count) {
    // Steps over the lead byte, then over its continuation bytes (10xxxxxx), so a cut never falls
    // inside a character: with n = 1, "éa" yields both bytes of "é".
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

// Only a level-one heading counts, since "## Use" does not start with "# ". A bare "# " is trimmed
// to "#" and passed over as well, so the search goes on to the next heading.
std::string heading_name(std::string_view content) {
  for (auto raw : split_lines(content)) {
    auto line = trim_white_space(raw);
    if (!line.starts_with("# ")) continue;
    return std::string(trim_white_space(line.substr(2)));
  }
  return {};
}

// Receives the whole file, front matter included. Skipping lines with a colon is what keeps "name:
// x" from becoming the description; a prose line holding a colon is passed over too.
std::string first_plain_line(std::string_view content) {
  for (auto raw : split_lines(content)) {
    auto line = trim_white_space(raw);
    if (line.empty() || line.starts_with('#') || line == "---") continue;
    if (line.find(':') != std::string_view::npos) continue;
    return std::string(first_chars(line, kDescriptionChars));
  }
  return {};
}

SkillDefinition make_skill(const SkillSourceConfig& source, const fs::path& root,
                           const fs::path& file, std::string content) {
  // Purely textual, so links are not resolved. With root "/s", "/s/git/commit/SKILL.md" becomes
  // "git/commit/SKILL.md" and the slug "git/commit"; "/s/SKILL.md" has an empty parent and gets
  // "root".
  fs::path rel = file.lexically_normal().lexically_relative(root.lexically_normal());
  bool under_root = !rel.empty() && *rel.begin() != "..";
  std::string source_path = slashes(path_text(under_root ? rel : file));
  std::string parent = slashes(path_text(fs::path(source_path).parent_path()));
  std::string slug = parent.empty() ? "root" : parent;

  SkillDefinition skill;
  skill.id = source.id + ":" + slug;
  if (auto name = front_matter_field(content, "name"))
    skill.name = std::move(*name);
  else
    skill.name = heading_name(content);
  // Reached when neither the front matter nor a heading gave a name; the slug is never empty, so
  // neither is the name.
  if (skill.name.empty()) skill.name = slug;
  if (auto description = front_matter_field(content, "description"))
    skill.description = std::move(*description);
  else
    skill.description = first_plain_line(content);
  skill.source_id = source.id;
  skill.source_name = source.name;
  skill.source_path = std::move(source_path);
  skill.content = std::move(content);
  return skill;
}

// Lower case by the Unicode simple mapping of the C.UTF-8 locale; bytes that
// do not decode (there are none in read skill files) are kept as they are.
std::string lower_case(std::string_view text) {
  // Created once, on first use, and kept for the life of the process. If the locale is unavailable
  // the handle is null, and only ASCII letters are lowered below.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    std::size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    // A sequence cut off by the end of the text is treated as single bytes, so the reads below
    // stay inside it.
    if (i + len > text.size()) len = 1;
    // The mask keeps the lead byte's payload: 0x1F for two bytes, 0x0F for three, 0x07 for four.
    // "É" is C3 89, so 0x03 shifted by six plus 0x09 gives U+00C9, which is lowered to U+00E9 and
    // written as C3 A9.
    char32_t cp = len == 1 ? b : b & (0xFF >> (len + 1));
    for (std::size_t k = 1; k < len; ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    if (len == 1 && b >= 0x80) {
      out.push_back(text[i]);
      ++i;
      continue;
    }
    char32_t lc = utf8
                      ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8))
                      : (cp < 0x80 ? static_cast<char32_t>(towlower(static_cast<wint_t>(cp))) : cp);
    if (lc < 0x80) {
      out.push_back(static_cast<char>(lc));
    } else if (lc < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (lc >> 6)));
      out.push_back(static_cast<char>(0x80 | (lc & 0x3F)));
    } else if (lc < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (lc >> 12)));
      out.push_back(static_cast<char>(0x80 | ((lc >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (lc & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (lc >> 18)));
      out.push_back(static_cast<char>(0x80 | ((lc >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((lc >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (lc & 0x3F)));
    }
    i += len;
  }
  return out;
}

// Orders by lowered name, then by id, so skills sharing a name keep a fixed order whatever order
// the directories were listed in.
void sort_skills(std::vector<SkillDefinition>& skills) {
  std::vector<std::pair<std::string, SkillDefinition>> keyed;
  keyed.reserve(skills.size());
  // The key is computed once per skill instead of at each comparison. `std::move` is only a cast
  // here, so the name is still intact when `lower_case` reads it.
  for (auto& s : skills) keyed.emplace_back(lower_case(s.name), std::move(s));
  // std::string compares as unsigned bytes through char_traits, which is
  // byte order of UTF-8.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return a.second.id < b.second.id;
  });
  skills.clear();
  for (auto& [key, s] : keyed) skills.push_back(std::move(s));
}

// Empty only for a git source that has no checkout path yet.
std::optional<fs::path> source_root(const SkillSourceConfig& source) {
  if (const auto* local = std::get_if<skill_source_kind::Local>(&source.source))
    return fs::path(local->path);
  const auto& git = std::get<skill_source_kind::Git>(source.source);
  if (!git.local_path) return std::nullopt;
  return fs::path(*git.local_path);
}

}  // namespace

std::optional<std::string> front_matter_field(std::string_view text, std::string_view key) {
  auto lines = split_lines(text);
  if (lines.empty() || trim_white_space(lines[0]) != "---") return std::nullopt;
  std::string prefix = std::string(key) + ":";
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto line = trim_white_space(lines[i]);
    if (line == "---") break;
    // The colon is part of the prefix, so "name" does not match "names: x". Lines are trimmed
    // first, so an indented key matches too.
    if (!line.starts_with(prefix)) continue;
    auto value = trim_white_space(line.substr(prefix.size()));
    while (value.starts_with('"')) value.remove_prefix(1);
    while (value.ends_with('"')) value.remove_suffix(1);
    while (value.starts_with('\'')) value.remove_prefix(1);
    while (value.ends_with('\'')) value.remove_suffix(1);
    // The first line with the key decides; an empty value ends the search, and `make_skill` then
    // falls back to the body.
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

std::expected<void, std::string> discover_skill_files(const SkillSourceConfig& source,
                                                      const fs::path& root, const fs::path& dir,
                                                      std::vector<SkillDefinition>& out) {
  auto entries = files::list_dir(dir);
  if (!entries) {
    return std::unexpected(fmt::format("Failed to read skill source directory {}: {}",
                                       path_text(dir), files::os_error(entries.error())));
  }
  // An entry the listing could not give is skipped; the walk goes on.
  for (const auto& entry : *entries) {
    const std::string& name = entry.name;
    const fs::path path = dir / name;
    fs::file_type type = entry.type;
    // The listing may not know an entry's type. `symlink_status` describes a link itself and not
    // its target, so such a link fits neither branch below and is not followed.
    if (type == fs::file_type::unknown) {
      std::error_code type_ec;
      type = fs::symlink_status(path, type_ec).type();
      if (type_ec) continue;
    }
    if (type == fs::file_type::regular) {
      if (name != kSkillFile) continue;
      VELK_TRY_FMT(auto text, files::read(path), "Failed to read {}", path_text(path));
      if (!is_utf8(text)) {
        return std::unexpected(
            fmt::format("Failed to read {}: stream did not contain valid UTF-8", path_text(path)));
      }
      out.push_back(make_skill(source, root, path, std::move(text)));
    } else if (type == fs::file_type::directory) {
      if (std::find(kSkippedDirs.begin(), kSkippedDirs.end(), name) != kSkippedDirs.end()) continue;
      // `root` is passed down unchanged while `dir` moves deeper, so slugs stay relative to the
      // top of the source. An error at any depth ends the whole walk.
      if (auto walked = discover_skill_files(source, root, path, out); !walked) return walked;
    }
  }
  return {};
}

SkillDiscovery discover_skills_with_diagnostics(const AppConfig& config) {
  SkillDiscovery result;
  for (const auto& source : config.skill_sources) {
    SkillSourceDiagnostic diagnostic{source.id, source.name, true, std::nullopt, 0};
    auto fail = [&](std::string message) {
      diagnostic.ok = false;
      diagnostic.message = std::move(message);
    };
    if (!source.enabled) {
      // `ok` stays true: being disabled is reported but does not count as a failure.
      diagnostic.message = "Source is disabled.";
      result.diagnostics.push_back(std::move(diagnostic));
      continue;
    }
    auto root = source_root(source);
    std::error_code ec;
    if (!root) {
      // `status` follows links, so the root itself may be a link to a directory. A root that
      // cannot be examined gets the same message as a missing one.
      fail("Source has no local path yet. Refresh or re-add it.");
    } else if (auto st = fs::status(*root, ec); ec || !fs::exists(st)) {
      fail(fmt::format("Source path does not exist: {}", path_text(*root)));
    } else {
      std::size_t before = result.skills.size();
      if (auto walked = discover_skill_files(source, *root, *root, result.skills); !walked) {
        // Drops what this source added before it failed. Its skills are all at the end, because
        // sorting waits until every source is done; the count below depends on that too.
        result.skills.resize(before);
        fail(std::move(walked.error()));
      } else {
        diagnostic.skill_count = result.skills.size() - before;
      }
    }
    result.diagnostics.push_back(std::move(diagnostic));
  }
  sort_skills(result.skills);
  return result;
}

std::vector<SkillDefinition> discover_skills(const AppConfig& config) {
  return discover_skills_with_diagnostics(config).skills;
}

std::string compose_agent_instructions(const AppConfig& config, std::string_view base,
                                       std::span<const std::string> skill_ids) {
  // Returns before the disk walk, so an agent without skills costs no file access.
  if (skill_ids.empty()) return std::string(base);
  auto skills = discover_skills(config);
  std::vector<const SkillDefinition*> taken;
  for (const auto& id : skill_ids) {
    auto it = std::find_if(skills.begin(), skills.end(), [&](const auto& s) { return s.id == id; });
    // Pointers into `skills` stay valid because the vector is not changed afterwards. An id listed
    // twice is taken twice, and one that matches nothing is left out silently.
    if (it != skills.end()) taken.push_back(&*it);
  }
  if (taken.empty()) return std::string(base);
  std::string out(base);
  out += "\n\n## Selected Skills\n";
  out +=
      "Use these reusable skill instructions when they are relevant to the current task. If a "
      "skill expects a tool or runtime capability that is unavailable, report that as a runtime "
      "blocker.\n";
  for (const auto* skill : taken) {
    out += '\n';
    out += fmt::format("### {}\nSource: {}\n\n{}", skill->name, skill->source_path, skill->content);
    out += '\n';
  }
  return out;
}

}  // namespace velk::config
