// Paths compared on their text, with no disk access: the one normaliser and
// the one containment check behind the sandbox profile, the file tools, the
// workspace file rules and the paths module.
//
// Everything here works on the path's bytes, so names that are not UTF-8
// are compared like any other. A NUL byte is an ordinary byte here too;
// the system calls stop at it, so a caller must refuse such a name
// (core/file_names.h) before it trusts an answer from these functions.
// Symbolic links are never followed: a caller that needs the real location
// resolves it first and asks again.
#pragma once

#include <filesystem>

namespace velk::lexical_path {

// How "." and ".." are read.
enum class Dots {
  // "." dropped, ".." takes away the last name kept (never climbing above
  // "/" or the start of a relative path).
  Resolve,
  // Only "." after the first component is dropped; ".." is a name like any
  // other and a relative path's leading "." stays, so two spellings are the
  // same only when no link could tell them apart.
  AsWritten,
};

// Repeated and trailing separators dropped and the dots read as `dots`
// says; a path of separators only is "/", an empty result is "".
std::filesystem::path normalize(const std::filesystem::path& path, Dots dots = Dots::Resolve);

// The two normalised paths are equal; letter case counts.
bool same(const std::filesystem::path& a, const std::filesystem::path& b,
          Dots dots = Dots::Resolve);

// Whether `path` is `root` or lies below it, on whole components of the
// normalised paths ("/home/ann" is inside "/home", not inside "/home/an").
// A root that normalises to nothing (empty, ".") contains nothing, and an
// absolute path is never inside a relative root nor the reverse.
bool is_inside(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace velk::lexical_path
