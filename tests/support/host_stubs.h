// A controlled host for probes of installed programs: PATH is a stub
// directory (first) and a directory holding only the real `sh`, `test` and
// `cat`, with a `which` that logs each lookup before it runs the real one.
// Stubs log their arguments too, so a test sees which probes ran and in
// what order. The Flatpak marker points at a file that does not exist.
// Everything is put back when the object goes.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/host_command.h"
#include "support/env_var.h"
#include "support/temp_home.h"

namespace velk::testing {

class HostStubs {
 public:
  HostStubs()
      : dir_("velk-host-stubs"),
        stubs_(dir_.path() / "stubs"),
        tools_(dir_.path() / "tools"),
        log_(dir_.path() / "calls.log"),
        path_("PATH", search_path()) {
    std::filesystem::create_directories(stubs_);
    std::filesystem::create_directories(tools_);
    for (const char* tool : {"sh", "test", "cat"}) {
      if (auto real = find_real(tool); !real.empty())
        std::filesystem::create_symlink(real, tools_ / tool);
    }
    write_script(tools_ / "which", "printf 'which %s\\n' \"$*\" >> '" + log_.string() +
                                       "'\nexec '" + find_real("which").string() + "' \"$@\"\n");
    host::set_flatpak_info_path_for_testing(dir_.path() / "no-flatpak-info");
  }
  ~HostStubs() { host::reset_flatpak_info_path_for_testing(); }
  HostStubs(const HostStubs&) = delete;
  HostStubs& operator=(const HostStubs&) = delete;

  // The PATH the stubs live on, for a child given its own environment.
  std::string search_path() const { return stubs_.string() + ":" + tools_.string(); }

  // A program on PATH that logs "<name> <args>" and runs `body` (shell).
  void install(const std::string& name, const std::string& body = "exit 0\n") {
    write_script(stubs_ / name,
                 "printf '%s %s\\n' '" + name + "' \"$*\" >> '" + log_.string() + "'\n" + body);
  }

  // The logged calls, one a line, in the order they ran.
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  void clear_calls() const { std::filesystem::remove(log_); }
  // The log the stubs write, for a stub body that logs more.
  const std::filesystem::path& log_path() const { return log_; }
  // Where the stubs live.
  const std::filesystem::path& stub_dir() const { return stubs_; }

 private:
  static std::filesystem::path find_real(const char* tool) {
    for (const char* dir : {"/usr/bin/", "/bin/"}) {
      std::filesystem::path real = std::string(dir) + tool;
      if (std::filesystem::exists(real)) return real;
    }
    return {};
  }
  static void write_script(const std::filesystem::path& p, const std::string& body) {
    std::ofstream(p) << "#!/bin/sh\n" << body;
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  }

  TempDir dir_;
  std::filesystem::path stubs_, tools_, log_;
  EnvVar path_;
};

}  // namespace velk::testing
