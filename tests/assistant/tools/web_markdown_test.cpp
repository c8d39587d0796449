// HTML to Markdown for fetched pages: one table of documents and the
// Markdown they give, the text fallback on trees too deep to convert, and
// what hostile pages may cost.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "assistant/tools/html_markdown.h"

namespace velk::assistant::tools::local {
namespace {

struct Case {
  const char* what;
  const char* html;
  const char* markdown;
};

TEST(HtmlToMarkdown, ConvertsTheCommonElements) {
  const Case cases[] = {
      {"headings and paragraphs",
       "<html><head><title>T</title></head><body><h1>Title</h1><p>One\n  two</p><h3>Sub "
       "<em>x</em></h3><p>Three</p></body></html>",
       "# Title\n\nOne two\n\n### Sub *x*\n\nThree"},
      {"scripts, styles and the head dropped",
       "<head><style>p{color:red}</style><script>var a = '<p>x</p>';</script></head>"
       "<body><script>alert(1)</script><p>Kept</p><noscript>no</noscript><style>.a{}</style></"
       "body>",
       "Kept"},
      {"links, images and emphasis",
       "<p>See <a href=\"https://a.example/x?y=1\">the <b>docs</b></a>, "
       "<a href=\"#top\">top</a> and <img src=\"i.png\" alt=\"pic\"> <strong> bold </strong>.</p>",
       "See [the **docs**](https://a.example/x?y=1), top and ![pic](i.png) **bold** ."},
      {"nested lists",
       "<ul><li>One<ul><li>A</li><li>B<ol><li>deep</li></ol></li></ul></li><li>Two</li></ul>"
       "<ol start=\"3\"><li><p>Three</p></li><li>Four</li></ol>",
       "- One\n  - A\n  - B\n    1. deep\n- Two\n\n3. Three\n4. Four"},
      {"code blocks keep their text",
       "<p>Run <code>make  all</code>:</p><pre><code class=\"language-sh\">if x; then\n  echo \"a  "
       "b\"\n\nfi\n</code></pre><p>after</p>",
       "Run `make all`:\n\n```sh\nif x; then\n  echo \"a  b\"\n\nfi\n```\n\nafter"},
      {"backticks inside code", "<p><code>a`b</code></p><pre>x ``` y</pre>",
       "``a`b``\n\n````\nx ``` y\n````"},
      {"tables",
       "<table><thead><tr><th>Name</th><th>Value</th></tr></thead>"
       "<tbody><tr><td>a|b</td><td><a "
       "href=\"u\">link</a></td></tr><tr><td>only</td></tr></tbody></table>",
       "| Name | Value |\n| --- | --- |\n| a\\|b | [link](u) |\n| only |  |"},
      {"a table without a header row", "<table><tr><td>1</td><td>2</td></tr></table>",
       "|  |  |\n| --- | --- |\n| 1 | 2 |"},
      {"block quotes and breaks",
       "<p>before</p><blockquote><p>Quoted</p><blockquote>inner</blockquote><p>line<br>next</p></"
       "blockquote>"
       "<hr><p>end</p>",
       "before\n\n> Quoted\n>\n> > inner\n>\n> line  \n> next\n\n---\n\nend"},
      {"blocks inside a link stay on its line",
       "<a href=\"/p\"><div><h2>Card</h2><p>text</p></div></a>", "[Card text](/p)"},
      {"a list item holding a code block", "<ul><li>Do:<pre>a\nb</pre></li></ul>",
       "- Do:\n\n  ```\n  a\n  b\n  ```"},
      {"plain text", "just text &amp; more", "just text & more"},
      {"a list numbered from past any counter",
       "<ol start=\"9223372036854775807\"><li>a</li><li>b</li></ol>",
       "1000000000. a\n1000000001. b"},
      {"empty document", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(html_to_markdown(c.html), c.markdown) << c.what;
}

TEST(HtmlToMarkdown, VeryDeepTreesFallBackToTheirText) {
  std::string html;
  for (int i = 0; i < 5000; ++i) html += "<div><span>";
  html += "<p>bottom <b>line</b></p>";
  std::string md = html_to_markdown(html);
  EXPECT_NE(md.find("bottom line"), std::string::npos) << md.substr(0, 200);
}

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(HtmlToMarkdown, PrefixesRepeatedOnEveryLineStopAtTheCap) {
  // Each of the 390000 lines of the code block carries 380 bytes of quote
  // prefix: 150 MB of Markdown from a 400 kB page, uncapped.
  std::string html = repeated("<blockquote>", 190) + "<pre>" + repeated("\n", 390000) + "end</pre>";
  bool partial = true;
  std::string md = html_to_markdown(html, &partial);
  EXPECT_FALSE(partial);
  EXPECT_EQ(md.size(), kMaxMarkdownBytes);
  EXPECT_TRUE(md.starts_with(repeated("> ", 190) + "```\n")) << md.substr(0, 400);
}

TEST(HtmlToMarkdown, AnOrdinaryLargePageIsReadWhole) {
  std::string html = "<html><body>";
  for (int i = 0; i < 2000; ++i)
    html += "<div class=\"row\"><h3>Item " + std::to_string(i) + "</h3><ul><li><a href=\"/i/" +
            std::to_string(i) +
            "\">link</a></li><li><b>bold</b> and <i>it</i></li></ul>"
            "<table><tr><td>a</td><td>b</td></tr></table></div>";
  html += "</body></html>";
  ASSERT_GT(html.size(), 300000u);
  bool partial = true;
  std::string md = html_to_markdown(html, &partial);
  EXPECT_FALSE(partial);
  EXPECT_NE(md.find("### Item 1999\n\n- [link](/i/1999)\n- **bold** and *it*"), std::string::npos);
}

// Pages of 400 kB, the most a fetch reads, that without bounds take
// gigabytes (formatting elements copied into every block that reopens
// them; a parse error recorded with the whole stack of open elements for
// every misnested tag) or minutes (nesting the tag scan does not see).
// Run in a child under a ceiling of memory and processor time, so that a
// page that is not bounded fails the test instead of the machine.
TEST(HtmlToMarkdown, HostilePagesAreParsedWithinBounds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string reopened = "<div>";
  for (int i = 0; i < 250; ++i) reopened += "<b id=" + std::to_string(i) + ">";
  reopened += "</div>" + repeated("<div>x</div>", 33000);
  const std::string pages[] = {reopened, repeated("<span></x>", 40000),
                               repeated("<li><dd>", 50000)};
  auto child = [&] {
    long pages_now = 0;
    std::ifstream("/proc/self/statm") >> pages_now;
    const rlim_t address_space = pages_now * ::sysconf(_SC_PAGESIZE) + (rlim_t(1) << 30);
    rlimit as{address_space, address_space};
    rlimit cpu{30, 30};
    ::setrlimit(RLIMIT_AS, &as);
    ::setrlimit(RLIMIT_CPU, &cpu);
    bool all_partial = true;
    for (const auto& page : pages) {
      bool partial = false;
      std::string md = html_to_markdown(page, &partial);
      all_partial = all_partial && partial && md.size() <= kMaxMarkdownBytes;
    }
    std::_Exit(all_partial ? 0 : 1);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velk::assistant::tools::local
