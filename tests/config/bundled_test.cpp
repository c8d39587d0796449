// Keeping the default skill source registered, and recognising it.
#include "config/bundled.h"

#include <gtest/gtest.h>

#include <string>

#include "config/config_home.h"

namespace velk {
namespace {

// Kept without the .git ending, which the tests add themselves where they need it.
constexpr const char* kCurrent = "https://code.example/velk/skills";
constexpr const char* kFormer = "https://code.example/old-name/skills";

// Gives each test a temporary home and its own pair of repository addresses. The tests build an
// AppConfig in memory and pass it to the functions directly; no manager and no configuration file
// take part.
class DefaultSource : public ::testing::Test {
 protected:
  testing::ConfigHome home_;
  // The order has a meaning: the first address is the one written into a source, and the second is
  // merely recognised and replaced by the first.
  config::bundled::ScopedSkillsRepos repos_{{kCurrent, kFormer}};

  std::string checkout() const {
    return (home_.velk() / "cache/skill-sources/velk-skills").string();
  }

  // The two times are plain words rather than real times. A refresh of updated_at therefore shows
  // however fast the test runs, and a kept created_at is easy to recognise.
  static SkillSourceConfig git(std::string uri, std::optional<std::string> ref = std::nullopt,
                               std::optional<std::string> local_path = std::nullopt) {
    auto s = SkillSourceConfig::new_git("Old name", std::move(uri), std::move(ref),
                                        std::move(local_path));
    s.created_at = "created";
    s.updated_at = "before";
    return s;
  }
  static SkillSourceConfig local(std::string path) {
    auto s = SkillSourceConfig::new_local("Mine", std::move(path));
    s.created_at = "created";
    s.updated_at = "before";
    return s;
  }
  // std::get throws if the source is a local one, so a source left unconverted fails the test
  // instead of being misread.
  static const skill_source_kind::Git& git_of(const SkillSourceConfig& s) {
    return std::get<skill_source_kind::Git>(s.source);
  }
};

TEST_F(DefaultSource, MissingSourceIsAppendedOnce) {
  AppConfig c;
  c.skill_sources.push_back(local("/elsewhere"));
  ASSERT_TRUE(config::bundled::ensure_bundled_skill_source(c));
  ASSERT_EQ(c.skill_sources.size(), 2u);
  const auto& d = c.skill_sources[1];
  EXPECT_EQ(d.name, "VELK Skills");
  EXPECT_TRUE(d.enabled);
  // The length of a UUID in text form: 32 hex digits and 4 hyphens.
  EXPECT_EQ(d.id.size(), 36u);
  EXPECT_EQ(d.created_at, d.updated_at);
  EXPECT_EQ(git_of(d),
            (skill_source_kind::Git{std::string(kCurrent) + ".git", std::nullopt, checkout()}));

  // The return value says whether the list was changed. The second call finds the source in order
  // and must answer false without touching any field, the times included.
  const auto once = c;
  EXPECT_FALSE(config::bundled::ensure_bundled_skill_source(c));
  EXPECT_EQ(c, once);
}

TEST_F(DefaultSource, LocalBundledRootBecomesTheGitSourceInPlace) {
  AppConfig c;
  // The path ends in a slash that bundled_skills_root does not have, and it must be recognised all
  // the same.
  c.skill_sources = {local("/first"), local((home_.velk() / "cache/bundled/skills/").string())};
  c.skill_sources[1].enabled = false;
  const auto before = c.skill_sources[1];
  ASSERT_TRUE(config::bundled::ensure_bundled_skill_source(c));
  ASSERT_EQ(c.skill_sources.size(), 2u);
  const auto& d = c.skill_sources[1];
  EXPECT_EQ(d.id, before.id);
  EXPECT_FALSE(d.enabled);  // the user's choice survives
  EXPECT_EQ(d.created_at, "created");
  EXPECT_NE(d.updated_at, "before");
  EXPECT_EQ(d.name, "VELK Skills");
  EXPECT_EQ(git_of(d),
            (skill_source_kind::Git{std::string(kCurrent) + ".git", std::nullopt, checkout()}));
}

TEST_F(DefaultSource, FormerAddressIsRewrittenAndLosesItsReference) {
  AppConfig c;
  // White space at both ends, the slashes and one .git are taken off before comparing, which
  // leaves the former address. The reference v1 is dropped in the rewrite, as the empty optional
  // below shows.
  c.skill_sources = {git(std::string(" \t") + kFormer + ".git// \n", "v1", "/my/checkout")};
  ASSERT_TRUE(config::bundled::ensure_bundled_skill_source(c));
  ASSERT_EQ(c.skill_sources.size(), 1u);
  // A checkout directory that is present stays, even a different one.
  EXPECT_EQ(git_of(c.skill_sources[0]),
            (skill_source_kind::Git{std::string(kCurrent) + ".git", std::nullopt, "/my/checkout"}));
  EXPECT_NE(c.skill_sources[0].updated_at, "before");
}

// Entries 1, 3, 4 and 5 count as the default source and entries 0 and 2 do not. Entry 1 is kept
// with its id and checkout, the other three go, and /a and /b stay on either side of it.
TEST_F(DefaultSource, LaterDuplicatesAreRemovedAndTheFirstIsRefreshed) {
  AppConfig c;
  auto first = git(std::string(kCurrent) + ".git", std::nullopt, "/c");
  first.name = "VELK Skills";  // in order by itself
  c.skill_sources = {local("/a"),
                     first,
                     local("/b"),
                     git(kFormer),
                     git(std::string(kCurrent) + "/"),
                     local((home_.velk() / "cache/bundled/skills").string())};
  ASSERT_TRUE(config::bundled::ensure_bundled_skill_source(c));
  ASSERT_EQ(c.skill_sources.size(), 3u);
  EXPECT_EQ(std::get<skill_source_kind::Local>(c.skill_sources[0].source).path, "/a");
  EXPECT_EQ(c.skill_sources[1].id, first.id);
  // The first entry needed no correction of its own, so the removal of the duplicates alone is
  // what renews its time.
  EXPECT_NE(c.skill_sources[1].updated_at, "before");
  EXPECT_EQ(git_of(c.skill_sources[1]).local_path, "/c");
  EXPECT_EQ(std::get<skill_source_kind::Local>(c.skill_sources[2].source).path, "/b");
}

TEST_F(DefaultSource, WhichSourcesCount) {
  const auto root = config::bundled::bundled_skills_root();
  EXPECT_EQ(root, home_.velk() / "cache/bundled/skills");
  struct Uri {
    std::string uri;
    bool is_default;
  };
  const Uri uris[] = {
      {kCurrent, true},
      {std::string(kCurrent) + ".git", true},
      {std::string(kCurrent) + "/", true},
      {std::string("  ") + kCurrent + ".git/", true},
      {std::string(kFormer) + ".git", true},
      {std::string(kCurrent) + ".git.git", false},  // one suffix only
      {std::string(kCurrent) + ".git/.git", false},
      {"https://code.example/Velk/skills", false},  // letter case counts
      {"https://code.example/velk/skills-extra", false},
      {"", false},
  };
  for (const auto& u : uris)
    EXPECT_EQ(config::bundled::is_bundled_source_at(git(u.uri), root), u.is_default) << u.uri;
  // Doubled slashes and a single dot make no difference to the comparison of paths.
  EXPECT_TRUE(config::bundled::is_bundled_source_at(local(root.string() + "//./"), root));
  // This path leads back to the same directory, yet it does not match: a step up with two dots is
  // not resolved.
  EXPECT_FALSE(config::bundled::is_bundled_source_at(local(root.string() + "/../skills"), root));

  // Another letter case is another source: the default one is appended.
  AppConfig c;
  c.skill_sources = {git("https://code.example/VELK/skills.git")};
  EXPECT_TRUE(config::bundled::ensure_bundled_skill_source(c));
  EXPECT_EQ(c.skill_sources.size(), 2u);
}

TEST_F(DefaultSource, PersonalSourceAndBundledSkillIds) {
  const std::string personal = (home_.velk() / "skills").string();
  EXPECT_TRUE(config::bundled::is_personal_source(local(personal + "/")));
  EXPECT_FALSE(config::bundled::is_personal_source(local(personal + "/x")));
  // A git source whose checkout lies in the personal directory is still not the personal source;
  // the kind is checked along with the path.
  EXPECT_FALSE(config::bundled::is_personal_source(git("https://h/r.git", std::nullopt, personal)));

  AppConfig c;
  EXPECT_EQ(config::bundled::resolve_bundled_skill_id("pdf", c), std::nullopt);
  // Two entries match, the former address and the current one. The first in the list gives the id,
  // even though it is the older address and disabled.
  c.skill_sources = {local("/a"), git(kFormer), git(kCurrent)};
  c.skill_sources[1].enabled = false;  // enabled or not plays no part
  EXPECT_EQ(config::bundled::resolve_bundled_skill_id("pdf", c), c.skill_sources[1].id + ":pdf");
}

}  // namespace
}  // namespace velk
