/*
 * Settles the application's own addresses first, so they are loaded or cancelled but never handed
 * to the browser.
 */
#include "shell/navigation.h"

#include "shell/base/context.h"

namespace velk::shell {

// The origin must be the whole address or be followed by a slash, query or fragment; a plain
// prefix test would also accept a longer host name or port that starts with the same text.
bool is_app_uri(std::string_view uri) {
  const std::string_view origin = kOrigin;
  return uri.starts_with(origin) && (uri.size() == origin.size() || uri[origin.size()] == '/' ||
                                     uri[origin.size()] == '?' || uri[origin.size()] == '#');
}

Verdict judge_navigation(std::string_view uri, NavigationKind kind, bool user_gesture,
                         const Capability& capability) {
  const bool own = is_app_uri(uri) || uri == "about:blank" || uri == "about:srcdoc" ||
                   uri.starts_with(std::string("blob:") + kOrigin + "/");
  if (kind == NavigationKind::NewWindow) {
    if (own) return Verdict::Cancel;
    return capability.url_in_scope(uri) ? Verdict::CancelAndOpen : Verdict::Cancel;
  }
  if (own) return Verdict::Load;
  if (user_gesture && capability.url_in_scope(uri)) return Verdict::CancelAndOpen;
  return Verdict::Cancel;
}

}  // namespace velk::shell
