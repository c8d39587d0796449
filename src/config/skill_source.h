// A configured skill source: a git repository checked out into the cache, or
// a local directory. The record uses camelCase keys; the keys of its
// location (`kind`, `uri`, `reference`, `local_path`, `path`) are snake_case.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/codec.h"

namespace velk {

namespace skill_source_kind {
struct Local {
  std::string path;  // used as written: no tilde expansion, no normalisation
  bool operator==(const Local&) const = default;
  VELK_RECORD(Local, required("path", &T::path));
};
struct Git {
  std::string uri;
  std::optional<std::string> reference;   // the revision synchronisation checks out
  std::optional<std::string> local_path;  // the checkout that discovery walks
  bool operator==(const Git&) const = default;
  VELK_RECORD(Git, required("uri", &T::uri), optional("reference", &T::reference),
              optional("local_path", &T::local_path));
};
}  // namespace skill_source_kind

using SkillSourceKind = std::variant<skill_source_kind::Local, skill_source_kind::Git>;

struct SkillSourceConfig {
  std::string id;
  std::string name;
  bool enabled = true;
  SkillSourceKind source;
  std::string created_at;  // RFC 3339 text, kept as read
  std::string updated_at;

  // New enabled sources with a fresh id; both times are one reading of the
  // clock. Nothing on disk is looked at.
  static SkillSourceConfig new_git(std::string name, std::string uri,
                                   std::optional<std::string> reference,
                                   std::optional<std::string> local_path);
  static SkillSourceConfig new_local(std::string name, std::string path);

  bool operator==(const SkillSourceConfig&) const = default;
  VELK_RECORD(SkillSourceConfig, required("id", &T::id), required("name", &T::name),
              defaulted("enabled", &T::enabled), required("source", &T::source),
              required("createdAt", &T::created_at), required("updatedAt", &T::updated_at));
};

}  // namespace velk

template <>
struct velk::json::Tagged<velk::SkillSourceKind> {
  static constexpr std::string_view name = "SkillSourceKind";
  static constexpr std::string_view tag = "kind";
  static constexpr std::array<std::string_view, 2> tags = {"local", "git"};
  static constexpr std::array<std::string_view, 2> variants = {"Local", "Git"};
};
