// Shell command lines cut into the segments the command policy judges and
// the user approves one by one: one lexical pass that follows quoting,
// escapes, comments, substitutions, brackets and here-documents and cuts at
// the command separators; then segments led by a wrapper or keyword, and
// compound commands, are marked opaque. A segment is opaque when its
// effect cannot be read from its leading words.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// SegmentKind and SegmentApproval, the segment put to the user.
#include "assistant/records/permission_request.h"

namespace velk::assistant::tools {

struct Segment {
  SegmentKind kind = SegmentKind::Simple;
  std::string text;  // trimmed, never empty
  bool operator==(const Segment&) const = default;
};

std::vector<Segment> split_command(std::string_view command);

// One word of a simple command after quote removal. `literal`: no
// expansion or unquoted pattern in it, so its text is what sh will use;
// `plain`: not quoted or escaped either (a reserved word or an assignment
// counts only then).
struct ShellWord {
  std::string text;
  bool literal = true;
  bool plain = true;
  std::size_t plain_prefix = 0;  // bytes of `text` before the first quoted or expanded one
};
// The words of one simple command as sh will run it: leading assignments,
// redirections and reserved words taken away; never empty.
using ShellCommand = std::vector<ShellWord>;

// Every simple command that /bin/sh would start for `line`, those inside
// command and process substitutions, backquotes, groups, compound
// commands and expanding here-document bodies included, in reading order.
// Nothing when the line cannot be read the way sh reads it (unbalanced,
// a syntax sh would refuse, nesting too deep).
std::optional<std::vector<ShellCommand>> read_commands(std::string_view line);

// Whether every byte of `line` reads the same for sh and for the policy:
// no NUL, no control character but tab and line feed, valid UTF-8 and no
// Unicode space, which a reader could take for a blank.
bool shell_readable_bytes(std::string_view line);

namespace command_splitter {
void push_segment(std::vector<Segment>& segments, std::string_view text, bool opaque);
std::optional<std::string_view> compound_opener_kw(std::string_view word);
}  // namespace command_splitter

// 1 when the byte at `i` is a blank that ends a word for /bin/sh (space,
// tab, line feed), else 0. A Unicode space is not one: sh keeps it in the
// word, and so must every reading that decides what runs.
std::size_t shell_blank_at(std::string_view s, std::size_t i);
// `s` split at those blanks, without empty words.
std::vector<std::string_view> split_words(std::string_view s);

}  // namespace velk::assistant::tools
