// The application's whole life on the main thread: start-up, the window,
// the set-up hook's background work, the event loop and the exit.
#pragma once

#include <functional>

#include "app/app.h"

namespace velk {

struct RunOptions {
  bool automation = false;  // --automation: WebKit's WebDriver may drive the window
  // Called on the main thread right after the set-up hook (benchmarks watch
  // the first paint through it).
  std::function<void(const AppHandle&)> after_setup;
};

// Returns the process's exit status: 0 after a normal exit, 1 when another
// instance has this home or start-up cannot go on, 101 when the logger or
// the shell's generated context cannot be set up.
int run(RunOptions options);

// Reads the command line (--automation) and runs.
int run(int argc, char** argv);

}  // namespace velk
