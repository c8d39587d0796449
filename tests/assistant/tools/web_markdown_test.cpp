// HTML to Markdown for fetched pages: one table of documents and the
// Markdown they give, and the text fallback on trees too deep to convert.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace velk::assistant::tools::local
