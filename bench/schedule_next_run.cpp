// Next runs of 10,000 daily cron schedules ("M H * * *" in eight zones, from
// instants spread over a year that cross the daylight-saving changes), as
// compute_next_run_at answers them from the stored kind (parsing the
// expression, checking and loading the zone, searching), against computing
// the same instants with cctz alone in the same run: the zone loaded by
// name, today's or a later day's local H:M taken as the first unique local
// time after now. Rounds alternate the sides; each keeps its best round.
// The two sides must agree on every instant.
#include <cctz/civil_time.h>
#include <cctz/time_zone.h>

#include <cstdio>
#include <string>
#include <vector>

#include "agents/schedule.h"
#include "timing.h"

namespace {

constexpr int kSchedules = 10'000;
constexpr int kRounds = 7;

const char* const kZones[] = {
    "Europe/Berlin", "America/New_York",  "Asia/Tokyo",   "Australia/Sydney",
    "UTC",           "America/Sao_Paulo", "Asia/Kolkata", "Europe/London"};

struct Input {
  int hour;
  int minute;
  std::string zone;
  std::int64_t now_ms;
  velk::ScheduleKind kind;
};

std::vector<Input> make_inputs() {
  const cctz::civil_second epoch(1970, 1, 1, 0, 0, 0);
  const std::int64_t start = (cctz::civil_second(2025, 1, 1, 0, 0, 0) - epoch) * 1000;
  std::vector<Input> inputs;
  for (int i = 0; i < kSchedules; ++i) {
    Input in;
    in.minute = (i * 7) % 60;
    in.hour = (i / 3) % 24;
    in.zone = kZones[i % std::size(kZones)];
    // A different instant for each, every ~52 minutes through the year.
    in.now_ms = start + static_cast<std::int64_t>(i) * 3'153'600 + 12'345;
    in.kind = velk::schedule_kind::Cron{
        std::to_string(in.minute) + " " + std::to_string(in.hour) + " * * *", in.zone};
    inputs.push_back(std::move(in));
  }
  return inputs;
}

std::int64_t cctz_alone(const Input& in) {
  cctz::time_zone zone;
  cctz::load_time_zone(in.zone, &zone);
  const cctz::time_point<cctz::seconds> now(cctz::seconds(in.now_ms / 1000));
  for (cctz::civil_day day(cctz::convert(now, zone));; ++day) {
    const auto found =
        zone.lookup(cctz::civil_second(day.year(), day.month(), day.day(), in.hour, in.minute, 0));
    if (found.kind != cctz::time_zone::civil_lookup::UNIQUE) continue;
    const std::int64_t ms = static_cast<std::int64_t>(found.pre.time_since_epoch().count()) * 1000;
    if (ms > in.now_ms) return ms;
  }
}

}  // namespace

int main() {
  const auto inputs = make_inputs();
  std::vector<std::int64_t> ours(inputs.size()), theirs(inputs.size());
  int failures = 0;
  double velk_best = 1e300, cctz_best = 1e300;
  for (int round = 0; round < kRounds; ++round) {
    auto velk_side = [&] {
      for (std::size_t i = 0; i < inputs.size(); ++i) {
        auto next = velk::agents::schedule::compute_next_run_at(inputs[i].kind, inputs[i].now_ms);
        if (next) {
          ours[i] = *next;
        } else {
          ++failures;
        }
      }
    };
    auto cctz_side = [&] {
      for (std::size_t i = 0; i < inputs.size(); ++i) theirs[i] = cctz_alone(inputs[i]);
    };
    if (round % 2 == 0) {
      velk_best = std::min(velk_best, velk::bench::best_of(1, velk_side));
      cctz_best = std::min(cctz_best, velk::bench::best_of(1, cctz_side));
    } else {
      cctz_best = std::min(cctz_best, velk::bench::best_of(1, cctz_side));
      velk_best = std::min(velk_best, velk::bench::best_of(1, velk_side));
    }
  }
  int mismatches = 0;
  for (std::size_t i = 0; i < inputs.size(); ++i) mismatches += ours[i] != theirs[i];

  std::printf("%d cron schedules in %zu zones, best of %d\n", kSchedules, std::size(kZones),
              kRounds);
  std::printf("next run: velk %8.2f ms, cctz alone %8.2f ms, ratio %.2fx\n", velk_best, cctz_best,
              velk_best / cctz_best);
  if (failures || mismatches) {
    std::printf("%d failed, %d disagree with cctz alone\n", failures, mismatches);
    return 1;
  }
  return 0;
}
