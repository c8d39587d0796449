/*
 * Finds the user's home directory: inside Flatpak by running a shell on the host, otherwise, or
 * when that gives nothing, from this process's own environment. The command's output is made valid
 * UTF-8 and trimmed before it becomes a path.
 */
#include "cli_detect.h"

#include <chrono>
#include <cstdlib>
#include <string>

#include "core/host_command.h"
#include "core/process.h"

namespace velk::providers {

namespace {

// Invalid UTF-8 becomes U+FFFD, as the rest of the system shows host text.
std::string lossy_utf8(const std::string& in) {
  std::string out;
  for (std::size_t i = 0; i < in.size();) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    // The lead byte gives the sequence length: 0xC3 >> 5 is 6, so 2 bytes. 0 marks a byte that
    // starts no sequence, such as 0x80.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = n > 0 && i + n <= in.size();
    for (std::size_t k = 1; ok && k < n; ++k)
      ok = (static_cast<unsigned char>(in[i + k]) & 0xC0) == 0x80;
    if (ok) {
      out.append(in, i, n);
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      // Skips one byte only, so a 0xC3 followed by `A` becomes U+FFFD and the `A` is kept.
      i += 1;
    }
  }
  return out;
}

std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(b, e - b + 1);
}

}  // namespace

std::optional<std::filesystem::path> get_home_dir() {
  if (host::in_flatpak()) {
    proc::Command cmd;
    cmd.program = "flatpak-spawn";
    cmd.args = {"--host", "sh", "-c", "echo $HOME"};
    proc::RunOptions opts;
    opts.timeout = std::chrono::seconds(10);
    auto out = proc::run_blocking(std::move(cmd), opts);
    if (out && out->success()) {
      // `echo` ends with a newline, which would otherwise become part of the path.
      std::string text = trim(lossy_utf8(out->stdout_text));
      if (!text.empty()) return std::filesystem::path(text);
    }
  }
  const char* home = std::getenv("HOME");
  if (home) return std::filesystem::path(home);
  return std::nullopt;
}

}  // namespace velk::providers
