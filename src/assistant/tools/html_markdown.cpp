#include "assistant/tools/html_markdown.h"

#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <vector>

namespace velk::assistant::tools::local {

namespace {

// Deeper trees are rendered as plain text: the converter recurses.
constexpr int kMaxDepth = 200;
// gumbo's tree building costs time in proportion to the depth of open
// elements for every tag, so a page of nothing but nested tags would take
// minutes; tags nested deeper than this are left out before parsing (their
// text stays). Real pages stay far below it.
constexpr int kMaxNesting = 256;
// What one parse may cost. Real pages take a few times their size and some
// milliseconds; the first try of a page gets the full time, each shorter
// retry half the time of the one before, down to a sixty-fourth.
constexpr std::size_t kParseMemoryBase = 32 << 20, kParseMemoryPerByte = 24;
constexpr std::int64_t kParseTimeNs = 1'000'000'000;
constexpr long kMaxListStart = 1'000'000'000;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

const char* attribute(const GumboNode* node, const char* name) {
  if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) return nullptr;
  const GumboAttribute* a = gumbo_get_attribute(&node->v.element.attributes, name);
  return a ? a->value : nullptr;
}

GumboTag tag_of(const GumboNode* node) {
  return node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE ? node->v.element.tag
                                                                               : GUMBO_TAG_UNKNOWN;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string collapse(std::string_view s) {
  std::string out;
  bool space = false;
  for (char c : s) {
    if (is_space(c)) {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  if (space) out += ' ';
  if (!s.empty() && is_space(s.front())) out.insert(out.begin(), ' ');
  if (out == "  ") out = " ";
  return out;
}

std::size_t longest_run(std::string_view s, char c) {
  std::size_t best = 0, run = 0;
  for (char x : s) {
    run = x == c ? run + 1 : 0;
    best = std::max(best, run);
  }
  return best;
}

enum class Breaks { Dropped, AsNewlines };

// The text below `root` in document order, on a stack of its own so that
// depth costs no call frames; code blocks keep each <br> as a line break.
void collect_text(const GumboNode* root, Breaks breaks, std::string& out) {
  std::vector<const GumboNode*> stack{root};
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    switch (n->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA:
        out += n->v.text.text;
        break;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE:
      case GUMBO_NODE_DOCUMENT: {
        if (breaks == Breaks::AsNewlines && tag_of(n) == GUMBO_TAG_BR) {
          out += '\n';
          break;
        }
        const GumboVector& kids =
            n->type == GUMBO_NODE_DOCUMENT ? n->v.document.children : n->v.element.children;
        for (unsigned i = kids.length; i-- > 0;)
          stack.push_back(static_cast<const GumboNode*>(kids.data[i]));
        break;
      }
      default:
        break;
    }
  }
}

std::string code_language(const GumboNode* pre) {
  auto from = [](const GumboNode* n) -> std::string {
    const char* cls = attribute(n, "class");
    if (!cls) return {};
    std::string_view s(cls);
    while (!s.empty()) {
      auto end = std::find_if(s.begin(), s.end(), is_space) - s.begin();
      std::string_view word = s.substr(0, end);
      for (std::string_view p : {"language-", "lang-"})
        if (word.starts_with(p) && word.size() > p.size())
          return std::string(word.substr(p.size()));
      s.remove_prefix(end);
      s = trim(s);
    }
    return {};
  };
  if (auto l = from(pre); !l.empty()) return l;
  const GumboVector& kids = pre->v.element.children;
  for (unsigned i = 0; i < kids.length; ++i) {
    auto* k = static_cast<const GumboNode*>(kids.data[i]);
    if (tag_of(k) == GUMBO_TAG_CODE) return from(k);
  }
  return {};
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Elements that never nest (void ones) or whose end tags pages often leave
// out, which the parser closes by itself: they are not counted.
bool uncounted(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "area", "base",   "br",    "col",   "embed", "hr",     "img",      "input",    "link",
      "meta", "source", "track", "wbr",   "p",     "li",     "dt",       "dd",       "tr",
      "td",   "th",     "thead", "tbody", "tfoot", "option", "optgroup", "colgroup", "caption",
      "rb",   "rt",     "rp",    "html",  "head",  "body",   "param",    "keygen"};
  for (auto n : kNames)
    if (ascii_iequals(n, name)) return true;
  return false;
}

// `html` without the start and end tags nested deeper than kMaxNesting,
// by a light scan of the tag stream (comments and script and style text
// skipped); unchanged when nothing is that deep.
std::string bounded_nesting(std::string_view html) {
  std::string out;
  int depth = 0;
  bool dropped = false;
  std::size_t copied = 0, i = 0;
  // The position of `needle` (lower case) from `from` on, in any case.
  auto find_ci = [&](std::string_view needle, std::size_t from) {
    for (std::size_t k = from; k + needle.size() <= html.size(); ++k)
      if (ascii_iequals(html.substr(k, needle.size()), needle)) return k;
    return html.size();
  };
  while ((i = html.find('<', i)) != std::string_view::npos) {
    const std::size_t start = i;
    if (html.substr(i, 4) == "<!--") {
      auto end = html.find("-->", i + 4);
      i = end == std::string_view::npos ? html.size() : end + 3;
      continue;
    }
    const bool end_tag = i + 1 < html.size() && html[i + 1] == '/';
    const std::size_t name_at = i + (end_tag ? 2 : 1);
    std::size_t name_end = name_at;
    while (name_end < html.size() && std::isalnum(static_cast<unsigned char>(html[name_end])))
      ++name_end;
    if (name_end == name_at) {
      ++i;
      continue;
    }
    auto close = html.find('>', name_end);
    if (close == std::string_view::npos) break;
    i = close + 1;
    std::string_view name = html.substr(name_at, name_end - name_at);
    if (uncounted(name)) continue;
    const bool self_closing = !end_tag && html[close - 1] == '/';
    bool drop = false;
    if (end_tag) {
      drop = depth > kMaxNesting;
      if (depth > 0) --depth;
    } else if (!self_closing) {
      ++depth;
      drop = depth > kMaxNesting;
      // Their text is not markup; the end tag is read next.
      if (ascii_iequals(name, "script"))
        i = find_ci("</script", i);
      else if (ascii_iequals(name, "style"))
        i = find_ci("</style", i);
    }
    if (drop) {
      out.append(html.substr(copied, start - copied));
      copied = close + 1;
      dropped = true;
    }
  }
  if (!dropped) return std::string(html);
  out.append(html.substr(copied));
  return out;
}

class Writer {
 public:
  std::string finish() {
    flush();
    if (full()) {
      // Cut on a character boundary; what was cut off may follow the
      // newlines at the end, so they stay.
      std::size_t end = kMaxMarkdownBytes;
      while (end > 0 && (static_cast<unsigned char>(out_[end]) & 0xC0) == 0x80) --end;
      out_.resize(end);
      return out_;
    }
    while (!out_.empty() && out_.back() == '\n') out_.pop_back();
    return out_;
  }

  void node(const GumboNode* n, int depth) {
    if (full()) return;
    switch (n->type) {
      case GUMBO_NODE_DOCUMENT:
        children(n->v.document.children, depth);
        return;
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA:
        text(n->v.text.text);
        return;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE:
        if (depth > kMaxDepth) {
          text(html_text(n));
          return;
        }
        element(n, depth);
        return;
      default:
        return;
    }
  }

 private:
  // Past the cap nothing more is written; what is held then is at most the
  // cap and one more line.
  bool full() const { return out_.size() + line_.size() > kMaxMarkdownBytes; }

  void children(const GumboVector& kids, int depth) {
    for (unsigned i = 0; i < kids.length; ++i)
      node(static_cast<const GumboNode*>(kids.data[i]), depth + 1);
  }

  void text(std::string_view t) {
    std::string c = collapse(t);
    if (c.empty()) return;
    if (c.front() == ' ' && (line_.empty() || line_.back() == ' ')) c.erase(c.begin());
    line_ += c;
  }

  // Ends the current line; the next content starts on a line of its own,
  // after a blank line when `blank`.
  void block(bool blank) {
    if (inline_depth_ > 0) {
      if (!line_.empty() && line_.back() != ' ') line_ += ' ';
      return;
    }
    flush();
    // Nothing of a list item written yet: its first line follows its marker.
    // Nor does a block quote's first line.
    if (blank && !marker_ && out_.size() != quote_start_) blank_ = true;
  }

  std::string prefix() const {
    std::string p;
    for (const auto& s : prefixes_) p += s;
    return p;
  }

  // The blank line asked for before the next content, under the current
  // prefix.
  void pending_blank() {
    if (started_ && blank_) {
      std::string p = prefix();
      while (!p.empty() && p.back() == ' ') p.pop_back();
      out_ += p;
      out_ += '\n';
    }
    blank_ = false;
  }

  void write_line(std::string_view content) {
    pending_blank();
    started_ = true;
    if (marker_) {
      std::string p;
      for (std::size_t i = 0; i + 1 < prefixes_.size(); ++i) p += prefixes_[i];
      out_ += p + *marker_;
      marker_.reset();
    } else {
      out_ += prefix();
    }
    out_ += content;
    out_ += '\n';
  }

  void flush() {
    std::string_view content = trim(line_);
    if (!content.empty()) write_line(content);
    line_.clear();
  }

  // Wraps what the children added to the line in `open` and `close`,
  // keeping surrounding spaces outside; nothing when they added nothing.
  void wrap(std::size_t start, std::string_view open, std::string_view close) {
    std::string inner = line_.substr(start);
    line_.resize(start);
    std::string_view t = trim(inner);
    if (t.empty()) {
      if (!inner.empty() && (line_.empty() || line_.back() != ' ')) line_ += ' ';
      return;
    }
    if (is_space(inner.front()) && !line_.empty() && line_.back() != ' ') line_ += ' ';
    line_ += open;
    line_ += t;
    line_ += close;
    if (is_space(inner.back())) line_ += ' ';
  }

  void inline_children(const GumboNode* n, int depth) {
    ++inline_depth_;
    children(n->v.element.children, depth);
    --inline_depth_;
  }

  void code_block(const GumboNode* n) {
    std::string code;
    collect_text(n, Breaks::AsNewlines, code);
    if (!code.empty() && code.front() == '\n') code.erase(code.begin());
    while (!code.empty() && (code.back() == '\n' || code.back() == ' ')) code.pop_back();
    block(true);
    if (inline_depth_ > 0) {
      text(code);
      return;
    }
    std::string fence(std::max<std::size_t>(3, longest_run(code, '`') + 1), '`');
    write_line(fence + code_language(n));
    std::size_t pos = 0;
    while (pos <= code.size() && !full()) {
      auto nl = code.find('\n', pos);
      if (nl == std::string::npos) nl = code.size();
      // Code lines keep their spaces; a blank one still carries the prefix.
      std::string_view l(code.data() + pos, nl - pos);
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      out_ += prefix();
      out_ += l;
      out_ += '\n';
      pos = nl + 1;
    }
    out_ += prefix() + fence + '\n';
    blank_ = true;
  }

  void inline_code(const GumboNode* n) {
    std::string code;
    collect_text(n, Breaks::AsNewlines, code);
    std::string c = collapse(code);
    std::string_view t = trim(c);
    if (t.empty()) return;
    std::string ticks(longest_run(t, '`') + 1, '`');
    bool pad = t.front() == '`' || t.back() == '`';
    if (!c.empty() && c.front() == ' ' && !line_.empty() && line_.back() != ' ') line_ += ' ';
    line_ += ticks + (pad ? " " : "") + std::string(t) + (pad ? " " : "") + ticks;
    if (c.back() == ' ') line_ += ' ';
  }

  void list(const GumboNode* n, int depth, bool ordered) {
    const bool nested = !item_depth_.empty();
    block(!nested);
    long number = 1;
    // Clamped, so that counting on from it cannot overflow.
    if (ordered)
      if (const char* s = attribute(n, "start"))
        number = std::clamp(std::strtol(s, nullptr, 10), -kMaxListStart, kMaxListStart);
    const GumboVector& kids = n->v.element.children;
    for (unsigned i = 0; i < kids.length; ++i) {
      auto* k = static_cast<const GumboNode*>(kids.data[i]);
      if (tag_of(k) != GUMBO_TAG_LI) {
        node(k, depth + 1);
        continue;
      }
      std::string marker = ordered ? std::to_string(number++) + ". " : "- ";
      item(k, depth + 1, marker);
    }
    block(!nested);
  }

  void item(const GumboNode* li, int depth, const std::string& marker) {
    if (inline_depth_ > 0) {
      text(" ");
      children(li->v.element.children, depth);
      return;
    }
    flush();
    marker_ = marker;
    prefixes_.push_back(std::string(marker.size(), ' '));
    item_depth_.push_back(depth);
    children(li->v.element.children, depth);
    flush();
    if (marker_) {
      // An empty item still shows its marker.
      std::string m = *marker_;
      while (!m.empty() && m.back() == ' ') m.pop_back();
      marker_.reset();
      std::string p;
      for (std::size_t i = 0; i + 1 < prefixes_.size(); ++i) p += prefixes_[i];
      out_ += p + m + '\n';
      started_ = true;
    }
    item_depth_.pop_back();
    prefixes_.pop_back();
    blank_ = false;
  }

  std::string cell(const GumboNode* n, int depth) {
    Writer w;
    w.inline_depth_ = 1;
    w.children(n->v.element.children, depth);
    std::string t(trim(w.line_));
    std::string out;
    for (char c : t) {
      if (c == '|') out += '\\';
      out += c;
    }
    return out;
  }

  void rows(const GumboNode* n, int depth, std::vector<std::vector<std::string>>& out,
            bool& header) {
    const GumboVector& kids = n->v.element.children;
    for (unsigned i = 0; i < kids.length; ++i) {
      auto* k = static_cast<const GumboNode*>(kids.data[i]);
      GumboTag t = tag_of(k);
      if (t == GUMBO_TAG_THEAD || t == GUMBO_TAG_TBODY || t == GUMBO_TAG_TFOOT) {
        rows(k, depth + 1, out, header);
      } else if (t == GUMBO_TAG_TR) {
        std::vector<std::string> row;
        bool all_th = true;
        const GumboVector& cells = k->v.element.children;
        for (unsigned j = 0; j < cells.length; ++j) {
          auto* c = static_cast<const GumboNode*>(cells.data[j]);
          GumboTag ct = tag_of(c);
          if (ct != GUMBO_TAG_TD && ct != GUMBO_TAG_TH) continue;
          if (ct == GUMBO_TAG_TD) all_th = false;
          row.push_back(cell(c, depth + 2));
        }
        if (out.empty()) header = all_th && !row.empty();
        if (!row.empty()) out.push_back(std::move(row));
      }
    }
  }

  void table(const GumboNode* n, int depth) {
    if (inline_depth_ > 0) {
      inline_children(n, depth);
      return;
    }
    std::vector<std::vector<std::string>> all;
    bool header = false;
    rows(n, depth, all, header);
    // A caption, if any, goes above the table.
    const GumboVector& kids = n->v.element.children;
    for (unsigned i = 0; i < kids.length; ++i) {
      auto* k = static_cast<const GumboNode*>(kids.data[i]);
      if (tag_of(k) == GUMBO_TAG_CAPTION) {
        block(true);
        inline_children(k, depth + 1);
        block(true);
      }
    }
    if (all.empty()) return;
    std::size_t columns = 0;
    for (const auto& r : all) columns = std::max(columns, r.size());
    auto line_of = [&](const std::vector<std::string>& r) {
      std::string l = "|";
      for (std::size_t c = 0; c < columns; ++c)
        l += " " + (c < r.size() ? r[c] : std::string()) + " |";
      return l;
    };
    block(true);
    std::size_t first = 0;
    if (header) {
      write_line(line_of(all[0]));
      first = 1;
    } else {
      write_line(line_of(std::vector<std::string>(columns)));
    }
    std::string rule = "|";
    for (std::size_t c = 0; c < columns; ++c) rule += " --- |";
    write_line(rule);
    for (std::size_t r = first; r < all.size() && !full(); ++r) write_line(line_of(all[r]));
    block(true);
  }

  void element(const GumboNode* n, int depth) {
    switch (tag_of(n)) {
      case GUMBO_TAG_SCRIPT:
      case GUMBO_TAG_STYLE:
      case GUMBO_TAG_HEAD:
      case GUMBO_TAG_TITLE:
      case GUMBO_TAG_META:
      case GUMBO_TAG_LINK:
      case GUMBO_TAG_NOSCRIPT:
      case GUMBO_TAG_TEMPLATE:
      case GUMBO_TAG_IFRAME:
      case GUMBO_TAG_OBJECT:
      case GUMBO_TAG_EMBED:
      case GUMBO_TAG_SVG:
      case GUMBO_TAG_MATH:
      case GUMBO_TAG_CANVAS:
      case GUMBO_TAG_INPUT:
      case GUMBO_TAG_SELECT:
      case GUMBO_TAG_TEXTAREA:
      case GUMBO_TAG_BUTTON:
        return;
      case GUMBO_TAG_H1:
      case GUMBO_TAG_H2:
      case GUMBO_TAG_H3:
      case GUMBO_TAG_H4:
      case GUMBO_TAG_H5:
      case GUMBO_TAG_H6: {
        int level = tag_of(n) - GUMBO_TAG_H1 + 1;
        if (inline_depth_ > 0) {
          inline_children(n, depth);
          return;
        }
        block(true);
        inline_children(n, depth);
        std::string_view t = trim(line_);
        if (!t.empty()) line_ = std::string(level, '#') + " " + std::string(t);
        block(true);
        return;
      }
      case GUMBO_TAG_BR:
        if (inline_depth_ > 0) {
          text(" ");
          return;
        }
        if (!trim(line_).empty()) {
          // A hard line break keeps two trailing spaces.
          std::string t(trim(line_));
          write_line(t + "  ");
        }
        line_.clear();
        return;
      case GUMBO_TAG_HR:
        block(true);
        if (inline_depth_ == 0) write_line("---");
        block(true);
        return;
      case GUMBO_TAG_PRE:
        code_block(n);
        return;
      case GUMBO_TAG_CODE:
      case GUMBO_TAG_KBD:
      case GUMBO_TAG_SAMP:
      case GUMBO_TAG_TT:
        inline_code(n);
        return;
      case GUMBO_TAG_STRONG:
      case GUMBO_TAG_B: {
        std::size_t start = line_.size();
        children(n->v.element.children, depth);
        if (line_.size() >= start) wrap(start, "**", "**");
        return;
      }
      case GUMBO_TAG_EM:
      case GUMBO_TAG_I: {
        std::size_t start = line_.size();
        children(n->v.element.children, depth);
        if (line_.size() >= start) wrap(start, "*", "*");
        return;
      }
      case GUMBO_TAG_A: {
        const char* href = attribute(n, "href");
        std::string target = href ? std::string(trim(href)) : std::string();
        if (target.empty() || target.starts_with("javascript:") || target.starts_with("#")) {
          inline_children(n, depth);
          return;
        }
        std::size_t start = line_.size();
        inline_children(n, depth);
        std::string close = "](" + target + ")";
        if (line_.size() >= start) wrap(start, "[", close);
        return;
      }
      case GUMBO_TAG_IMG: {
        const char* src = attribute(n, "src");
        if (!src || !*src) return;
        const char* alt = attribute(n, "alt");
        if (!line_.empty() && line_.back() != ' ' && line_.back() != '[') line_ += ' ';
        line_ += "![" + collapse(alt ? alt : "") + "](" + std::string(trim(src)) + ")";
        return;
      }
      case GUMBO_TAG_UL:
      case GUMBO_TAG_MENU:
        if (inline_depth_ > 0) return inline_children(n, depth);
        list(n, depth, false);
        return;
      case GUMBO_TAG_OL:
        if (inline_depth_ > 0) return inline_children(n, depth);
        list(n, depth, true);
        return;
      case GUMBO_TAG_LI:
        item(n, depth, "- ");
        return;
      case GUMBO_TAG_TABLE:
        table(n, depth);
        return;
      case GUMBO_TAG_BLOCKQUOTE:
        if (inline_depth_ > 0) return inline_children(n, depth);
        block(true);
        pending_blank();
        prefixes_.push_back("> ");
        quote_start_ = out_.size();
        children(n->v.element.children, depth);
        flush();
        prefixes_.pop_back();
        block(true);
        return;
      case GUMBO_TAG_P:
      case GUMBO_TAG_DIV:
      case GUMBO_TAG_SECTION:
      case GUMBO_TAG_ARTICLE:
      case GUMBO_TAG_MAIN:
      case GUMBO_TAG_HEADER:
      case GUMBO_TAG_FOOTER:
      case GUMBO_TAG_NAV:
      case GUMBO_TAG_ASIDE:
      case GUMBO_TAG_FIGURE:
      case GUMBO_TAG_FIGCAPTION:
      case GUMBO_TAG_ADDRESS:
      case GUMBO_TAG_DETAILS:
      case GUMBO_TAG_SUMMARY:
      case GUMBO_TAG_DL:
      case GUMBO_TAG_DT:
      case GUMBO_TAG_DD:
      case GUMBO_TAG_FIELDSET:
      case GUMBO_TAG_FORM:
      case GUMBO_TAG_CENTER:
        block(tag_of(n) != GUMBO_TAG_DT && tag_of(n) != GUMBO_TAG_DD);
        children(n->v.element.children, depth);
        block(tag_of(n) != GUMBO_TAG_DT && tag_of(n) != GUMBO_TAG_DD);
        return;
      default:
        children(n->v.element.children, depth);
        return;
    }
  }

  std::string out_;
  std::string line_;
  std::vector<std::string> prefixes_;
  std::vector<int> item_depth_;
  std::optional<std::string> marker_;
  std::size_t quote_start_ = std::string::npos;
  bool blank_ = false;
  bool started_ = false;
  int inline_depth_ = 0;
};

}  // namespace

// Every block gumbo takes, on a ring so that a parse given up halfway can
// be freed whole. gumbo keeps nothing outside its blocks and its own stack,
// so jumping out of it from the allocator leaves nothing behind.
struct ParsedHtml::Arena {
  struct Block {
    Block* prev;
    Block* next;
  };
  static_assert(sizeof(Block) % alignof(std::max_align_t) == 0);

  Block ring{&ring, &ring};
  std::size_t used = 0, limit = 0;
  std::uint64_t calls = 0;
  std::int64_t deadline_ns = 0;  // on this thread's processor clock
  std::jmp_buf give_up;

  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() { release(); }

  void release() {
    for (Block* b = ring.next; b != &ring;) {
      Block* next = b->next;
      std::free(b);
      b = next;
    }
    ring = {&ring, &ring};
    used = 0;
  }
};

namespace {

std::int64_t thread_cpu_ns() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

void* arena_allocate(void* user, std::size_t size) {
  auto& a = *static_cast<ParsedHtml::Arena*>(user);
  // The clock is read now and then, and for every large block: a parse
  // that takes long also grows its buffers.
  if ((++a.calls % 256 == 0 || size >= 4096) && thread_cpu_ns() > a.deadline_ns)
    std::longjmp(a.give_up, 1);
  const std::size_t need = sizeof(ParsedHtml::Arena::Block) + size;
  // `used` counts what malloc really gave, which may pass the limit a
  // little; no subtraction, then.
  if (size > a.limit || a.used + need > a.limit) std::longjmp(a.give_up, 1);
  auto* b = static_cast<ParsedHtml::Arena::Block*>(std::malloc(need));
  if (!b) std::longjmp(a.give_up, 1);
  a.used += malloc_usable_size(b);
  b->prev = &a.ring;
  b->next = a.ring.next;
  a.ring.next->prev = b;
  a.ring.next = b;
  return b + 1;
}

void arena_deallocate(void* user, void* p) {
  if (!p) return;
  auto& a = *static_cast<ParsedHtml::Arena*>(user);
  auto* b = static_cast<ParsedHtml::Arena::Block*>(p) - 1;
  b->prev->next = b->next;
  b->next->prev = b->prev;
  a.used -= malloc_usable_size(b);
  std::free(b);
}

// gumbo's parse of `source` on `arena`, or null when the arena gave up.
// Nothing here has a destructor, so the jump back skips none.
GumboOutput* parse_on(ParsedHtml::Arena& arena, const std::string& source) {
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = &arena_allocate;
  options.deallocator = &arena_deallocate;
  options.userdata = &arena;
  // Each recorded error copies the stack of open elements: quadratic in a
  // page of misnested tags, and never read.
  options.max_errors = 0;
  if (setjmp(arena.give_up) != 0) return nullptr;
  return gumbo_parse_with_options(&options, source.data(), source.size());
}

}  // namespace

ParsedHtml::ParsedHtml(std::string_view html) : arena_(std::make_unique<Arena>()) {
  const std::string source = bounded_nesting(html);
  arena_->limit = kParseMemoryBase + kParseMemoryPerByte * source.size();
  std::int64_t time_ns = kParseTimeNs;
  for (std::size_t keep = source.size();; keep /= 2) {
    source_.assign(source, 0, keep);
    arena_->deadline_ns = thread_cpu_ns() + time_ns;
    output_ = parse_on(*arena_, source_);
    if (output_) {
      complete_ = keep == source.size();
      return;
    }
    arena_->release();
    if (keep == 0) return;
    time_ns = std::max(time_ns / 2, kParseTimeNs / 64);
  }
}

// The tree goes with its arena; gumbo's own teardown would recurse once
// for every level of it.
ParsedHtml::~ParsedHtml() = default;

bool has_class(const GumboNode* node, std::string_view name) {
  const char* cls = attribute(node, "class");
  if (!cls) return false;
  std::string_view s(cls);
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    std::size_t j = i;
    while (j < s.size() && !is_space(s[j])) ++j;
    if (j > i && s.substr(i, j - i) == name) return true;
    i = j;
  }
  return false;
}

std::string html_text(const GumboNode* root) {
  std::string out;
  collect_text(root, Breaks::Dropped, out);
  return out;
}

std::string html_to_markdown(std::string_view html, bool* partial) {
  ParsedHtml doc(html);
  if (partial) *partial = !doc.complete();
  if (!doc.root()) return std::string();
  try {
    Writer w;
    w.node(doc.document(), 0);
    return w.finish();
  } catch (const std::exception&) {
    return html_text(doc.root());
  }
}

}  // namespace velk::assistant::tools::local
