#include "core/host_command.h"

#include <sys/stat.h>

#include <mutex>

namespace velk::host {

namespace {

constexpr const char* kFlatpakInfo = "/.flatpak-info";

// The file that says the process runs in a Flatpak: a fact of the process;
// only tests and the automation switch point it elsewhere.
std::mutex g_marker_mu;
std::filesystem::path g_marker = kFlatpakInfo;  // guarded by g_marker_mu

std::filesystem::path marker() {
  std::lock_guard lock(g_marker_mu);
  return g_marker;
}

}  // namespace

bool in_flatpak() {
  // Any kind of entry counts, reached through symbolic links.
  struct stat st {};
  return ::stat(marker().c_str(), &st) == 0;
}

void set_flatpak_info_path_for_testing(std::filesystem::path path) {
  std::lock_guard lock(g_marker_mu);
  g_marker = std::move(path);
}

void reset_flatpak_info_path_for_testing() { set_flatpak_info_path_for_testing(kFlatpakInfo); }

proc::Command build(std::string program, std::vector<std::string> args, SpawnOptions options) {
  proc::Command cmd;
  if (!in_flatpak()) {
    cmd.program = std::move(program);
    cmd.args = std::move(args);
    cmd.cwd = options.directory ? options.directory : options.cwd;
    for (auto& [k, v] : options.env) cmd.env_set[k] = v;
    return cmd;
  }

  std::vector<std::string> spawn_options;
  if (options.directory) spawn_options.push_back("--directory=" + options.directory->string());
  for (const auto& [k, v] : options.env) spawn_options.push_back("--env=" + k + "=" + v);

  cmd.program = "flatpak-spawn";
  auto& argv = cmd.args;
  if (options.placement == Placement::BeforeHost) {
    argv = std::move(spawn_options);
    argv.push_back("--host");
  } else {
    argv.push_back("--host");
    argv.insert(argv.end(), spawn_options.begin(), spawn_options.end());
  }
  argv.push_back(std::move(program));
  argv.insert(argv.end(), std::make_move_iterator(args.begin()),
              std::make_move_iterator(args.end()));
  cmd.cwd = std::move(options.cwd);
  return cmd;
}

}  // namespace velk::host
