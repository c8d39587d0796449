// HTML to Markdown on gumbo's tree, for pages the model reads: ATX
// headings, paragraphs, "-" and numbered lists (nested ones indented),
// links and images, emphasis, inline code and fenced code blocks, block
// quotes and pipe tables. Scripts, styles, the head and form controls are
// dropped; whitespace collapses as a browser would show it, except in
// preformatted text.
#pragma once

#include <gumbo.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace velk::assistant::tools::local {

// Markdown past kMaxMarkdownBytes is left out (a fetch keeps far less of
// it): nesting prefixes repeated on every line would otherwise let a small
// page grow into gigabytes. `partial`, when given, tells whether only the
// beginning of the page could be parsed (see ParsedHtml).
inline constexpr std::size_t kMaxMarkdownBytes = 1 << 20;
std::string html_to_markdown(std::string_view html, bool* partial = nullptr);

// The text of every text node under `root`, in document order, with no
// separators. Walks without recursion, so any depth is safe.
std::string html_text(const GumboNode* root);

// gumbo's parse of `html`, which keeps the text it was parsed from (the
// tree points into it). Tags nested absurdly deep are left out first.
//
// A page can still make gumbo build far more than it holds (formatting
// elements are copied again for every block that reopens them) or work
// for minutes (nesting the tag scan does not see), so the parse runs on
// an arena of its own with a ceiling on memory and on processor time;
// when either is reached, the parse starts again on the first half of
// the page, and so on. `complete()` tells whether the whole page was read.
class ParsedHtml {
 public:
  explicit ParsedHtml(std::string_view html);
  ~ParsedHtml();
  ParsedHtml(const ParsedHtml&) = delete;
  ParsedHtml& operator=(const ParsedHtml&) = delete;
  const GumboNode* document() const { return output_ ? output_->document : nullptr; }
  const GumboNode* root() const { return output_ ? output_->root : nullptr; }
  bool complete() const { return complete_; }

  struct Arena;

 private:
  std::unique_ptr<Arena> arena_;
  std::string source_;
  GumboOutput* output_ = nullptr;
  bool complete_ = false;
};

// Whether the element's class attribute holds `name` as one of its
// whitespace-separated classes (a CSS class selector).
bool has_class(const GumboNode* node, std::string_view name);

}  // namespace velk::assistant::tools::local
