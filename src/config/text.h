// Small text rules shared by the configuration records: UTF-8 checks,
// paths shown as text, and trimming by the Unicode White_Space property.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace velk::config {

// Whether `bytes` is well-formed UTF-8 (no overlong forms, no surrogates).
bool is_utf8(std::string_view bytes);

// `bytes` with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// A path as the text stored in configuration records: unchanged, except
// that bytes which are not UTF-8 become U+FFFD (records hold JSON strings).
std::string path_text(const std::filesystem::path& p);

// `text` without leading and trailing White_Space characters (tabs, line
// breaks and U+00A0 included); nothing inside is changed.
std::string_view trim_white_space(std::string_view text);

}  // namespace velk::config
