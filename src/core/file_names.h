// Names as the system calls will take them. A call takes a name up to its
// first NUL byte, so a name holding one reaches a different file than the
// one every check before the call compared: the helpers of core/files.h
// refuse such a name (EINVAL), and callers that compare names refuse it
// before comparing.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace velk::files {

bool has_nul(std::string_view text);

// The refusal of a path text the user or a model gave: "Path {} contains a
// NUL byte, which no file name can hold." (each NUL shown as \0).
std::expected<void, std::string> refuse_nul(std::string_view path_text);

}  // namespace velk::files
