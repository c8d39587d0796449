// Who this build is and where its updates come from. Fixed when the program
// is built; the window's context, `app_version_detail` and the update check
// all read this one definition, with or without a window.
//
// The updater's settings can be replaced only by tests: in process through
// `set_updater_settings_for_testing`, and in a started program only when it
// runs under automation (`app_updates::honour_update_test_environment`, called by the
// window's and velk-cmd's --automation switch). A user's ordinary
// environment never redirects the feed or replaces the key.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velk {

struct AppIdentity {
  std::string product_name;
  std::string version;  // the version the update check compares against
  std::string identifier;
  std::string description;
  std::string package_name;
  std::string authors;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // the release feed's manifest
  std::string pubkey;                  // minisign public key block, base64 on one line
  // A CA bundle trusted in place of the system's; only tests set one.
  std::optional<std::string> ca_file;
};

// Built on first use and never changes; callable from any thread.
const AppIdentity& app_identity();
// The build's settings, or the ones a test put in their place; a copy, so
// a replacement never changes a value a caller holds.
UpdaterSettings updater_settings();

void set_updater_settings_for_testing(UpdaterSettings settings);
void reset_updater_settings_for_testing();

}  // namespace velk
