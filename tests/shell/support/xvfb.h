// A private X server for tests and benchmarks, and a process environment
// that keeps them away from the real home.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace velk::testing {

class Xvfb {
 public:
  // Starts Xvfb on a display it picks itself (-displayfd), so parallel runs
  // never collide. Throws when the server cannot start.
  Xvfb();
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// Once per process: a fresh temporary directory used as HOME, VELK_HOME and
// the XDG directories, an X server on DISPLAY, accessibility and the session
// bus switched off, and GTK initialised. Returns the temporary root.
const std::filesystem::path& desktop_environment();

// A new empty directory under the temporary root.
std::filesystem::path fresh_dir(const std::string& name);

}  // namespace velk::testing
