/*
 * Routes one tool call by its name: the matching branch turns the JSON arguments into that tool's
 * parameter record and moves the record into the executor, whose result is handed back unchanged.
 * Arguments that do not fit the record end the call before the executor runs. The file, shell and
 * grant tools also receive the call's context; the two web tools get the record alone.
 */
#include "assistant/tools/local.h"

#include "assistant/tools/local_files.h"
#include "assistant/tools/local_grant.h"
#include "assistant/tools/local_shell.h"
#include "assistant/tools/web_fetch.h"
#include "assistant/tools/web_search.h"

#include <fmt/format.h>

namespace velk::assistant::tools::local {

namespace {

// Puts the tool's name in front of the codec's message, as in "Invalid fs_read params: ...", so
// the error tells which call was malformed.
template <class P>
std::expected<P, std::string> read(const std::string& tool, const Json& params) {
  auto r = json::from_value<P>(params);
  if (!r) return std::unexpected(fmt::format("Invalid {} params: {}", tool, r.error()));
  return r;
}

}  // namespace

// `canonical` and `params` are taken by value, so the coroutine frame owns them across each
// co_await; `deps` and `context` are references and must outlive the call.
boost::asio::awaitable<std::expected<Json, std::string>> execute_local_tool(
    const AssistantDeps& deps, const ToolExecutionContext& context, std::string canonical, Json params) {
  if (canonical == "fs_list") {
    VELK_CO_TRY(auto p, read<FsListParams>(canonical, params));
    auto r = co_await execute_fs_list(deps, context, std::move(p));
    co_return r;
  }
  if (canonical == "fs_glob") {
    VELK_CO_TRY(auto p, read<FsGlobParams>(canonical, params));
    auto r = co_await execute_fs_glob(context, std::move(p));
    co_return r;
  }
  if (canonical == "fs_read") {
    VELK_CO_TRY(auto p, read<FsReadParams>(canonical, params));
    auto r = co_await execute_fs_read(deps, context, std::move(p));
    co_return r;
  }
  if (canonical == "fs_write") {
    VELK_CO_TRY(auto p, read<FsWriteParams>(canonical, params));
    auto r = co_await execute_fs_write(deps, context, std::move(p));
    co_return r;
  }
  if (canonical == "bash_exec") {
    VELK_CO_TRY(auto p, read<BashExecParams>(canonical, params));
    auto r = co_await execute_bash_exec(deps, context, std::move(p));
    co_return r;
  }
  if (canonical == "fs_request_grant") {
    VELK_CO_TRY(auto p, read<FsRequestGrantParams>(canonical, params));
    auto r = co_await execute_fs_request_grant(deps, context, std::move(p));
    co_return r;
  }
  if (canonical == "web_fetch") {
    VELK_CO_TRY(auto p, read<WebFetchParams>(canonical, params));
    auto r = co_await execute_web_fetch(std::move(p));
    co_return r;
  }
  if (canonical == "web_search") {
    VELK_CO_TRY(auto p, read<WebSearchParams>(canonical, params));
    auto r = co_await execute_web_search(std::move(p));
    co_return r;
  }
  // Names are compared exactly, so a different letter case also ends here.
  co_return std::unexpected(fmt::format("Unknown local tool: {}", canonical));
}

}  // namespace velk::assistant::tools::local
