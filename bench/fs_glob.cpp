// Globbing and listing a 100,000-file tree (100 directories of 1000 files)
// with the file tools, each against `find` doing the same walk in the same
// run:
// - glob: fs_glob with a pattern that matches one file per directory, so
//   the whole tree is walked, against `find <root> -path '*/999.txt'`;
// - list: fs_list of one 1000-file directory against `find <dir>
//   -maxdepth 1`.
// Each side keeps its best of five rounds; `find` pays for starting a
// process, which is part of what a shell-out would cost.
#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "assistant/tools/local_files.h"
#include "core/process.h"
#include "timing.h"

namespace fs = std::filesystem;
using namespace velk;
using namespace velk::assistant::tools;

int main() {
  char tmpl[] = "/tmp/velk-bench-glob-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  fs::path base = tmpl, root = base / "ws";
  for (int d = 0; d < 100; ++d) {
    fs::path dir = root / fmt::format("d{:02}", d);
    fs::create_directories(dir);
    for (int f = 0; f < 1000; ++f)
      ::close(::open((dir / fmt::format("{:03}.txt", f)).c_str(), O_CREAT | O_WRONLY, 0644));
  }
  assistant::SessionContext session;
  session.agent_workspace_id = "w";
  auto context = ToolExecutionContext::build("s", "r", "c", {}, session, root, RunLists::create());

  std::size_t matched = 0;
  double glob_ms = bench::best_of(5, [&] {
    auto r = local::fs_glob(context, {"**/999.txt", 2000});
    matched = r ? (*r)["matches"].size() : 0;
  });
  double find_glob_ms = bench::best_of(5, [&] {
    proc::Command c{"find", {root.string(), "-path", "*/999.txt"}};
    (void)proc::run_blocking(c);
  });
  double list_ms = bench::best_of(5, [&] { (void)local::fs_list(context, {"d00", false, 2000}); });
  double find_list_ms = bench::best_of(5, [&] {
    proc::Command c{"find", {(root / "d00").string(), "-maxdepth", "1"}};
    (void)proc::run_blocking(c);
  });
  std::printf("glob of 100000 files (%zu matches): %.1f ms, find %.1f ms, ratio %.2f\n", matched,
              glob_ms, find_glob_ms, glob_ms / find_glob_ms);
  std::printf("list of 1000 entries: %.2f ms, find %.2f ms, ratio %.2f\n", list_ms, find_list_ms,
              list_ms / find_list_ms);
  fs::remove_all(base);
  return 0;
}
