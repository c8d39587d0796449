#include "commands/app_updates.h"

#include <utility>

#include "app/app_state.h"
// The update module beside this folder, not this folder's header.
#include "core/try.h"
#include "updates/updates.h"

namespace velk::commands {

boost::asio::awaitable<CallResult> install_app_update(AppHandle app, Args args) {
  VELK_CO_TRY(auto channel, args.channel("onEvent"));
  VELK_CO_TRY_VOID(co_await app_updates::install_app_update(std::move(app), std::move(channel)));
  co_return Json(nullptr);
}

// A failed check is the result's `error`, never the command's.
boost::asio::awaitable<CallResult> check_for_app_update(AppHandle app, Args) {
  auto result = co_await app_updates::check_for_update(app);
  co_await app_updates::announce_check(std::move(app), result, false);
  co_return json::to_value(result);
}

CallResult get_app_update_status(const AppHandle& app, const Args&) {
  app_updates::AppUpdateStatus status{
      .support = app_updates::detect_support_status(),
      .last_check = app.state->app_updates.last_check(),
  };
  return json::to_value(status);
}

}  // namespace velk::commands
