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

#include "core/codec.h"

namespace velk::assistant::tools {

enum class SegmentKind { Simple, Opaque };

struct Segment {
  SegmentKind kind = SegmentKind::Simple;
  std::string text;  // trimmed, never empty
  bool operator==(const Segment&) const = default;
};

// One segment that needs the user's decision.
struct SegmentApproval {
  std::string text;
  std::string suggested_prefix;  // empty: no suggestion
  SegmentKind kind = SegmentKind::Simple;
  bool operator==(const SegmentApproval&) const = default;
};

std::vector<Segment> split_command(std::string_view command);

namespace command_splitter {
void push_segment(std::vector<Segment>& segments, std::string_view text, bool opaque);
std::optional<std::string_view> compound_opener_kw(std::string_view word);
}  // namespace command_splitter

// Unicode White_Space: the byte length of the space character at `i`, or 0.
std::size_t white_space_at(std::string_view s, std::size_t i);
// `s` split at white space, without empty words.
std::vector<std::string_view> split_words(std::string_view s);

}  // namespace velk::assistant::tools

template <>
struct velk::json::Enum<velk::assistant::tools::SegmentKind> {
  static constexpr std::string_view name = "SegmentKind";
  static constexpr std::array values = {
      std::pair{velk::assistant::tools::SegmentKind::Simple, std::string_view("simple")},
      std::pair{velk::assistant::tools::SegmentKind::Opaque, std::string_view("opaque")}};
};

template <>
struct velk::json::Record<velk::assistant::tools::SegmentApproval> {
  using T = velk::assistant::tools::SegmentApproval;
  static constexpr std::string_view name = "SegmentApproval";
  static constexpr auto fields = std::make_tuple(required("text", &T::text), required("kind", &T::kind),
                                                 required("suggestedPrefix", &T::suggested_prefix));
};
