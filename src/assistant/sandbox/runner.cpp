/*
 * Checks a command before it is launched and turns a finished child into the caller's result.
 * run_command validates and then hands over to the bubblewrap launcher; the other functions supply
 * limits, decoding and error wording. output_byte_bound and truncate_string have to agree, since
 * the bytes kept by the first must let the second tell whether anything was cut.
 */
#include "assistant/sandbox/runner.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <limits>

#include "assistant/sandbox/linux_bwrap.h"
#include "config/text.h"

namespace velk::assistant::sandbox::runner {

namespace {

// Continuation bytes have the form 10xxxxxx, so counting the other bytes of UTF-8 text counts its
// characters.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string truncate_string(std::string_view text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_continuation(text[i])) continue;
    // Tested at the start of the character after the limit, so the cut never splits one and an
    // exact fit gets no marker: with a limit of 2, "ab" stays and "abc" becomes "ab" plus the
    // marker.
    if (chars == max_chars) {
      std::string out(text.substr(0, i));
      out += kTruncationMarker;
      return out;
    }
    ++chars;
  }
  return std::string(text);
}

std::size_t output_byte_bound(std::size_t max_chars) {
  // Every character, a replacement for ill-formed bytes included, takes at
  // most four bytes: this many always hold one character more than is kept.
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  // Saturates where the product below could overflow; a limit of 10 gives 44 bytes.
  if (max_chars >= kMax / 4 - 1) return kMax;
  return (max_chars + 1) * 4;
}

SandboxCommandOutput to_output(const proc::Output& output, const std::filesystem::path& cwd,
                               std::size_t max_chars) {
  SandboxCommandOutput out;
  out.cwd = cwd;
  // Decoding comes first because the cut counts characters by their lead bytes and needs
  // well-formed text.
  out.stdout_text = truncate_string(config::lossy_utf8(output.stdout_text), max_chars);
  out.stderr_text = truncate_string(config::lossy_utf8(output.stderr_text), max_chars);
  if (!output.signal) out.exit_code = output.exit_code;
  out.success = output.success();
  return out;
}

std::string run_error_text(const proc::Error& error, std::string_view label,
                           std::uint64_t timeout_ms) {
  switch (error.kind) {
    case proc::Error::Kind::TimedOut:
      return fmt::format("{} timed out after {} ms", label, timeout_ms);
    case proc::Error::Kind::Cancelled:
      return fmt::format("{} was cancelled", label);
    default:
      return fmt::format("Shell command failed: {}", error.text());
  }
}

boost::asio::awaitable<std::expected<SandboxCommandOutput, std::string>> run_command(
    SandboxCommand command) {
  if (command.argv.empty())
    co_return std::unexpected(std::string("Sandbox command argv cannot be empty"));
  struct stat st {};
  // stat follows links, so a link to a directory is accepted as the cwd.
  if (::stat(command.cwd.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    co_return std::unexpected(fmt::format("Shell cwd does not exist or is not a directory: {}",
                                          config::path_text(command.cwd)));
  }
  co_return co_await linux_bwrap::run(std::move(command));
}

}  // namespace velk::assistant::sandbox::runner
