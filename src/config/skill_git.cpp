/*
 * Keeps local checkouts of git skill sources current by running the git program, and deletes them
 * on request. A sync refuses option-like input, fills in the checkout path when the source has
 * none, checks that the path lies below the cache root, and then updates an existing checkout or
 * clones a new one. Its git calls go through run_git, which turns a failed start, a timeout or an
 * unsuccessful exit into an error text. Sync and removal both test ownership first and then hold
 * the checkout's mutex while they touch the directory. The coroutine runs the same sync as a
 * blocking job.
 */
#include "config/skill_git.h"

#include <fmt/format.h>
#include <signal.h>
#include <string.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <variant>

#include "config/paths.h"
#include "config/text.h"
#include "core/files.h"
#include "core/host_command.h"
#include "core/runtime.h"
#include "core/try.h"

namespace velk::config {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A constant of the program; only tests shorten it (ScopedGitTimeout).
std::atomic<Clock::duration::rep> g_timeout{Clock::duration(kGitTimeout).count()};

std::string os_text(const std::error_code& ec) { return files::os_error(ec.value()); }

// Compares whole components, so "a/../b" is caught and a name such as "a..b" is not.
bool has_dot_dot(const fs::path& p) {
  for (const auto& part : p)
    if (part == "..") return true;
  return false;
}

// Component-wise, and strictly below: the root itself holds every checkout
// and is never one.
bool strictly_below(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    // Whole names must match: with the root /h/skill-sources, the path /h/skill-sources-old/x
    // fails here, though its text begins with the root's.
    if (p == path.end() || *p != *r) return false;
  }
  for (; p != path.end(); ++p)
    if (!p->empty()) return true;
  return false;
}

// One mutex per checkout, so that two synchronisations (or a deletion) of a
// source never run in the same directory at once. Process-wide because it
// guards a directory on disk, which every state of the process shares.
// Entries live as long as the process; there is one per checkout ever used.
std::shared_ptr<std::mutex> checkout_mutex(const fs::path& checkout) {
  static std::mutex registry_mu;
  static std::map<std::string, std::shared_ptr<std::mutex>> registry;
  std::lock_guard lock(registry_mu);
  // The key is the normalised text, so "/c/./s" and "/c/s" share one mutex. The registry lock
  // covers only this lookup, never the git work done under the returned mutex.
  auto& m = registry[checkout.lexically_normal().string()];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

// An absent reference and one of only white space both give empty text, which the callers take as
// "stay on the default branch"; " v1 " gives "v1".
std::string trimmed_reference(const skill_source_kind::Git& git) {
  return git.reference ? std::string(trim_white_space(*git.reference)) : std::string();
}

// Addresses and references come from the user; one that git would read as
// an option could make it run programs of the user's choosing.
std::expected<void, std::string> refuse_option_like(const skill_source_kind::Git& git) {
  if (git.uri.starts_with('-') || trim_white_space(git.uri).starts_with('-'))
    return std::unexpected("Git skill source URI must not begin with '-'.");
  if (trimmed_reference(git).starts_with('-'))
    return std::unexpected("Git skill source reference must not begin with '-'.");
  return {};
}

// A process ended by a signal is described by that signal, for example "signal: 9 (SIGKILL)". The
// abbreviation comes without "SIG" and is null for a number the C library does not know.
std::string exit_status_text(const proc::Output& out) {
  if (out.signal) {
    const char* abbrev = sigabbrev_np(*out.signal);
    if (abbrev) return fmt::format("signal: {} (SIG{})", *out.signal, abbrev);
    return fmt::format("signal: {}", *out.signal);
  }
  return fmt::format("exit status: {}", out.exit_code);
}

std::expected<void, std::string> update_checkout(const fs::path& checkout,
                                                 const std::string& reference) {
  // The fetch comes first so that a branch, tag or commit added since the last sync can be found
  // by the checkout below.
  if (auto r = run_git(checkout, {"fetch", "--all", "--tags", "--prune"}); !r) return r;
  if (!reference.empty()) {
    // The closing "--" makes git read the reference as a revision and not as a file name. --force
    // discards local changes to tracked files, which would otherwise block the switch.
    if (auto r = run_git(checkout, {"checkout", "--force", reference, "--"}); !r) return r;
    // A detached tag or commit cannot be pulled; that is no failure.
    (void)run_git(checkout, {"pull", "--ff-only"});
    return {};
  }
  // With no reference the pull is the whole update, so its failure counts. --ff-only makes git
  // refuse diverged histories instead of creating a merge.
  return run_git(checkout, {"pull", "--ff-only"});
}

std::expected<void, std::string> clone_into(const fs::path& checkout, const std::string& uri,
                                            const std::string& reference) {
  std::error_code ec;
  // symlink_status looks at the entry itself, so a dangling link counts as present. An empty
  // directory is accepted, as git can clone into one; a plain file cannot be listed and ends in
  // the same error as a filled directory.
  if (fs::exists(fs::symlink_status(checkout, ec))) {
    fs::directory_iterator it(checkout, ec);
    if (ec || it != fs::directory_iterator()) {
      return std::unexpected(fmt::format(
          "Git skill source cache path already exists and is not empty: {}", path_text(checkout)));
    }
  }
  fs::create_directories(checkout.parent_path(), ec);
  if (ec)
    return std::unexpected(fmt::format("Failed to create skill source cache: {}", os_text(ec)));
  // Runs without a working directory, since the checkout may not exist yet. "--" ends the options,
  // so the address and the path are read as plain arguments.
  if (auto r = run_git(std::nullopt, {"clone", "--", uri, path_text(checkout)}); !r) return r;
  // If this step fails, the clone stays on disk with its .git, and the next sync takes the update
  // route.
  if (!reference.empty()) return run_git(checkout, {"checkout", "--force", reference, "--"});
  return {};
}

}  // namespace

Clock::duration git_timeout() { return Clock::duration(g_timeout.load()); }

// Changes the limit for the whole process, not just this thread, and puts the previous one back at
// the end of the scope; nested scopes therefore have to end in reverse order.
ScopedGitTimeout::ScopedGitTimeout(Clock::duration limit) : saved_(git_timeout()) {
  g_timeout.store(limit.count());
}
ScopedGitTimeout::~ScopedGitTimeout() { g_timeout.store(saved_.count()); }

bool is_owned_checkout(const fs::path& path) {
  // ".." is refused before the path is resolved, because resolving would remove it from view.
  if (path.empty() || has_dot_dot(path)) return false;
  std::error_code ec;
  fs::path root = fs::weakly_canonical(paths::velk_cache_skill_sources_root(), ec);
  if (ec) return false;
  // Resolves symbolic links in the part that exists, so a link inside the cache that leads
  // elsewhere is not taken as owned. The checkout itself need not exist yet.
  fs::path canonical = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) return false;
  return strictly_below(canonical, root);
}

proc::Command build_git_command(const std::optional<fs::path>& dir, std::vector<std::string> args) {
  host::SpawnOptions options;
  options.placement = host::Placement::BeforeHost;
  options.directory = dir;
  // No one is there to answer a prompt. The first variable stops git asking on the terminal; the
  // second makes it run `true`, which prints nothing, so a missing credential leads to a failure
  // instead of a wait.
  options.env = {{"GIT_TERMINAL_PROMPT", "0"}, {"GIT_ASKPASS", "true"}};
  return host::build("git", std::move(args), std::move(options));
}

// An unsuccessful exit is not an error at this level: the output is returned and run_git judges
// it. The time limit applies to each command, so a sync of three commands may take up to three
// times as long.
std::expected<proc::Output, std::string> run_git_command_with_timeout(proc::Command command) {
  proc::RunOptions options;
  options.timeout = git_timeout();
  auto out = proc::run_blocking(std::move(command), std::move(options));
  if (out) return std::move(*out);
  const auto& err = out.error();
  switch (err.kind) {
    case proc::Error::Kind::TimedOut:
      return std::unexpected(
          fmt::format("git timed out after {} seconds",
                      std::chrono::duration_cast<std::chrono::seconds>(git_timeout()).count()));
    case proc::Error::Kind::NotFound:
    case proc::Error::Kind::SpawnFailed:
      return std::unexpected(fmt::format(
          "Failed to execute git: {}", err.os_error ? files::os_error(err.os_error) : err.message));
    case proc::Error::Kind::Cancelled:
    case proc::Error::Kind::Io:
      break;
  }
  return std::unexpected(fmt::format("Failed to wait for git: {}", err.message));
}

// Prefers what git wrote to standard error, then standard output, and falls back to the exit
// status only when both are blank.
std::string git_failure_text(const proc::Output& output) {
  std::string err = lossy_utf8(output.stderr_text);
  if (auto t = trim_white_space(err); !t.empty()) return std::string(t);
  std::string out = lossy_utf8(output.stdout_text);
  if (auto t = trim_white_space(out); !t.empty()) return std::string(t);
  return fmt::format("git exited with status {}", exit_status_text(output));
}

std::expected<void, std::string> run_git(const std::optional<fs::path>& dir,
                                         std::vector<std::string> args) {
  auto command = build_git_command(dir, std::move(args));
  VELK_TRY(auto out, run_git_command_with_timeout(std::move(command)));
  if (!out.success()) return std::unexpected(git_failure_text(out));
  return {};
}

// Changes the given record: a local_path filled in here stays set even when a later step fails. A
// source that is not a git one succeeds untouched.
std::expected<void, std::string> sync_git_skill_source(SkillSourceConfig& source) {
  auto* git = std::get_if<skill_source_kind::Git>(&source.source);
  if (!git) return {};
  if (auto r = refuse_option_like(*git); !r) return r;
  if (!git->local_path)
    git->local_path = path_text(paths::velk_cache_skill_sources_root() / source.id);
  fs::path checkout = *git->local_path;
  // Also covers the path just derived from the id: an id of "../x" contains ".." and an empty id
  // names the root itself, so both are refused.
  if (!is_owned_checkout(checkout))
    return std::unexpected("Git skill source cache path is outside the VELK data directory.");

  auto mu = checkout_mutex(checkout);
  std::lock_guard lock(*mu);
  std::string reference = trimmed_reference(*git);
  std::error_code ec;
  // The presence of .git decides the route. It is tested under the lock, so a clone of the same
  // checkout that was running has finished by then.
  if (fs::exists(fs::symlink_status(checkout / ".git", ec)))
    return update_checkout(checkout, reference);
  return clone_into(checkout, git->uri, reference);
}

boost::asio::awaitable<std::expected<SkillSourceConfig, std::string>>
sync_git_skill_source_blocking(SkillSourceConfig source, bool remove_on_failure) {
  using Result = std::expected<SkillSourceConfig, std::string>;
  // The job takes the record over by move, so the later cleanup needs its own copy.
  SkillSourceConfig original = source;
  // Only a checkout this run made is removed on failure: a directory that
  // was there before is nobody's to delete here.
  auto existed_before = std::make_shared<bool>(true);
  auto job = [source = std::move(source), existed_before]() mutable -> Result {
    if (const auto* git = std::get_if<skill_source_kind::Git>(&source.source);
        git && git->local_path) {
      std::error_code ec;
      *existed_before = fs::exists(fs::symlink_status(fs::path(*git->local_path), ec));
    } else {
      *existed_before = false;
    }
    VELK_TRY_VOID(sync_git_skill_source(source));
    return std::move(source);
  };
  std::optional<Result> result;
  std::string task_error;
  try {
    result.emplace(co_await rt::blocking(std::move(job)));
  } catch (const std::exception& e) {
    task_error = e.what();
  } catch (...) {
    task_error = "unknown failure";
  }
  // Empty only if the job threw; a failed sync is a result that holds an error.
  if (!result)
    co_return std::unexpected(fmt::format("Git skill source task failed: {}", task_error));
  if (!*result && remove_on_failure && !*existed_before) {
    // The outcome of the removal is dropped, so the caller receives the error of the sync itself.
    auto cleanup = [original = std::move(original)] { (void)remove_git_cache_if_owned(original); };
    co_await rt::blocking(std::move(cleanup));
  }
  co_return std::move(*result);
}

// A source of another kind, one without a path, a path that is not owned and a directory already
// gone all count as success, with nothing deleted.
std::expected<void, std::string> remove_git_cache_if_owned(const SkillSourceConfig& source) {
  const auto* git = std::get_if<skill_source_kind::Git>(&source.source);
  if (!git || !git->local_path) return {};
  fs::path checkout = *git->local_path;
  if (!is_owned_checkout(checkout)) return {};
  auto mu = checkout_mutex(checkout);
  std::lock_guard lock(*mu);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(checkout, ec))) return {};
  // remove_all does not follow symbolic links below the checkout.
  fs::remove_all(checkout, ec);
  if (ec)
    return std::unexpected(fmt::format("Failed to remove skill source cache: {}", os_text(ec)));
  return {};
}

}  // namespace velk::config
