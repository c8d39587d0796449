// Schedules: the cron dialect, fire times in real tzdata zones (with their
// daylight-saving changes), interval arithmetic at the edges of the clock,
// and the host's zone name.
#include "agents/schedule.h"

#include <cctz/civil_time.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include "support/temp_home.h"

namespace velk::agents::schedule {
namespace {

namespace fs = std::filesystem;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Epoch milliseconds of a UTC date and time.
std::int64_t utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  return (cctz::civil_second(y, mo, d, h, mi, s) - cctz::civil_second(1970, 1, 1, 0, 0, 0)) * 1000 +
         ms;
}

ScheduleKind cron(std::string expression, std::string zone) {
  return schedule_kind::Cron{std::move(expression), std::move(zone)};
}

ScheduleKind every(std::uint32_t minutes) { return schedule_kind::Interval{minutes}; }

struct NextCase {
  const char* what;
  const char* expression;
  const char* zone;
  std::int64_t now;
  std::int64_t next;
};

TEST(Schedule, NextCronRun) {
  const NextCase cases[] = {
      // Day of week: 1 is Sunday, 7 Saturday (2025-06-07 is a Saturday).
      {"MON-FRI from a Saturday", "0 9 * * MON-FRI", "Europe/Berlin", utc(2025, 6, 7, 12),
       utc(2025, 6, 9, 7)},
      {"1-5 is Sunday to Thursday", "0 9 * * 1-5", "Europe/Berlin", utc(2025, 6, 7, 12),
       utc(2025, 6, 8, 7)},
      {"7 is Saturday", "0 9 * * 7", "Europe/Berlin", utc(2025, 6, 7, 12), utc(2025, 6, 14, 7)},
      {"names in any case", "0 9 * * mon-fri", "Europe/Berlin", utc(2025, 6, 7, 12),
       utc(2025, 6, 9, 7)},
      {"TUES and THURS", "0 9 * * TUES,THURS", "UTC", utc(2025, 6, 7, 12), utc(2025, 6, 10, 9)},
      {"full month names", "0 0 1 March *", "UTC", utc(2025, 6, 7), utc(2026, 3, 1)},
      {"a stepped name range", "0 0 * * MON-FRI/2", "UTC", utc(2025, 6, 10, 1), utc(2025, 6, 11)},
      // Both day fields must match: the 13th that is a Friday.
      {"Friday the 13th", "0 0 13 * 6", "UTC", utc(2025, 1, 1), utc(2025, 6, 13)},
      {"? for the day of month", "30 6 ? * SUN", "UTC", utc(2025, 6, 7), utc(2025, 6, 8, 6, 30)},
      // Steps and lists.
      {"every 15 minutes", "*/15 * * * *", "UTC", utc(2025, 6, 7, 10, 7, 30),
       utc(2025, 6, 7, 10, 15)},
      {"never now itself", "*/15 * * * *", "UTC", utc(2025, 6, 7, 10, 15), utc(2025, 6, 7, 10, 30)},
      {"a millisecond before", "*/15 * * * *", "UTC", utc(2025, 6, 7, 10, 14, 59, 999),
       utc(2025, 6, 7, 10, 15)},
      {"a value with a step counts to the end", "50/20 * * * *", "UTC", utc(2025, 6, 7, 10, 51),
       utc(2025, 6, 7, 11, 50)},
      {"a range with a step", "10-20/5 * * * *", "UTC", utc(2025, 6, 7, 10, 16),
       utc(2025, 6, 7, 10, 20)},
      {"a list", "0 1,15,23 * * *", "UTC", utc(2025, 6, 7, 15), utc(2025, 6, 7, 23)},
      {"whitespace of every kind", " \t0\n9 * *\t* *  ", "UTC", utc(2025, 6, 7, 12),
       utc(2025, 6, 8, 9)},
      // Calendar.
      {"29 February", "0 12 29 2 *", "UTC", utc(2025, 1, 1), utc(2028, 2, 29, 12)},
      {"the year field", "0 9 * * * 2030", "Europe/Berlin", utc(2025, 1, 1), utc(2030, 1, 1, 8)},
      {"summer time after 2037 (Berlin)", "0 12 1 7 * 2040", "Europe/Berlin", utc(2025, 1, 1),
       utc(2040, 7, 1, 10)},
      {"summer time after 2037 (New York)", "0 12 4 7 * 2050", "America/New_York", utc(2025, 1, 1),
       utc(2050, 7, 4, 16)},
      {"before 1970 the first run is in 1970", "0 0 1 1 *", "UTC", -1, 0},
      {"a link name", "0 0 * * *", "US/Eastern", utc(2025, 1, 1), utc(2025, 1, 1, 5)},
      // Berlin goes forward on 2025-03-30 (02:00 CET -> 03:00 CEST) and back
      // on 2025-10-26 (03:00 CEST -> 02:00 CET).
      {"Berlin: 02:30 skipped", "30 2 * * *", "Europe/Berlin", utc(2025, 3, 29, 12),
       utc(2025, 3, 31, 0, 30)},
      {"Berlin: 02:30 repeated", "30 2 * * *", "Europe/Berlin", utc(2025, 10, 25, 12),
       utc(2025, 10, 27, 1, 30)},
      {"Berlin: the minute after the gap", "* * * * *", "Europe/Berlin",
       utc(2025, 3, 30, 0, 59, 30), utc(2025, 3, 30, 1)},
      {"Berlin: 03:00 after going back", "0 3 * * *", "Europe/Berlin", utc(2025, 10, 25, 12),
       utc(2025, 10, 26, 2)},
      {"Berlin: inside the repeated hour", "* * * * *", "Europe/Berlin", utc(2025, 10, 26, 0, 10),
       utc(2025, 10, 26, 2)},
      // New York goes forward on 2025-03-09 (02:00 EST -> 03:00 EDT) and back
      // on 2025-11-02 (02:00 EDT -> 01:00 EST).
      {"New York: 02:30 skipped", "30 2 * * *", "America/New_York", utc(2025, 3, 8, 12),
       utc(2025, 3, 10, 6, 30)},
      {"New York: 03:00 on the day forward", "0 3 * * *", "America/New_York", utc(2025, 3, 8, 12),
       utc(2025, 3, 9, 7)},
      {"New York: 01:30 repeated", "30 1 * * *", "America/New_York", utc(2025, 11, 1, 12),
       utc(2025, 11, 3, 6, 30)},
      {"New York: 02:00 on the day back", "0 2 * * *", "America/New_York", utc(2025, 11, 1, 12),
       utc(2025, 11, 2, 7)},
  };
  for (const auto& c : cases) {
    auto next = compute_next_run_at(cron(c.expression, c.zone), c.now);
    ASSERT_TRUE(next) << c.what << ": " << next.error();
    EXPECT_EQ(*next, c.next) << c.what << ": off by " << (*next - c.next) / 60000 << " min";
  }
}

TEST(Schedule, RefusedExpressions) {
  const char* refused[] = {
      "@daily",        "0 30 9 * * MON",  // a leading seconds field reads as hour 30
      "0 9 * * 0",     "60 * * * *",     "* 24 * * *",      "* * 0 * *",           "* * 32 * *",
      "* * * 0 *",     "* * * 13 *",     "* * * * 8",       "* * * * * 1969",      "* * * * * 2101",
      "*/0 * * * *",   "5-1 * * * *",    "* * * * FRI-MON", "* * * * MON/2",       "* * * * * * *",
      "* * * *",       "1,,2 * * * *",   "1, * * * *",      "? * * * *",           "JAN * * * *",
      "* * * JAN-3 *", "L * * * *",      "* * * * 1#2",     "-5 * * * *",          "1-2-3 * * * *",
      "*/ * * * *",    "/5 * * * *",     "* * * * SUNDAYS", "99999999999 * * * *",
  };
  for (const char* e : refused) {
    auto parsed = parse_cron(e);
    ASSERT_FALSE(parsed) << e;
    EXPECT_EQ(parsed.error(), "Invalid cron expression: Invalid cron expression.") << e;
  }
  for (const char* blank : {"", "  ", "\t\n"})
    EXPECT_EQ(parse_cron(blank).error(), "Cron expression is empty.");
}

TEST(Schedule, ParsedFieldSets) {
  auto s = parse_cron("5/20 0-6/3 ? FEB,dec SAT 2030,2100");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->minutes, (1ull << 5) | (1ull << 25) | (1ull << 45));
  EXPECT_EQ(s->hours, (1u << 0) | (1u << 3) | (1u << 6));
  EXPECT_EQ(s->days_of_month, 0xFFFFFFFEu);
  EXPECT_EQ(s->months, (1u << 2) | (1u << 12));
  EXPECT_EQ(s->days_of_week, 1u << 7);
  EXPECT_EQ(s->years.count(), 2u);
  EXPECT_TRUE(s->years[2030 - kFirstYear] && s->years[2100 - kFirstYear]);
}

TEST(Schedule, ZoneNames) {
  EXPECT_TRUE(parse_timezone("  UTC \t"));
  EXPECT_TRUE(parse_timezone("Europe/Berlin"));
  EXPECT_EQ(parse_timezone(" ").error(), "Cron schedule requires a timezone.");
  // Only tzdata's exact names; none reaches the file system as a path.
  for (const char* name : {"europe/berlin", "Mars/Olympus", "/usr/share/zoneinfo/UTC",
                           "../zoneinfo/UTC", "posix/Europe/Berlin", "Europe", "zone.tab"}) {
    auto zone = parse_timezone(name);
    ASSERT_FALSE(zone) << name;
    EXPECT_EQ(zone.error(), fmt::format("Unknown IANA timezone: `{}`", name));
  }
}

TEST(Schedule, CronErrorsInTheirOrder) {
  const std::int64_t now = utc(2025, 1, 1);
  EXPECT_EQ(compute_next_run_at(cron("", ""), now).error(), "Cron expression is empty.");
  EXPECT_EQ(compute_next_run_at(cron("bad", "Nowhere"), now).error(),
            "Invalid cron expression: Invalid cron expression.");
  EXPECT_EQ(compute_next_run_at(cron("* * * * *", "Nowhere"), now).error(),
            "Unknown IANA timezone: `Nowhere`");
  // The "never" time and its opposite meet no clock arithmetic.
  for (std::int64_t bad : {kMax, kMin}) {
    EXPECT_EQ(compute_next_run_at(cron("* * * * *", "UTC"), bad).error(),
              fmt::format("Invalid `now` timestamp: {}", bad));
    EXPECT_EQ(upcoming_cron_runs(cron("* * * * *", "UTC"), bad, 3).error(),
              fmt::format("Invalid `now` timestamp: {}", bad));
  }
  // Patterns with nothing left before the end of 2100.
  const char* kNone =
      "Cron expression has no upcoming fire times \u2014 check that the pattern is valid.";
  EXPECT_EQ(compute_next_run_at(cron("0 0 31 2 *", "UTC"), now).error(), kNone);
  EXPECT_EQ(compute_next_run_at(cron("* * * * *", "UTC"), utc(3000, 1, 1)).error(), kNone);
  EXPECT_EQ(compute_next_run_at(cron("59 23 31 12 *", "UTC"), utc(2100, 12, 31, 23, 59)).error(),
            kNone);
  EXPECT_EQ(*compute_next_run_at(cron("59 23 31 12 *", "UTC"), utc(2100, 12, 31, 23, 58)),
            utc(2100, 12, 31, 23, 59));
}

TEST(Schedule, Intervals) {
  EXPECT_EQ(*compute_next_run_at(every(1), 1000), 61000);
  EXPECT_EQ(*compute_next_run_at(every(90), -60000), 90 * 60000 - 60000);
  EXPECT_EQ(compute_next_run_at(every(0), 1000).error(),
            "Interval schedule requires at least 1 minute.");
  EXPECT_EQ(*compute_next_run_at(every(4294967295u), kMax - 1000), kMax);
  EXPECT_EQ(*compute_next_run_at(every(1), kMax), kMax);
  EXPECT_EQ(*compute_next_run_at(every(4294967295u), kMin), kMin + 4294967295ll * 60000);
}

TEST(Schedule, UpcomingRuns) {
  const std::int64_t now = utc(2025, 6, 7, 12);
  EXPECT_EQ(
      *upcoming_cron_runs(cron("0 9 * * *", "UTC"), now, 3),
      (std::vector<std::int64_t>{utc(2025, 6, 8, 9), utc(2025, 6, 9, 9), utc(2025, 6, 10, 9)}));
  // Skipped and repeated local times leave no gap in the count.
  EXPECT_EQ(*upcoming_cron_runs(cron("30 2 * * *", "Europe/Berlin"), utc(2025, 3, 29, 12), 2),
            (std::vector<std::int64_t>{utc(2025, 3, 31, 0, 30), utc(2025, 4, 1, 0, 30)}));
  // Running out is no error: fewer times, or none.
  EXPECT_EQ(*upcoming_cron_runs(cron("0 9 * * * 2030", "UTC"), utc(2030, 12, 30, 12), 5),
            (std::vector<std::int64_t>{utc(2030, 12, 31, 9)}));
  EXPECT_TRUE(upcoming_cron_runs(cron("0 0 31 2 *", "UTC"), now, 3)->empty());
  EXPECT_TRUE(upcoming_cron_runs(cron("0 9 * * *", "UTC"), now, 0)->empty());
  EXPECT_TRUE(upcoming_cron_runs(every(5), now, 3)->empty());
  EXPECT_TRUE(upcoming_cron_runs(every(0), now, 3)->empty());
  EXPECT_EQ(upcoming_cron_runs(cron(" ", "UTC"), now, 3).error(), "Cron expression is empty.");
}

TEST(Schedule, HostZone) {
  testing::TempDir dir;
  const fs::path nothing = dir.path() / "missing";
  EXPECT_EQ(host_timezone_from(nothing, nothing), "UTC");

  const fs::path direct = dir.path() / "direct";
  fs::create_symlink("/usr/share/zoneinfo/Europe/Berlin", direct);
  EXPECT_EQ(host_timezone_from(direct, nothing), "Europe/Berlin");

  // A chain of relative links ending in the right/ variant of the tree.
  fs::create_directories(dir.path() / "etc");
  const fs::path outer = dir.path() / "etc" / "localtime";
  fs::create_symlink("../host-localtime", outer);
  fs::create_symlink("share/zoneinfo/right/America/New_York", dir.path() / "host-localtime");
  EXPECT_EQ(host_timezone_from(outer, nothing), "America/New_York");

  // A copied file (no link) falls back to the name file, then to UTC.
  const fs::path copied = dir.path() / "copied";
  std::ofstream(copied) << "TZif";
  const fs::path name_file = dir.path() / "timezone";
  std::ofstream(name_file) << "Asia/Tokyo\n";
  EXPECT_EQ(host_timezone_from(copied, name_file), "Asia/Tokyo");
  std::ofstream(name_file) << "  \n";
  EXPECT_EQ(host_timezone_from(copied, name_file), "UTC");
  EXPECT_FALSE(host_timezone().empty());
}

}  // namespace
}  // namespace velk::agents::schedule
