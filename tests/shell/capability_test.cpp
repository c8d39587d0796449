// The window's grant and the opener's URL scope.
#include "shell/base/capability.h"

#include <gtest/gtest.h>

#include "shell/navigation.h"

namespace velk::shell {
namespace {

// The exact size complements the samples: a grant added or dropped anywhere changes the count,
// even if no sample names it.
TEST(Capability, GrantsExactlyTheListedPluginCommands) {
  const Capability cap = main_window_capability();
  EXPECT_EQ(cap.size(), 102u);
  for (const char* allowed :
       {"plugin:clipboard-manager|read_image", "plugin:dialog|open", "plugin:dialog|save",
        "plugin:dialog|message", "plugin:opener|open_url", "plugin:event|listen",
        "plugin:resources|close", "plugin:window|title", "plugin:updater|check"}) {
    EXPECT_TRUE(cap.allows(allowed)) << allowed;
  }
  // The last three differ from a granted name only by case, a trailing blank or the missing
  // prefix, so matching must be exact.
  for (const char* refused :
       {"plugin:clipboard-manager|write_text", "plugin:clipboard-manager|read_text",
        "plugin:opener|open_path", "plugin:os|platform", "plugin:shell|execute",
        "plugin:dialog|OPEN", "plugin:dialog|open ", "dialog|open"}) {
    EXPECT_FALSE(cap.allows(refused)) << refused;
  }
}

// The scope looks at the text as given: a leading blank or an upper-case scheme is refused
// although a browser would accept both, and a bare "https:" is not enough.
TEST(Capability, UrlScope) {
  const Capability cap = main_window_capability();
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://example.org/docs?x=1", true}, {"http://localhost:8080/", true},
      {"mailto:someone@example.org", true},   {"tel:+4930123", true},
      {"file:///etc/passwd", false},          {"javascript:alert(1)", false},
      {"velk://localhost/index.html", false}, {"https:", false},
      {"ftp://example.org", false},           {" https://example.org", false},
      {"HTTPS://example.org", false},         {"data:text/html,hi", false},
  };
  for (const auto& c : cases) EXPECT_EQ(cap.url_in_scope(c.url), c.allowed) << c.url;
}

// The pattern must cover the whole text. In "aXXbYYc" the stars take "XX" and "YY"; without the
// final "c" nothing is left for the pattern's last letter. A star may also match nothing, and two
// in a row act like one.
TEST(Capability, GlobMatch) {
  EXPECT_TRUE(glob_match("*", ""));
  EXPECT_TRUE(glob_match("a*b*c", "aXXbYYc"));
  EXPECT_FALSE(glob_match("a*b*c", "aXXbYY"));
  EXPECT_TRUE(glob_match("**x", "yyx"));
  EXPECT_FALSE(glob_match("abc", "abcd"));
}

TEST(Navigation, Verdicts) {
  const Capability cap = main_window_capability();
  using K = NavigationKind;
  struct Case {
    const char* uri;
    K kind;
    bool gesture;
    Verdict verdict;
  } cases[] = {
      {"velk://localhost/", K::InPlace, false, Verdict::Load},
      {"velk://localhost/fleet", K::InPlace, true, Verdict::Load},
      {"about:srcdoc", K::InPlace, false, Verdict::Load},
      {"about:blank", K::InPlace, false, Verdict::Load},
      {"velk://localhostile/", K::InPlace, false, Verdict::Cancel},
      {"velk://other/", K::InPlace, false, Verdict::Cancel},
      {"https://example.org/", K::InPlace, false, Verdict::Cancel},
      {"https://example.org/", K::InPlace, true, Verdict::CancelAndOpen},
      {"file:///etc/passwd", K::InPlace, true, Verdict::Cancel},
      {"https://example.org/", K::NewWindow, false, Verdict::CancelAndOpen},
      {"mailto:a@b.c", K::NewWindow, false, Verdict::CancelAndOpen},
      {"velk://localhost/", K::NewWindow, true, Verdict::Cancel},
      {"file:///tmp/x", K::NewWindow, true, Verdict::Cancel},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(judge_navigation(c.uri, c.kind, c.gesture, cap), c.verdict) << c.uri;
  }
}

}  // namespace
}  // namespace velk::shell
