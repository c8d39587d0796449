// Git skill sources: their checkouts in <home>/cache/skill-sources, cloned,
// brought up to date, checked out at the configured reference and removed
// again, all by the host's `git` (through flatpak-spawn inside a sandbox)
// with prompts switched off and a time limit per git run.
//
// Safety: a stored address or reference never reaches git as an option:
// `clone -- <uri> <path>`, and `checkout --force <ref> --`, which makes <ref>
// a revision and never a path (checkout takes no --end-of-options in git
// 2.39). Either one beginning with "-" is refused before git starts. Only a
// checkout path whose canonical form lies strictly below the canonical cache
// root is ever cloned into, forcibly checked out or deleted.
//
// Threads: everything but the wrapper blocks and runs on the blocking pool.
// Git work on one checkout is serialised by a mutex per checkout path, held
// on that blocking thread for the synchronisation's whole run; no other
// lock is taken meanwhile.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/skill_source.h"
#include "core/process.h"

namespace velk::config {

inline constexpr std::chrono::seconds kGitTimeout{120};

// The time limit of each git run: kGitTimeout unless a test shortened it.
std::chrono::steady_clock::duration git_timeout();

// Shortens the limit while it lives; restores the previous one after.
class ScopedGitTimeout {
 public:
  explicit ScopedGitTimeout(std::chrono::steady_clock::duration limit);
  ~ScopedGitTimeout();
  ScopedGitTimeout(const ScopedGitTimeout&) = delete;
  ScopedGitTimeout& operator=(const ScopedGitTimeout&) = delete;

 private:
  std::chrono::steady_clock::duration saved_;
};

// Whether the checkout path belongs to the application: free of ".."
// components and, with symbolic links resolved, strictly below the cache
// root (itself resolved). The path need not exist yet.
bool is_owned_checkout(const std::filesystem::path& path);

// git (or flatpak-spawn ... --host git inside Flatpak) with the prompt-free
// environment and `dir` as the working directory, followed by `args`.
// The Flatpak marker is looked at afresh on every call.
proc::Command build_git_command(const std::optional<std::filesystem::path>& dir,
                                std::vector<std::string> args);

// Runs a prepared command under the time limit. A non-zero exit is a
// result, not an error; errors are the start, I/O and time-out sentences.
std::expected<proc::Output, std::string> run_git_command_with_timeout(proc::Command command);

// The failure text of a git run that did not succeed: its standard error,
// else its standard output, else "git exited with status ...".
std::string git_failure_text(const proc::Output& output);

// git in `dir` with `args`; a non-success status becomes its failure text.
std::expected<void, std::string> run_git(const std::optional<std::filesystem::path>& dir,
                                         std::vector<std::string> args);

// Clones the source into its checkout (giving it `local_path` when it had
// none) or fetches and updates the checkout there; then checks out the
// reference when one is set. Local sources are left alone.
std::expected<void, std::string> sync_git_skill_source(SkillSourceConfig& source);

// sync_git_skill_source on the blocking pool; on failure, and when asked,
// removes the checkout the source names when the application owns it and
// it did not exist before this synchronisation.
boost::asio::awaitable<std::expected<SkillSourceConfig, std::string>>
sync_git_skill_source_blocking(SkillSourceConfig source, bool remove_on_failure);

// Deletes the source's checkout when the application owns it and it exists;
// a local source's directory, or anything outside the cache, is never touched.
std::expected<void, std::string> remove_git_cache_if_owned(const SkillSourceConfig& source);

}  // namespace velk::config
