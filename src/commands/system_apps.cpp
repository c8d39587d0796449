#include "commands/system_apps.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "config/text.h"
#include "core/fd.h"
#include "core/files.h"
#include "workspaces/files.h"
#include "workspaces/workspace.h"
// The catalogue module beside this folder, not this folder's header.
#include "desktop/system_apps.h"

namespace velk::commands {

namespace {

// How these commands word a poisoned configuration lock.
constexpr std::string_view kLockPoisoned = "Config lock poisoned";

}  // namespace

CallResult get_system_apps_settings(const AppHandle& app, const Args&) {
  VELK_TRY(auto config, app.state->app_config(kLockPoisoned));
  return json::to_value(config.system_apps);
}

// The whole record is replaced: a key left out becomes unset. Values are not
// checked here; an unknown id fails only when an open action uses it. A
// failed save keeps the previous choice in force, in memory as on disk.
CallResult set_system_apps_settings(const AppHandle& app, const Args& args) {
  VELK_TRY(auto settings, args.req<SystemAppsConfig>("settings"));
  VELK_TRY(auto saved,
           app.state->config_manager.with(
               [&](ConfigManager& m) {
                 return m.update([&](AppConfig& config) { config.system_apps = settings; });
               },
               kLockPoisoned));
  if (!saved)
    return std::unexpected(fmt::format("Failed to save settings: {}", saved.error().text()));
  return Json(nullptr);
}

CallResult system_apps_detect(const AppHandle&, const Args&) {
  return json::to_value(system_apps::detect_system_apps());
}

namespace {

namespace fs = std::filesystem;

std::expected<fs::path, std::string> workspace_root(AppState& state,
                                                    const std::optional<std::string>& id) {
  VELK_TRY(auto descriptor, workspaces::resolve_workspace_descriptor(
                                state, id ? std::optional<std::string_view>(*id) : std::nullopt));
  if (!descriptor.root)
    return std::unexpected(std::string("This workspace has no filesystem root."));
  return std::move(*descriptor.root);
}

std::optional<std::string_view> as_view(const std::optional<std::string>& text) {
  return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

}  // namespace

CallResult open_workspace_path(const AppHandle& app, const Args& args) {
  VELK_TRY(auto workspace_id, args.opt<std::string>("workspaceId"));
  VELK_TRY(auto rel_path, args.opt<std::string>("relPath"));
  VELK_TRY(auto rel_path_bytes, args.opt<std::string>("relPathBytes"));
  VELK_TRY(auto target, args.req<std::string>("target"));
  // The listing's byte form, when the name on disk is not UTF-8.
  if (rel_path_bytes) {
    VELK_TRY(auto exact, workspaces::requested_path("", rel_path_bytes));
    rel_path = std::move(exact);
  }

  VELK_TRY(auto root, workspace_root(*app.state, workspace_id));
  VELK_TRY(auto path, system_apps::resolve_contained_path(root, as_view(rel_path)));
  std::error_code ec;
  const bool is_dir = fs::is_directory(path, ec);
  VELK_TRY(auto global, app.state->app_config(kLockPoisoned));
  const SystemAppsConfig& config = global.system_apps;

  system_apps::Launch launched;
  if (target == "terminal") {
    const fs::path dir = is_dir ? path : (path.has_parent_path() ? path.parent_path() : root);
    launched = system_apps::run_in_terminal(config, dir, {});
  } else if (target == "editor") {
    launched = system_apps::open_in_editor(config, path, is_dir);
  } else if (target == "system") {
    launched = system_apps::open_with_system(path);
  } else {
    return std::unexpected(fmt::format("Unknown open target `{}`.", target));
  }
  if (!launched) return std::unexpected(launched.error());
  return Json(nullptr);
}

// Each copy is made relative to the destination folder's descriptor,
// opened component by component without following links, and created
// with O_EXCL | O_NOFOLLOW: a folder swapped for a link after the check
// cannot send the bytes out of the workspace, and nothing is overwritten.
CallResult workspace_import_files(const AppHandle& app, const Args& args) {
  VELK_TRY(auto workspace_id, args.opt<std::string>("workspaceId"));
  VELK_TRY(auto listed, args.req<std::vector<Json>>("sourcePaths"));
  // Each source is its path as text, or {"bytes": base64} for a name that
  // is not UTF-8 (as the file dialog answers it): imported byte for byte.
  std::vector<std::string> sources;
  for (const auto& item : listed) {
    if (item.is_string()) {
      sources.push_back(item.get<std::string>());
      continue;
    }
    const Json* bytes = item.is_object() && item.contains("bytes") ? &item["bytes"] : nullptr;
    if (!bytes || !bytes->is_string()) {
      // Anything else is refused as a list of texts refuses it.
      VELK_TRY_VOID(args.req<std::vector<std::string>>("sourcePaths"));
      return std::unexpected(
          std::string("A source path must be a text or an object with `bytes`."));
    }
    VELK_TRY(auto exact, workspaces::requested_path("", bytes->get<std::string>()));
    sources.push_back(std::move(exact));
  }
  VELK_TRY(auto dest_rel_path, args.opt<std::string>("destRelPath"));

  VELK_TRY(auto root, workspace_root(*app.state, workspace_id));
  VELK_TRY(auto destination, system_apps::resolve_contained_path(root, as_view(dest_rel_path)));
  std::error_code ec;
  if (!fs::is_directory(destination, ec))
    return std::unexpected(std::string("Destination is not a directory."));
  auto folder = workspaces::open_inside_root(root, destination, O_RDONLY | O_DIRECTORY);
  if (!folder)
    return std::unexpected(fmt::format("Failed to open `{}`: {}", destination.string(),
                                       files::os_error(folder.error())));

  Json names = Json::array();
  for (const auto& text : sources) {
    const fs::path source(text);
    struct stat st {};
    if (text.find('\0') != std::string::npos || ::stat(source.c_str(), &st) != 0 ||
        !S_ISREG(st.st_mode))
      return std::unexpected(fmt::format("`{}` is not a regular file.", text));
    const fs::path last = source.filename();
    if (last.empty()) return std::unexpected(fmt::format("`{}` has no file name.", text));
    // The name's own bytes: the copy is listed as the original is.
    const std::string name = last.native();
    // Not blocking on the open, and looked at again once open, so that a
    // pipe put in the file's place meanwhile is refused, not waited on.
    UniqueFd from(::open(source.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!from)
      return std::unexpected(fmt::format("Failed to open `{}`: {}", text, files::os_error(errno)));
    if (::fstat(from.get(), &st) != 0 || !S_ISREG(st.st_mode))
      return std::unexpected(fmt::format("`{}` is not a regular file.", text));
    ::fcntl(from.get(), F_SETFL, ::fcntl(from.get(), F_GETFL) & ~O_NONBLOCK);
    VELK_TRY(auto created, files::copy_to_unique_destination_at(from.get(), source, folder->get(),
                                                                destination, name));
    const fs::path created_name = created.filename();
    names.push_back(created_name.empty() ? name : config::lossy_utf8(created_name.native()));
  }
  return names;
}

}  // namespace velk::commands
