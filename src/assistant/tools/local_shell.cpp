/*
 * Takes a command line from policy check to result: the working directory first, then the policy,
 * the user's answer on what it leaves open, the sandbox profile, and the run. Decisions are
 * written to lists in the context, where the policy check of a later call finds them. In
 * restricted mode git gets extra steps, since a repository's configuration can name programs to
 * run: a git segment about to pass unasked may be put to the user after all, and the environment
 * overrides such settings. The approvals object is shared by the whole process under a mutex.
 */
#include "assistant/tools/local_shell.h"

#include <fmt/format.h>

#include <chrono>
#include <mutex>

#include "assistant/sandbox/runner.h"
#include "assistant/tools/command_policy.h"
#include "assistant/tools/local_access.h"
#include "assistant/tools/shell_approvals.h"
#include "core/ids.h"
#include "core/process.h"
#include "core/runtime.h"

namespace velk::assistant::tools {

namespace {
// Process-wide: the approvals are code, not state. Start-up installs the
// registry's (approvals/ sits above the tools); tests install their own.
std::mutex approvals_mu;
// Hands out a reference to the slot itself, so approvals_mu must be held while it is used; a
// function-local static is built at first use, whatever the order of start-up.
std::shared_ptr<ShellApprovals>& approvals_slot() {
  static std::shared_ptr<ShellApprovals> slot;
  return slot;
}
}  // namespace

void set_shell_approvals(std::shared_ptr<ShellApprovals> approvals) {
  std::lock_guard lock(approvals_mu);
  approvals_slot() = std::move(approvals);
}

// Returns a copy of the pointer, so the object lives through a caller's wait even if another is
// installed meanwhile.
std::shared_ptr<ShellApprovals> shell_approvals() {
  std::lock_guard lock(approvals_mu);
  return approvals_slot();
}

namespace local {

namespace fs = std::filesystem;

constexpr std::string_view kDenied = "User denied one or more command segments";

// The line is one argument and the shell does the parsing, so it needs no quoting here; `-l` makes
// it a login shell, which reads its profile files first.
std::vector<std::string> shell_argv(const std::string& command) {
  return {"/bin/sh", "-lc", command};
}

// A timeout is known by its wording alone, so this phrase must stay in step with the runner's
// message. `limit_ms` is the limit after clamping: a request for 2000000 arrives as 1800000 and
// gets the text about the maximum, not advice to raise it.
std::string augment_timeout_error(const std::string& e, std::uint64_t limit_ms, bool requested) {
  if (e.find("timed out after") == std::string::npos) return e;
  if (limit_ms >= kShellTimeoutMax)
    return fmt::format(
        "{}. That is the maximum `timeoutMs` ({} ms); narrow the command (e.g. a single package or "
        "a test "
        "subset) so it finishes within the limit.",
        e, kShellTimeoutMax);
  return fmt::format(
      "{}. That was the {} timeout; for long-running work (builds, large test suites) re-run with "
      "a higher "
      "`timeoutMs` (up to {} ms).",
      e, requested ? "requested" : "default", kShellTimeoutMax);
}

std::expected<fs::path, std::string> resolve_shell_cwd(const ToolExecutionContext& context,
                                                       const std::optional<std::string>& cwd) {
  VELK_TRY(auto root, ensure_workspace_root(context));
  std::string text = cwd.value_or(".");
  if (text == ".") return root;
  VELK_TRY(auto grants, filesystem_grants(context));
  // A location open for writing is preferred; otherwise the read attempt decides, and its error is
  // the one returned.
  if (auto writable = resolve_allowed_path(text, grants, true)) return writable;
  return resolve_allowed_path(text, grants, false);
}

std::expected<sandbox::SandboxProfile, std::string> sandbox_profile(
    const ToolExecutionContext& context, const fs::path& root) {
  VELK_TRY(auto grants, filesystem_grants(context));
  std::vector<sandbox::SandboxPathGrant> mounts;
  for (const auto& g : grants) mounts.push_back({normalize_path(g.path), g.access});
  return sandbox::profile::build(root, mounts, context.execution.sandbox);
}

namespace {

// Every git of a restricted shell: the programs with a fixed key off.
void guard_git(sandbox::SandboxEnv& env) {
  // Our settings are numbered from 0; the host's own would clash with them,
  // and a repository named by the environment is not the one looked at.
  std::erase_if(env.vars, [](const auto& kv) {
    return kv.first.starts_with("GIT_CONFIG") || kv.first == "GIT_DIR" ||
           kv.first == "GIT_WORK_TREE" || kv.first == "GIT_COMMON_DIR";
  });
  const auto overrides = git_program_overrides();
  env.vars["GIT_CONFIG_COUNT"] = std::to_string(overrides.size());
  // Git reads the pairs numbered below the count, and they override its configuration files: two
  // overrides give a count of 2 and the pairs KEY_0/VALUE_0 and KEY_1/VALUE_1.
  for (std::size_t i = 0; i < overrides.size(); ++i) {
    env.vars[fmt::format("GIT_CONFIG_KEY_{}", i)] = overrides[i].first;
    env.vars[fmt::format("GIT_CONFIG_VALUE_{}", i)] = overrides[i].second;
  }
}

// Whether the repository git finds from `cwd` names a program in its own
// configuration (.git/config, the files it includes, a worktree's) or
// has submodules. `git config --list` runs none of them.
boost::asio::awaitable<bool> repository_names_program(const fs::path& cwd) {
  proc::Command c;
  c.program = "git";
  // With `-z` the scope and the entry each end in a NUL, so a value with line feeds cannot pass
  // for a further record.
  c.args = {"config", "--list", "-z", "--show-scope"};
  c.cwd = cwd;
  c.env_remove = {"GIT_DIR",    "GIT_WORK_TREE",    "GIT_COMMON_DIR",
                  "GIT_CONFIG", "GIT_CONFIG_COUNT", "GIT_CONFIG_PARAMETERS"};
  proc::RunOptions options;
  options.timeout = std::chrono::seconds(10);
  options.max_output_bytes = std::size_t{4} << 20;
  auto out = co_await proc::run(std::move(c), options);
  // Without git on the host the sandbox has none either.
  if (!out) co_return out.error().kind != proc::Error::Kind::NotFound;
  // Doubt counts as yes: a failed listing, or one cut off at 4 MiB, may hide a setting, and yes
  // leads to a question rather than a silent run.
  if (!out->success() || out->stdout_truncated) co_return true;
  // Records: the scope, then the key, a line feed and the value.
  std::string_view rest = out->stdout_text;
  // `local NUL core.pager LF less NUL` gives scope `local`, key `core.pager` and value `less`. The
  // npos tests matter: npos + 1 wraps to 0, so an unterminated tail would be read again without
  // end.
  while (!rest.empty()) {
    auto cut = rest.find('\0');
    std::string_view scope = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    cut = rest.find('\0');
    std::string_view entry = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    if (scope != "local" && scope != "worktree") continue;
    auto lf = entry.find('\n');
    std::string_view key = entry.substr(0, lf);
    std::string_view value =
        lf == std::string_view::npos ? std::string_view() : entry.substr(lf + 1);
    if (git_key_runs_program(key, value)) co_return true;
  }
  // Submodules bring configurations of their own, under .git/modules.
  std::error_code ec;
  // The nearest `.git` going up ends the search: from /r/src with /r/.git, the answer is whether
  // /r/.gitmodules exists. The parent of the root is the root itself, hence the break.
  for (fs::path d = cwd; !d.empty(); d = d.parent_path()) {
    if (fs::exists(d / ".git", ec)) co_return fs::exists(d / ".gitmodules", ec);
    if (d == d.root_path()) break;
  }
  co_return false;
}

}  // namespace

boost::asio::awaitable<std::expected<void, std::string>> await_user_permission(
    const AssistantDeps& deps, const ToolExecutionContext& context, const std::string& command,
    std::vector<SegmentApproval> segments) {
  auto approvals = shell_approvals();
  if (!approvals)
    co_return std::unexpected(
        std::string("This command needs the user's approval, but approval requests are not "
                    "available in this build."));
  PermissionRequest request{
      new_uuid(), context.workspace_id, context.automation_id, std::nullopt, command, segments};
  VELK_CO_TRY(auto decided, co_await approvals->decide(deps.app, context, std::move(request)));
  // Every segment needs its own decision: one left without is a denial.
  bool denied = decided.size() < segments.size();
  // Decisions pair with segments by position. The loop goes on after a denial, so with allow-once
  // then deny-once the first segment's text stays allowed for the run although this command is
  // refused.
  for (std::size_t i = 0; i < decided.size() && i < segments.size(); ++i) {
    std::visit(
        [&](const auto& d) {
          using D = std::decay_t<decltype(d)>;
          if constexpr (std::is_same_v<D, segment_decision::AllowOnce>) {
            context.add_session_allowed_command(segments[i].text);
          } else if constexpr (std::is_same_v<D, segment_decision::AllowAlways>) {
            context.add_session_allowed_command_prefix(d.prefix);
          } else if constexpr (std::is_same_v<D, segment_decision::DenyOnce>) {
            denied = true;
          } else {
            context.add_session_blocked_command_prefix(d.prefix);
            denied = true;
          }
        },
        decided[i]);
  }
  if (denied) {
    context.add_notice(RunNoticeKind::CommandDenied, std::string(kDenied));
    co_return std::unexpected(std::string(kDenied));
  }
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::expected<Json, std::string>> execute_bash_exec(
    const AssistantDeps& deps, const ToolExecutionContext& context, BashExecParams params) {
  if (context.execution.shell.mode == ShellAccessMode::Off)
    co_return std::unexpected(std::string("Shell access is disabled for this agent"));
  // Settled before the policy, so an unreachable directory fails without troubling the user.
  VELK_CO_TRY(auto cwd, resolve_shell_cwd(context, params.cwd));
  VELK_CO_TRY(auto root, ensure_workspace_root(context));
  auto allowed = context.session_allowed_command_prefixes_snapshot();
  auto blocked = context.session_blocked_command_prefixes_snapshot();
  auto exact = context.session_allowed_commands_snapshot();
  auto outcome =
      evaluate_command_policy(context.execution.shell, params.command, allowed, blocked, exact);
  if (auto* deny = std::get_if<policy::Deny>(&outcome)) {
    if (deny->segment.empty())
      co_return std::unexpected(std::string("Shell command cannot be empty"));
    co_return std::unexpected(
        fmt::format("Command `{}` is blocked for this agent (matched prefix `{}`)", deny->segment,
                    deny->prefix));
  }
  const bool restricted = context.execution.shell.mode == ShellAccessMode::Restricted;
  // Concerns git segments the outcome would let through unasked; without one, the repository is
  // not looked at. If the command may change directory, the repository at `cwd` may not be the one
  // git meets, so the user is asked without looking. It has to precede the approval step, which
  // acts on the changed outcome.
  if (restricted && !git_segments_unasked(outcome, params.command).empty()) {
    bool ask_git = may_change_directory(params.command);
    if (!ask_git) ask_git = co_await repository_names_program(cwd);
    if (ask_git) outcome = ask_about_git(std::move(outcome), params.command);
  }
  if (auto* ask = std::get_if<policy::NeedsApproval>(&outcome)) {
    auto segments = std::move(ask->segments);
    VELK_CO_TRY_VOID(
        co_await await_user_permission(deps, context, params.command, std::move(segments)));
  }
  const bool requested = params.timeout_ms.has_value();
  const std::uint64_t timeout =
      std::min(params.timeout_ms.value_or(kShellTimeoutDefault), kShellTimeoutMax);
  const std::uint64_t output =
      std::min(params.max_output_chars.value_or(kShellOutputDefault), kShellOutputMax);
  auto profile_job = [&context, root] { return sandbox_profile(context, root); };
  VELK_CO_TRY(auto profile, co_await rt::blocking(std::move(profile_job)));
  sandbox::SandboxCommand command;
  command.argv = shell_argv(params.command);
  command.cwd = cwd;
  // Must happen before the profile is moved into the command; it applies to git the user approved
  // as well.
  if (restricted) guard_git(profile.env);
  command.profile = std::move(profile);
  command.timeout_ms = timeout;
  command.max_output_chars = output;
  command.cancel = context.cancel_token;
  auto ran = co_await sandbox::runner::run_command(std::move(command));
  if (!ran) {
    // Recognised by the start of the message, which must match the runner's wording.
    if (ran.error().starts_with("Sandboxed shell is unavailable"))
      context.add_notice(RunNoticeKind::SandboxUnavailable, ran.error());
    co_return std::unexpected(augment_timeout_error(ran.error(), timeout, requested));
  }
  Json out = Json::object();
  out["cwd"] = agent_path_string(ran->cwd);
  // Null, not absent, when the runner reports no exit code.
  out["exitCode"] = ran->exit_code ? Json(*ran->exit_code) : Json(nullptr);
  out["stderr"] = std::move(ran->stderr_text);
  out["stdout"] = std::move(ran->stdout_text);
  out["success"] = ran->success;
  co_return out;
}

}  // namespace local

}  // namespace velk::assistant::tools
