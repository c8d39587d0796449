// The glob patterns of fs_glob: "?", "*", "**" as a whole path component,
// bracket sets with ranges and "!" negation; case-sensitive, "/" matched
// only literally, leading dots not special, braces literal.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace velk::assistant::tools::local {

class GlobPattern {
 public:
  // "Pattern syntax error near position {}: {}" for a bad pattern.
  static std::expected<GlobPattern, std::string> compile(std::string_view pattern);

  // Whether the whole `text` matches.
  bool matches(std::string_view text) const;

 private:
  struct Token {
    enum Kind { Literal, Any, Star, Set } kind;
    char32_t ch = 0;
    bool negated = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;
  };
  struct Component {
    bool recursive = false;  // "**"
    std::vector<Token> tokens;
  };
  std::vector<Component> components_;

  static bool match_component(const std::vector<Token>& tokens, std::size_t ti,
                              const std::u32string& s, std::size_t si);
};

}  // namespace velk::assistant::tools::local
