// The one place that knows how a program reaches the host.
//
// Inside a Flatpak sandbox (the file /.flatpak-info exists) programs that
// must run on the host are started through `flatpak-spawn --host`; outside,
// they run directly. The check is made afresh on every call.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/process.h"

namespace velk::host {

// Where flatpak-spawn's own options go relative to `--host`. Both orders
// are accepted by flatpak-spawn; callers keep the order their command lines
// have always had.
enum class Placement {
  BeforeHost,  // flatpak-spawn <options> --host <program> <args>
  AfterHost,   // flatpak-spawn --host <options> <program> <args>
};

struct SpawnOptions {
  Placement placement = Placement::AfterHost;
  // The host process's working directory: "--directory=<dir>" inside a
  // sandbox, the child's cwd outside.
  std::optional<std::filesystem::path> directory;
  // The host process's environment additions, in order: "--env=K=V" inside
  // a sandbox (and not set on flatpak-spawn itself), env_set outside.
  std::vector<std::pair<std::string, std::string>> env;
  // The working directory of the process that is started here, whichever
  // it is (flatpak-spawn itself inside a sandbox). Outside a sandbox
  // `directory` wins when both are given.
  std::optional<std::filesystem::path> cwd;
};

bool in_flatpak();

// Tests point the marker at a file of their own; reset returns to
// /.flatpak-info.
void set_flatpak_info_path_for_testing(std::filesystem::path path);
void reset_flatpak_info_path_for_testing();

proc::Command build(std::string program, std::vector<std::string> args, SpawnOptions options = {});

}  // namespace velk::host
