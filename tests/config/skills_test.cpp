/*
 * Writes small skill trees to disk and checks what discovery makes of them: which files count, how
 * id, name and description are derived, what each source reports, and how chosen skills are joined
 * to an agent's instructions. Most tests go the same way: write_file builds the tree, local_source
 * wraps it, with_sources puts it in an AppConfig, and discovery walks it. An id is the source's
 * id, a colon and the skill's directory relative to the source, with "root" for the top, so
 * expected ids are built from the source in hand.
 */
#include "config/skills.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/readdir_fault.h"
#include "support/skill_fixture.h"

namespace velk::testing {
namespace {

using config::SkillDefinition;

// The order given here is kept in the config, and the diagnostics test matches results to sources
// by that position.
AppConfig with_sources(std::vector<SkillSourceConfig> sources) {
  AppConfig c;
  c.skill_sources = std::move(sources);
  return c;
}

// Sorts the ids so that a test can check which skills were found regardless of their order;
// SortsByLowerCaseNameThenId has its own check of the order.
std::vector<std::string> ids_of(const std::vector<SkillDefinition>& skills) {
  std::vector<std::string> out;
  for (const auto& s : skills) out.push_back(s.id);
  std::sort(out.begin(), out.end());
  return out;
}

class DiscoveryTest : public SkillTest {};

TEST_F(DiscoveryTest, WalksTheTreeButSkipsToolingDirsLinksAndOtherCases) {
  fs::path root = scratch() / "src";
  write_file(root / "SKILL.md", "# Root skill\n");
  write_file(root / "review" / "SKILL.md", "# Review\n");
  write_file(root / "tools" / "git" / "SKILL.md", "# Git\n");
  // A leading dot alone does not exclude a directory: .cache is expected in the result, while the
  // names in the loop below are skipped one by one.
  write_file(root / ".cache" / "SKILL.md", "# Hidden\n");
  write_file(root / "lower" / "skill.md", "# not a skill\n");
  for (const char* d : {".git", ".venv", "venv", "node_modules", "target", "build", "dist"})
    write_file(root / d / "SKILL.md", "# skipped\n");
  // This skill lies outside the source and is reachable only through the two links below, one to
  // its directory and one to the file. Neither may be followed, so it must not show up.
  write_file(scratch() / "elsewhere" / "SKILL.md", "# linked\n");
  fs::create_directory_symlink(scratch() / "elsewhere", root / "linked-dir");
  fs::create_directories(root / "link-file");
  fs::create_symlink(scratch() / "elsewhere" / "SKILL.md", root / "link-file" / "SKILL.md");

  auto src = local_source(root);
  auto found = config::discover_skills(with_sources({src}));
  EXPECT_EQ(ids_of(found), (std::vector<std::string>{src.id + ":.cache", src.id + ":review",
                                                     src.id + ":root", src.id + ":tools/git"}));
  auto review =
      std::find_if(found.begin(), found.end(), [](auto& s) { return s.name == "Review"; });
  ASSERT_NE(review, found.end());
  // The path keeps the file name and is relative to the source, while the id carries only the
  // directory.
  EXPECT_EQ(review->source_path, "review/SKILL.md");
  EXPECT_EQ(review->source_name, "Local");
  EXPECT_EQ(review->content, "# Review\n");

  // A root that is itself a link to a directory is walked.
  fs::create_directory_symlink(root / "review", scratch() / "root-link");
  // The rule against links holds inside the tree, not for its root. Seen from here the same file
  // is the top one, so its id ends in ":root" instead of ":review".
  auto via_link = local_source(scratch() / "root-link");
  auto linked = config::discover_skills(with_sources({via_link}));
  ASSERT_EQ(linked.size(), 1u);
  EXPECT_EQ(linked[0].id, via_link.id + ":root");
  EXPECT_EQ(linked[0].source_path, "SKILL.md");
}

TEST_F(DiscoveryTest, EachSourceGetsItsDiagnosticAndABadFileDropsOnlyItsSource) {
  fs::path good = scratch() / "good";
  write_file(good / "a" / "SKILL.md", "# A\n");
  fs::path bad = scratch() / "bad";
  write_file(bad / "fine" / "SKILL.md", "# Fine\n");
  // The bytes ff and fe never occur in valid UTF-8, so the file cannot be read as text. The blank
  // after \xfe also ends the escape, as the b of "broken" would otherwise count as a hex digit.
  write_file(bad / "broken" / "SKILL.md", std::string("# \xff\xfe broken\n"));
  fs::path file_root = scratch() / "plain-file";
  write_file(file_root, "not a directory");

  auto s_good = local_source(good, "Good");
  auto s_bad = local_source(bad, "Bad");
  // Points at the good directory, so finding nothing there can be due only to the enabled flag.
  auto s_off = local_source(good, "Off");
  s_off.enabled = false;
  auto s_missing = local_source(scratch() / "missing");
  auto s_file = local_source(file_root);
  // This source has no local path at all, the next one has a path that does not exist; the two get
  // different messages.
  auto s_unsynced = SkillSourceConfig::new_git("G", "file:///x.git", std::nullopt, std::nullopt);
  auto s_not_yet = SkillSourceConfig::new_git("G2", "file:///x.git", std::nullopt,
                                              (cache_root() / "never-cloned").string());

  AppConfig config = with_sources({s_good, s_bad, s_off, s_missing, s_file, s_unsynced, s_not_yet});
  auto r = config::discover_skills_with_diagnostics(config);
  EXPECT_EQ(ids_of(r.skills), std::vector<std::string>{s_good.id + ":a"});
  // Every source gets a diagnostic, the disabled one included. The assertion also guards the
  // indexing in the loop below.
  ASSERT_EQ(r.diagnostics.size(), 7u);
  // ok and message are independent: a disabled source is ok and still has a message. Only the
  // start of a message is compared, since the read failures go on after the colon with a cause
  // that is not fixed here. The count of the bad source is 0 although its "fine" skill could be
  // read.
  struct Expect {
    bool ok;
    std::optional<std::string> message_start;
    std::uint64_t count;
  };
  std::vector<Expect> expected = {
      {true, std::nullopt, 1},
      {false, "Failed to read " + (bad / "broken" / "SKILL.md").string() + ": ", 0},
      {true, "Source is disabled.", 0},
      {false, "Source path does not exist: " + (scratch() / "missing").string(), 0},
      {false, "Failed to read skill source directory " + file_root.string() + ": ", 0},
      {false, "Source has no local path yet. Refresh or re-add it.", 0},
      {false, "Source path does not exist: " + (cache_root() / "never-cloned").string(), 0},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& d = r.diagnostics[i];
    EXPECT_EQ(d.source_id, config.skill_sources[i].id);
    EXPECT_EQ(d.ok, expected[i].ok);
    EXPECT_EQ(d.skill_count, expected[i].count);
    // Must stop the test on a mismatch, because the block below dereferences the expected text
    // whenever the actual one is present.
    ASSERT_EQ(d.message.has_value(), expected[i].message_start.has_value());
    if (d.message) {
      EXPECT_TRUE(d.message->starts_with(*expected[i].message_start)) << *d.message;
    }
  }
  // The catalogue's form: every key, null message when read.
  EXPECT_EQ(json::to_text(r.diagnostics[0]),
            R"({"sourceId":")" + s_good.id +
                R"(","sourceName":"Good","ok":true,"message":null,"skillCount":1})");
}

// An entry the listing reports as an error is skipped; the walk goes on with
// the rest of that directory and the source still reads.
TEST_F(DiscoveryTest, AListingErrorMidwaySkipsOnlyTheBadEntry) {
  fs::path root = scratch() / "src";
  for (const char* d : {"a", "b", "c", "d"}) write_file(root / d / "SKILL.md", "# Skill\n");
  auto src = local_source(root);
  // Created after the tree is written and kept alive during discovery, so that it hits the walk of
  // root.
  testing::ReaddirFault fault(root, /*after=*/2);
  auto r = config::discover_skills_with_diagnostics(with_sources({src}));
  // Shows that the fault really struck once; without this the test would also pass if no error had
  // occurred.
  EXPECT_EQ(fault.failures(), 1);
  EXPECT_EQ(ids_of(r.skills),
            (std::vector<std::string>{src.id + ":a", src.id + ":b", src.id + ":c", src.id + ":d"}));
  ASSERT_EQ(r.diagnostics.size(), 1u);
  EXPECT_TRUE(r.diagnostics[0].ok);
}

TEST(FrontMatter, ReadsSingleLineValuesOfTheOpeningBlockOnly) {
  struct Case {
    const char* text;
    const char* key;
    // Empty means either that the key is missing or that its value is, as with name: "". In the
    // value "' both '" the double quotes go first, then the single ones, and the inner blanks
    // stay. Keys match whole and by case, so neither Name nor namespace answers for name.
    std::optional<std::string> want;
  } cases[] = {
      {"---\nname: \"Quoted Name\"\n---\n", "name", "Quoted Name"},
      {"---\r\n  name: 'single'  \r\n---\r\n", "name", "single"},
      {"---\nName: Capital\n---\n", "name", std::nullopt},
      {"---\nname: \"' both '\"\n---\n", "name", " both "},
      {"---\nname: \"\"\n---\n", "name", std::nullopt},
      {"---\ntitle: x\n---\nname: after the block\n", "name", std::nullopt},
      {"# Heading\n---\nname: not front matter\n---\n", "name", std::nullopt},
      {"---\ndescription: >\n  folded\n---\n", "description", ">"},
      {"---\nnamespace: x\nname: y\n---\n", "name", "y"},
      {"---\nname: unterminated", "name", "unterminated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(config::front_matter_field(c.text, c.key), c.want);
  }
}

TEST_F(DiscoveryTest, NamesAndDescriptionsFallBackToTheText) {
  fs::path root = scratch() / "src";
  // Longer than the 240 characters a description may have, so the case "long" expects it cut.
  std::string long_line(300, 'x');
  // A name comes from the front matter, else the first heading, else the directory. A description
  // comes from the front matter, else the first plain line, which may precede the heading; "Note:
  // has a colon" is passed over. The limit counts characters, not bytes: in "unicode" 239 y and
  // one two-byte letter are kept, 241 bytes in all, and the second such letter is dropped.
  struct Case {
    std::string dir, text, name, description;
  } cases[] = {
      {"fm", "---\nname: From FM\ndescription: \"Said so\"\n---\n# Heading\nbody\n", "From FM",
       "Said so"},
      {"heading", "intro line\n# Title Here \nmore\n", "Title Here", "intro line"},
      {"slug-only", "Just text.\n", "slug-only", "Just text."},
      {"colon", "# T\nNote: has a colon\nplain words\n", "T", "plain words"},
      {"long", "# L\n" + long_line + "\n", "L", std::string(240, 'x')},
      {"empty", "", "empty", ""},
      {"unicode", "# U\n" + std::string(239, 'y') + "\xc3\xa9\xc3\xa9\n", "U",
       std::string(239, 'y') + "\xc3\xa9"},
  };
  for (const auto& c : cases) write_file(root / c.dir / "SKILL.md", c.text);
  auto src = local_source(root);
  auto found = config::discover_skills(with_sources({src}));
  // An empty SKILL.md still counts as a skill, named after its directory.
  ASSERT_EQ(found.size(), std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    auto it = std::find_if(found.begin(), found.end(),
                           [&](auto& s) { return s.id == src.id + ":" + c.dir; });
    ASSERT_NE(it, found.end());
    EXPECT_EQ(it->name, c.name);
    EXPECT_EQ(it->description, c.description);
  }
}

TEST_F(DiscoveryTest, SortsByLowerCaseNameThenIdAndComposesInListOrder) {
  fs::path root = scratch() / "src";
  write_file(root / "b" / "SKILL.md", "# beta\nB body\n");
  write_file(root / "a2" / "SKILL.md", "# alpha\nsmall\n");
  // "Alpha" and "alpha" are equal in lower case, so the ids decide and a1 comes before a2,
  // although a2 was written first.
  write_file(root / "a1" / "SKILL.md", "# Alpha\nbig\n");
  write_file(root / "SKILL.md", "# zed top\n");
  // A directory called root gets the same id as the SKILL.md at the top.
  write_file(root / "root" / "SKILL.md", "# aaa same id\n");
  auto src = local_source(root);
  AppConfig config = with_sources({src});

  auto found = config::discover_skills(config);
  std::vector<std::string> names;
  for (const auto& s : found) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"aaa same id", "Alpha", "alpha", "beta", "zed top"}));

  EXPECT_EQ(config::compose_agent_instructions(config, "Base", {}), "Base");
  std::vector<std::string> unknown = {"nope", src.id + ":missing"};
  // If no id matches, the base text comes back untouched, blanks included, and without the skills
  // heading.
  EXPECT_EQ(config::compose_agent_instructions(config, " Base ", unknown), " Base ");

  // Two skills share the id "<src>:root"; the one sorted first wins. An id
  // given twice yields its skill twice.
  std::vector<std::string> ids = {src.id + ":b", "nope", src.id + ":root", src.id + ":b"};
  std::string preamble =
      "Use these reusable skill instructions when they are relevant to the current task. If a "
      "skill expects a tool or runtime capability that is unavailable, report that as a runtime "
      "blocker.\n";
  // Sections follow the order of the ids given, not the sorted order, and "nope" is passed over
  // silently. Each section opens with a newline and ends with one after the content, so two blank
  // lines part neighbours.
  EXPECT_EQ(config::compose_agent_instructions(config, "Base", ids),
            "Base\n\n## Selected Skills\n" + preamble +
                "\n### beta\nSource: b/SKILL.md\n\n# beta\nB body\n\n" +
                "\n### aaa same id\nSource: root/SKILL.md\n\n# aaa same id\n\n" +
                "\n### beta\nSource: b/SKILL.md\n\n# beta\nB body\n\n");
}

}  // namespace
}  // namespace velk::testing
