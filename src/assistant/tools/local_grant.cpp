/*
 * Settles a request in two stages: the path is made canonical and held against the call's grants
 * on the blocking pool, and what they leave uncovered goes to the user while the coroutine waits.
 * The question and the denial message use the canonical text, while a granted answer is built from
 * the path and access the decision carries. An allowed path enters the context's session grants
 * before the answer returns, so the model is not told of a grant that is not yet in place.
 */
#include "assistant/tools/local_grant.h"

#include <fmt/format.h>

#include <cstdlib>
#include <system_error>

#include "assistant/sandbox/profile.h"
#include "assistant/services.h"
#include "assistant/tools/approval_requests.h"
#include "config/text.h"
#include "core/credential_paths.h"
#include "core/file_names.h"
#include "core/files.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/runtime.h"

namespace velk::assistant::tools::local {

namespace fs = std::filesystem;
namespace decision = path_grant_decision;

namespace {

constexpr std::string_view kOnceNote =
    "Valid for the current turn only \u2014 NOT retained for later turns. If you need this path "
    "again in a "
    "future turn, request it again, or ask the user to grant it always.";

std::string_view access_word(FilesystemPathAccess access) {
  return access == FilesystemPathAccess::ReadWrite ? "read_write" : "read_only";
}

// One shape for the three granted answers: scope is `already-granted`, `once` or `always`, and the
// note goes with `once` alone.
Json result(FilesystemPathAccess access, const std::string& path, std::string_view scope,
            bool note) {
  Json out = Json::object();
  out["access"] = access_word(access);
  out["granted"] = true;
  if (note) out["note"] = kOnceNote;
  out["path"] = path;
  out["scope"] = scope;
  return out;
}

// What the call resolves before it asks: the canonical path's text, or the
// covered answer.
struct Resolved {
  std::string path_text;
  bool covered = false;
};

}  // namespace

std::expected<fs::path, std::string> canonicalize_requested_path(const std::string& text) {
  // Refused before any filesystem call: the system reads a path up to its first NUL, so the rest
  // would be dropped unseen.
  VELK_TRY_VOID(files::refuse_nul(text));
  std::string trimmed(config::trim_white_space(text));
  if (trimmed.empty())
    return std::unexpected(std::string("fs_request_grant requires a non-empty path"));
  fs::path path;
  // `~/a/b` becomes HOME joined with `a/b`, while `~other/a` is not expanded and fails the
  // absolute test below, as does a relative HOME.
  if (trimmed == "~" || trimmed.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    if (!home) return std::unexpected(std::string("Cannot expand ~ in path: HOME is unset"));
    path = trimmed == "~" ? fs::path(home) : fs::path(home) / trimmed.substr(2);
  } else {
    path = trimmed;
  }
  if (!path.is_absolute())
    return std::unexpected(
        fmt::format("fs_request_grant requires an absolute or ~-prefixed path; got `{}`", text));
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  // Reached for a path not yet created, but also for other failures such as a directory that may
  // not be searched; links in such a path stay unresolved.
  if (ec) return normalize_path(path);
  return real;
}

bool path_already_covered(const GrantList& grants, const fs::path& path,
                          FilesystemPathAccess access) {
  // Must precede front(), which is undefined on an empty list; the first grant is taken as the
  // workspace root that the mask is built from.
  if (grants.empty()) return false;
  const auto mask = sandbox::profile::workspace_mask(grants.front().path, real_host_home());
  const auto credential = real_credential(path);
  // A grant that fits but gives too little does not end the search: with /w read-only and /w/a
  // read-write, a read-write request for /w/a/f passes over the first and is covered by the
  // second.
  for (const auto& g : grants) {
    if (!sandbox::profile::starts_with(path, g.path)) continue;
    if (grant_masked_for_candidate(g.path, path, mask)) continue;
    // A grant above a credential location does not count as covering it, so such a request still
    // reaches the user.
    if (credential && credential_paths::covers_only_as_ancestor(g.path, *credential)) continue;
    if (access == FilesystemPathAccess::ReadOnly || g.access == FilesystemPathAccess::ReadWrite)
      return true;
  }
  return false;
}

void apply_session_grant(const ToolExecutionContext& context, const std::string& path,
                         FilesystemPathAccess access) {
  context.add_session_grant({path, access, GrantOrigin(grant_origin::Approval{"", now_ms()})});
}

boost::asio::awaitable<std::expected<Json, std::string>> execute_fs_request_grant(
    const AssistantDeps& deps, const ToolExecutionContext& context, FsRequestGrantParams params) {
  // The job copies the text and access, since params is needed again afterwards, but borrows the
  // context, which must outlive the wait.
  auto resolve = [&context, text = params.path,
                  access = params.access]() -> std::expected<Resolved, std::string> {
    VELK_TRY(auto canonical, canonicalize_requested_path(text));
    VELK_TRY(auto grants, filesystem_grants(context));
    return Resolved{agent_path_string(canonical), path_already_covered(grants, canonical, access)};
  };
  VELK_CO_TRY(auto resolved, co_await rt::blocking(std::move(resolve)));
  if (resolved.covered)
    co_return result(params.access, resolved.path_text, "already-granted", false);

  co_return co_await ask_path_grant(deps, context, resolved.path_text, params.access,
                                    std::move(params.reason));
}

boost::asio::awaitable<std::expected<Json, std::string>> ask_path_grant(
    const AssistantDeps& deps, const ToolExecutionContext& context, std::string path_text,
    FilesystemPathAccess access, std::string reason) {
  PathGrantRequest request;
  request.request_id = new_uuid();
  request.workspace_id = context.workspace_id;
  request.agent_id = context.automation_id;
  request.requested_path = path_text;
  request.requested_access = access;
  request.reason = std::move(reason);
  auto services = deps.app.services();
  if (!services) co_return std::unexpected(std::string(kRequestsNeedState));
  VELK_CO_TRY(auto answer, co_await services->ask_path_grant(
                               deps.app, context.run_id, context.cancel_token, std::move(request)));
  if (!answer)
    co_return std::unexpected(
        std::string("Path-grant request was superseded by a newer request for the same path before "
                    "a decision was made"));
  const auto& given = *answer;
  if (std::holds_alternative<decision::Deny>(given)) {
    std::string denied = fmt::format("User denied path grant for `{}`", path_text);
    context.add_notice(RunNoticeKind::PathGrantDenied, denied);
    co_return std::unexpected(std::move(denied));
  }
  if (const auto* once = std::get_if<decision::AllowOnce>(&given)) {
    // The decision's path and access are used, not those asked for: a read-write request answered
    // with read-only yields a read-only grant, and the answer says so.
    apply_session_grant(context, once->path, once->access);
    context.add_notice(
        RunNoticeKind::PathGranted,
        fmt::format("User granted `{}` ({}) for this run", once->path, access_word(once->access)));
    co_return result(once->access, once->path, "once", true);
  }
  // Deny and AllowOnce have returned by now; a further decision type would make this get throw
  // until it has a branch of its own.
  const auto& always = std::get<decision::AllowAlways>(given);
  apply_session_grant(context, always.path, always.access);
  context.add_notice(RunNoticeKind::PathGranted,
                     fmt::format("User granted `{}` ({}) and persisted to agent settings",
                                 always.path, access_word(always.access)));
  co_return result(always.access, always.path, "always", false);
}

}  // namespace velk::assistant::tools::local
