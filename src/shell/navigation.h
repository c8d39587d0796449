// Where the web view may go. The application's own origin loads in place;
// nothing ever opens a second application window; addresses outside the
// origin are cancelled and, when the opener's scope allows them, handed to
// the user's browser.
#pragma once

#include <string_view>

#include "shell/base/capability.h"

namespace velk::shell {

enum class Verdict {
  Load,           // let the view load it
  Cancel,         // refuse silently
  CancelAndOpen,  // refuse, and hand the address to the opener
};

enum class NavigationKind {
  InPlace,    // a frame of the view navigates
  NewWindow,  // window.open, a target="_blank" link
};

// `user_gesture`: the user clicked or typed. An in-place navigation without
// one is cancelled but not opened: WebKit reports subframe loads here too,
// and an embedded frame must not start the browser by itself.
Verdict judge_navigation(std::string_view uri, NavigationKind kind, bool user_gesture,
                         const Capability& capability);

bool is_app_uri(std::string_view uri);

}  // namespace velk::shell
