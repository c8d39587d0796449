/*
 * Builds git and local skill source records through one helper, so both kinds get their id and
 * times the same way.
 */
#include "config/skill_source.h"

#include "core/ids.h"

namespace velk {

namespace {

// Leaves `enabled` at its member default, true. Arguments come by value and are moved on, so the
// strings reach the record without another copy.
SkillSourceConfig make(std::string name, SkillSourceKind source) {
  SkillSourceConfig out;
  out.id = new_uuid();
  out.name = std::move(name);
  out.source = std::move(source);
  out.created_at = rfc3339_now();
  out.updated_at = out.created_at;
  return out;
}

}  // namespace

SkillSourceConfig SkillSourceConfig::new_git(std::string name, std::string uri,
                                             std::optional<std::string> reference,
                                             std::optional<std::string> local_path) {
  return make(std::move(name),
              skill_source_kind::Git{std::move(uri), std::move(reference), std::move(local_path)});
}

SkillSourceConfig SkillSourceConfig::new_local(std::string name, std::string path) {
  return make(std::move(name), skill_source_kind::Local{std::move(path)});
}

}  // namespace velk
