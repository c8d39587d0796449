// Who this build is and where its updates come from. Fixed when the program
// is built; the window's context, `app_version_detail` and the update check
// all read this one definition, with or without a window.
#pragma once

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
};

// Both are built on first use and never change; callable from any thread.
const AppIdentity& app_identity();
const UpdaterSettings& updater_settings();

}  // namespace velk
