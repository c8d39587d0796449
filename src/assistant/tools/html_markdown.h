// HTML to Markdown on gumbo's tree, for pages the model reads: ATX
// headings, paragraphs, "-" and numbered lists (nested ones indented),
// links and images, emphasis, inline code and fenced code blocks, block
// quotes and pipe tables. Scripts, styles, the head and form controls are
// dropped; whitespace collapses as a browser would show it, except in
// preformatted text.
#pragma once

#include <gumbo.h>

#include <string>
#include <string_view>

namespace velk::assistant::tools::local {

std::string html_to_markdown(std::string_view html);

// The text of every text node under `root`, in document order, with no
// separators. Walks without recursion, so any depth is safe.
std::string html_text(const GumboNode* root);

// gumbo's parse of `html`, which keeps the text it was parsed from (the
// tree points into it). Tags nested absurdly deep are left out first.
class ParsedHtml {
 public:
  explicit ParsedHtml(std::string_view html);
  ~ParsedHtml();
  ParsedHtml(const ParsedHtml&) = delete;
  ParsedHtml& operator=(const ParsedHtml&) = delete;
  const GumboNode* document() const { return output_ ? output_->document : nullptr; }
  const GumboNode* root() const { return output_ ? output_->root : nullptr; }

 private:
  std::string source_;
  GumboOutput* output_ = nullptr;
};

// Whether the element's class attribute holds `name` as one of its
// whitespace-separated classes (a CSS class selector).
bool has_class(const GumboNode* node, std::string_view name);

}  // namespace velk::assistant::tools::local
