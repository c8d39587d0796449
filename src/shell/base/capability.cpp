/*
 * Builds the allow-list for the main window and matches URLs against its scope. The grant table is
 * grouped by plugin; main_window_capability flattens it into a set of full call names, so a
 * permission check is one exact look-up. URLs go through glob_match instead, one pattern after
 * another until one fits.
 */
#include "shell/base/capability.h"

#include <array>
#include <utility>

namespace velk::shell {

namespace {

struct PluginCommands {
  std::string_view plugin;
  std::initializer_list<std::string_view> commands;
};

// The 102 commands granted to window "main". Nothing else under "plugin:"
// may be called: no clipboard write, no opening of paths, no os commands.
const std::array<PluginCommands, 14>& granted() {
  // The flattening loop adds one name per listed command, so a plugin with an empty list, such as
  // "os", grants nothing.
  static const std::array<PluginCommands, 14> kGranted = {{
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        "supports_multiple_windows", "version", "shell_version"}},
      {"clipboard-manager", {"read_image"}},
      {"dialog", {"message", "open", "save"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"}},
      {"opener", {"open_url", "reveal_item_in_dir"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
        "set_title", "set_tooltip", "set_visible"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
      {"webview",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
        "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
        "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
        "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
        "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
        "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
        "scale_factor",       "scene_identifier",   "theme",           "title"}},
      {"os", {}},
  }};
  return kGranted;
}

}  // namespace

// The pattern must cover the whole text, byte for byte and with case counting. For "a*bc" and
// "abbc", the star first takes nothing; "b" matches, then "c" meets the second "b", so the star
// takes one byte and "bc" matches the rest.
bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative match with one back-tracking point, linear in practice.
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    // Tested before the literal case, so a '*' in the pattern is a wildcard even where the text
    // has a '*' as well. The star starts out empty: `p` moves on, `t` does not.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // Let the latest star take one more byte and retry what follows it. Earlier stars need no
      // retry, because whatever they could take in addition the latest one can take instead.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// One matching pattern is enough, and an empty scope admits no URL.
bool Capability::url_in_scope(std::string_view url) const {
  for (const auto& pattern : url_scope_) {
    if (glob_match(pattern, url)) return true;
  }
  return false;
}

Capability main_window_capability() {
  std::unordered_set<std::string> commands;
  for (const auto& group : granted()) {
    for (auto command : group.commands) {
      // The separators must be exactly these, because allows() compares the full name, as in
      // "plugin:event|listen".
      commands.insert("plugin:" + std::string(group.plugin) + "|" + std::string(command));
    }
  }
  return Capability(std::move(commands), {"mailto:*", "tel:*", "http://*", "https://*"});
}

}  // namespace velk::shell
