// The argument records of the four file tools; the tool table (registry.h)
// reads a call's arguments into them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/codec.h"

namespace velk::assistant::tools {

struct FsListParams {
  std::string path = ".";
  bool recursive = false;
  std::optional<std::uint64_t> limit;
};

struct FsGlobParams {
  std::string pattern;
  std::optional<std::uint64_t> limit;
};

struct FsReadParams {
  std::string path;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;
};

struct FsWriteParams {
  std::string path;
  std::string content;
  bool create_parents = false;
};

}  // namespace velk::assistant::tools

template <>
struct velk::json::Record<velk::assistant::tools::FsListParams> {
  using T = velk::assistant::tools::FsListParams;
  static constexpr std::string_view name = "FsListParams";
  static std::string dot() { return "."; }
  static constexpr auto fields =
      std::make_tuple(defaulted("path", &T::path, &dot), defaulted("recursive", &T::recursive),
                      defaulted("limit", &T::limit));
};

template <>
struct velk::json::Record<velk::assistant::tools::FsGlobParams> {
  using T = velk::assistant::tools::FsGlobParams;
  static constexpr std::string_view name = "FsGlobParams";
  static constexpr auto fields =
      std::make_tuple(required("pattern", &T::pattern), defaulted("limit", &T::limit));
};

template <>
struct velk::json::Record<velk::assistant::tools::FsReadParams> {
  using T = velk::assistant::tools::FsReadParams;
  static constexpr std::string_view name = "FsReadParams";
  static constexpr auto fields = std::make_tuple(
      required("path", &T::path), defaulted("offset", &T::offset), defaulted("limit", &T::limit));
};

template <>
struct velk::json::Record<velk::assistant::tools::FsWriteParams> {
  using T = velk::assistant::tools::FsWriteParams;
  static constexpr std::string_view name = "FsWriteParams";
  static constexpr auto fields =
      std::make_tuple(required("path", &T::path), required("content", &T::content),
                      defaulted("createParents", &T::create_parents));
};
