#include "commands/schedules.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agents/schedule.h"
#include "agents/scheduler.h"
#include "app_state.h"
#include "config/config_manager.h"
#include "core/codec.h"
#include "core/ids.h"
#include "core/runtime.h"
#include "core/try.h"

namespace velk::commands {

namespace {

constexpr std::uint64_t kDefaultPreviewCount = 3;
constexpr std::uint64_t kMaxPreviewCount = 10;

}  // namespace

CallResult workspace_host_timezone(const AppHandle&, const Args&) {
  return Json(agents::schedule::host_timezone());
}

boost::asio::awaitable<CallResult> workspace_preview_schedule(AppHandle, Args args) {
  VELK_CO_TRY(auto kind, args.req<ScheduleKind>("kind"));
  VELK_CO_TRY(auto count, args.opt<std::uint64_t>("count"));
  const std::int64_t now = now_ms();
  if (std::holds_alternative<schedule_kind::Interval>(kind)) {
    VELK_CO_TRY(auto next, agents::schedule::compute_next_run_at(kind, now));
    co_return Json::array({next});
  }
  const auto asked = std::clamp<std::uint64_t>(count.value_or(kDefaultPreviewCount), 1,
                                               kMaxPreviewCount);
  VELK_CO_TRY(auto runs, agents::schedule::upcoming_cron_runs(kind, now, asked));
  co_return json::to_value(runs);
}

CallResult get_scheduler_paused(const AppHandle& app, const Args&) {
  VELK_TRY(bool paused, app.state->config_manager.with(
                            [](ConfigManager& m) { return m.get().scheduler_paused; }));
  return Json(paused);
}

boost::asio::awaitable<CallResult> set_scheduler_paused(AppHandle app, Args args) {
  VELK_CO_TRY(bool paused, args.req<bool>("paused"));
  auto state = app.state;
  // Written and saved whether or not the flag changes.
  auto save = [state, paused]() -> std::expected<void, std::string> {
    VELK_TRY(auto saved, state->config_manager.with([&](ConfigManager& m) {
      return m.update([&](AppConfig& config) { config.scheduler_paused = paused; });
    }));
    VELK_TRY_VOID_FMT(saved, "Failed to persist scheduler pause state");
    return {};
  };
  VELK_CO_TRY_VOID(co_await rt::blocking(std::move(save)));

  auto scheduler = co_await state->scheduler->lock();
  // Instances stay as they are: on resuming, those that fell due meanwhile
  // run one after another.
  if (paused) {
    scheduler->state = agents::scheduler_state::Paused{std::string(agents::kPausedByUser)};
  } else {
    scheduler->state = agents::scheduler_state::Running{};
  }
  co_return Json(nullptr);
}

}  // namespace velk::commands
