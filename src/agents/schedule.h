// Schedules turned into concrete times: the next run of an interval or cron
// schedule, the next few fire times for the UI's preview, and the host's own
// time zone as the default of a new cron schedule.
//
// The cron dialect is our own: a seconds field fixed at 0 is put in front of
// the user's five fields (minute, hour, day of month, month, day of week with
// 1 = Sunday and 7 = Saturday) and an optional year (1970 to 2100). Day of
// month and day of week must both match. A local time that the zone skips or
// repeats at a daylight-saving change is never a fire time.
//
// Everything here depends only on its arguments (and, for the host zone, the
// host's settings); it holds no state of its own and may be called from any
// thread. Zones come from the system's tzdata through cctz, which keeps each
// loaded zone for the life of the process.
#pragma once

#include <cctz/time_zone.h>

#include <bitset>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/workspace_config.h"

namespace velk::agents::schedule {

inline constexpr int kFirstYear = 1970;
inline constexpr int kLastYear = 2100;  // the search ends with this year

// The allowed values of every field: bit v is set when value v is allowed
// (years: bit y - kFirstYear).
struct CronSchedule {
  std::uint64_t minutes = 0;        // 0..59
  std::uint32_t hours = 0;          // 0..23
  std::uint32_t days_of_month = 0;  // 1..31
  std::uint16_t months = 0;         // 1..12
  std::uint8_t days_of_week = 0;    // 1..7, 1 = Sunday
  std::bitset<kLastYear - kFirstYear + 1> years;

  bool operator==(const CronSchedule&) const = default;
};

// "Cron expression is empty." for a blank text; "Invalid cron expression:
// Invalid cron expression." for anything the dialect refuses.
std::expected<CronSchedule, std::string> parse_cron(std::string_view expression);

// The zone of the trimmed name, which must be one of tzdata's names exactly
// (letter case counts): "Cron schedule requires a timezone." for a blank
// name, "Unknown IANA timezone: `{}`" for any other. The name is checked
// against the list before it is loaded, so it never reaches the file system
// as a path.
std::expected<cctz::time_zone, std::string> parse_timezone(std::string_view name);

// The first fire time strictly after `after_ms`, in epoch milliseconds;
// nothing when the pattern matches nothing up to the end of kLastYear.
// `after_ms` must lie in the representable range (see compute_next_run_at).
std::optional<std::int64_t> next_fire_after(const CronSchedule& schedule,
                                            const cctz::time_zone& zone, std::int64_t after_ms);

// Interval: now plus the interval, saturated at the largest 64-bit value;
// 0 minutes is refused. Cron: the first fire time after now. A now outside
// the years -262144 to 262143 answers "Invalid `now` timestamp: {}", so the
// "never" value meets no clock arithmetic.
std::expected<std::int64_t, std::string> compute_next_run_at(const ScheduleKind& kind,
                                                             std::int64_t now_ms);

// Up to `count` successive fire times after now, ascending; fewer (even none)
// when the pattern runs out. An interval kind gives an empty list.
std::expected<std::vector<std::int64_t>, std::string> upcoming_cron_runs(const ScheduleKind& kind,
                                                                         std::int64_t now_ms,
                                                                         std::uint64_t count);

// The IANA name the host is configured with (from /etc/localtime's link, then
// /etc/timezone), not checked against tzdata; "UTC" when neither tells.
std::string host_timezone();
// The same from the given files.
std::string host_timezone_from(const std::filesystem::path& localtime,
                               const std::filesystem::path& timezone_file);

}  // namespace velk::agents::schedule
