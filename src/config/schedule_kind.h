// How a workspace's schedule computes its run times: every N minutes, or a
// cron expression read in a time zone. Its own header because both the
// workspace file (the schedule) and the agent record built for a run carry it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/codec.h"

namespace velk {

namespace schedule_kind {
struct Interval {
  std::uint32_t interval_minutes = 0;
  bool operator==(const Interval&) const = default;
  VELK_RECORD(Interval, required("intervalMinutes", &T::interval_minutes));
};
struct Cron {
  std::string expression;  // as the user gave it
  std::string timezone;    // the zone it is evaluated in
  bool operator==(const Cron&) const = default;
  VELK_RECORD(Cron, required("expression", &T::expression), required("timezone", &T::timezone));
};
}  // namespace schedule_kind

// How the scheduler computes run times. The default is an interval of 0.
using ScheduleKind = std::variant<schedule_kind::Interval, schedule_kind::Cron>;

}  // namespace velk

template <>
struct velk::json::Tagged<velk::ScheduleKind> {
  static constexpr std::string_view name = "ScheduleKind";
  static constexpr std::string_view tag = "type";
  static constexpr std::array<std::string_view, 2> tags = {"interval", "cron"};
  static constexpr std::array<std::string_view, 2> variants = {"Interval", "Cron"};
};
