// What the window benchmarks share: a seeding process's app over a fresh
// home, reading what a seeding process printed, and the page-side wait for
// a condition.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "app/app_state.h"
#include "bench_home.h"
#include "config/config_manager.h"
#include "workspaces/index.h"

namespace velk::bench {

// The app over a fresh home under `root` with no workspace yet, for a
// process of its own that seeds the home and exits (the run time's threads
// must not be in the process that forks the window's children). Empty when
// the configuration cannot be read.
inline AppHandle seeding_app(const std::filesystem::path& root) {
  make_home(root, 0);
  AppHandle app;
  auto manager = ConfigManager::create();
  if (!manager) return app;
  auto index = WorkspaceIndex::scan(manager->get());
  app.state = std::make_shared<AppState>(std::move(*manager), std::move(index));
  return app;
}

// What `command` printed; throws `what` when it cannot run or fails.
inline std::string output_of(const std::string& command, const char* what) {
  FILE* out = popen(command.c_str(), "r");
  std::string text;
  char buffer[4096];
  while (out && std::fgets(buffer, sizeof buffer, out)) text += buffer;
  if (!out || pclose(out) != 0) throw std::runtime_error(what);
  return text;
}

// Page-side script that waits until `condition` holds, then two frames (the
// first of them painted). The caller adds what follows and the return.
inline std::string wait_in_page(const std::string& condition) {
  return "const ready = () => { try { return !!(" + condition +
         "); } catch { return false; } };\n"
         "await new Promise((done) => {\n"
         "  if (ready()) return done();\n"
         "  const seen = new MutationObserver(() => { if (ready()) { seen.disconnect(); done(); } "
         "});\n"
         "  seen.observe(document, { childList: true, subtree: true, characterData: true });\n"
         "});\n"
         "await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));\n";
}

}  // namespace velk::bench
