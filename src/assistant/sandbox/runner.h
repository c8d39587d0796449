// One command run inside the sandbox: checked here, started by the
// bubblewrap launcher, supervised by the one child-process runner
// (proc::run) with the command's time-out, and handed back with its exit
// status and its output cut to a number of characters.
//
// A command that is cancelled (its token, or the caller dropping the wait)
// or that times out takes the whole sandbox with it: the process group of
// bwrap is killed, and bwrap's --die-with-parent and its own PID namespace
// take everything started inside. Output is bounded while it streams, so a
// chatty command costs at most about four bytes per kept character.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/sandbox/profile.h"
#include "core/cancel.h"
#include "core/process.h"

namespace velk::assistant::sandbox {

struct SandboxCommand {
  std::vector<std::string> argv;  // as executed inside the sandbox
  std::filesystem::path cwd;      // a host path the sandbox shows at the same place
  SandboxProfile profile;
  std::uint64_t timeout_ms = 0;
  std::size_t max_output_chars = 0;  // of standard output and of standard error, each
  rt::CancellationToken cancel;      // cancelling it stops the command
};

struct SandboxCommandOutput {
  std::filesystem::path cwd;
  std::string stdout_text;
  std::string stderr_text;
  std::optional<std::int32_t> exit_code;  // none when a signal ended the command
  bool success = false;
};

namespace runner {

inline constexpr std::string_view kTruncationMarker = "\n...[truncated]";

// Checks the command and runs it through linux_bwrap::run.
boost::asio::awaitable<std::expected<SandboxCommandOutput, std::string>> run_command(
    SandboxCommand command);

// `text` (UTF-8) cut to `max_chars` Unicode scalar values, the marker
// appended when anything was cut.
std::string truncate_string(std::string_view text, std::size_t max_chars);

// How many bytes of a stream must be kept so that its first `max_chars`
// characters, and whether there are more, come out as if all were kept.
std::size_t output_byte_bound(std::size_t max_chars);

// The output of a finished child: each stream decoded (ill-formed UTF-8
// made U+FFFD) and cut.
SandboxCommandOutput to_output(const proc::Output& output, const std::filesystem::path& cwd,
                               std::size_t max_chars);

// The sentence for a run that did not finish: "<label> timed out after N
// ms", "<label> was cancelled", or "Shell command failed: ..." (start
// failures are the launcher's to word).
std::string run_error_text(const proc::Error& error, std::string_view label,
                           std::uint64_t timeout_ms);

}  // namespace runner

}  // namespace velk::assistant::sandbox
