// The page reads both waiting rooms (shell approvals, path grants) alike: a
// count per workspace, and one workspace's pending requests in their
// record form. `Room` names the registry inside the application state.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "app/app_state.h"
#include "commands/command.h"
#include "core/json.h"
#include "core/try.h"

namespace velk::commands {

template <auto Room>
boost::asio::awaitable<CallResult> list_pending_counts(AppHandle app, Args) {
  auto counts = co_await ((*app.state).*Room).counts_snapshot();
  Json out = Json::object();
  for (const auto& [workspace_id, n] : counts) out[workspace_id] = n;
  co_return out;
}

template <auto Room>
boost::asio::awaitable<CallResult> list_pending_requests(AppHandle app, Args args) {
  VELK_CO_TRY(auto workspace_id, args.req<std::string>("workspaceId"));
  auto requests = co_await ((*app.state).*Room).list_for_workspace(std::move(workspace_id));
  co_return json::to_value(requests);
}

}  // namespace velk::commands
