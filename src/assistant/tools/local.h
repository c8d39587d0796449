// The argument records of the four file tools; the tool table (registry.h)
// reads a call's arguments into them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/codec.h"

namespace velk::assistant::tools {

// Plain records filled through VELK_RECORD: a required key has to be in the arguments, a defaulted
// one may be left out. An optional limit or offset keeps a missing value apart from an explicit 0.
struct FsListParams {
  std::string path = ".";
  bool recursive = false;
  std::optional<std::uint64_t> limit;
  VELK_RECORD(FsListParams,
              defaulted(
                  "path", &T::path, +[] { return std::string("."); }),
              defaulted("recursive", &T::recursive), defaulted("limit", &T::limit));
};

struct FsGlobParams {
  std::string pattern;
  std::optional<std::uint64_t> limit;
  VELK_RECORD(FsGlobParams, required("pattern", &T::pattern), defaulted("limit", &T::limit));
};

struct FsReadParams {
  std::string path;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;
  VELK_RECORD(FsReadParams, required("path", &T::path), defaulted("offset", &T::offset),
              defaulted("limit", &T::limit));
};

// Content is required, so writing an empty file takes an explicit empty string. The key
// createParents is spelled differently from its member; renaming one must not change the other.
struct FsWriteParams {
  std::string path;
  std::string content;
  bool create_parents = false;
  VELK_RECORD(FsWriteParams, required("path", &T::path), required("content", &T::content),
              defaulted("createParents", &T::create_parents));
};

}  // namespace velk::assistant::tools
