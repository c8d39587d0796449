/*
 * Turns interval and cron schedules into the epoch milliseconds of their next runs. Cron text is
 * split into fields, each parsed into a bit set and packed into a CronSchedule; the search then
 * walks the calendar in local civil time and converts a match to an instant through the zone. Both
 * public computations put a cron schedule through the same checks before searching. The search
 * treats its starting time as an exclusive bound, so one run's time can be fed back in to get the
 * next. Zone names are checked against a list read once per process, and a separate part works out
 * the host's own zone name.
 */
#include "agents/schedule.h"

#include <cctz/civil_time.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <span>
#include <system_error>
#include <utility>

#include "core/try.h"

namespace velk::agents::schedule {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWhitespace = " \t\n\r\v\f";
// Stands in for an interval run whose time would overflow 64 bits.
constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(kWhitespace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kWhitespace) - first + 1);
}

// ---------------------------------------------------------------------------
// Parsing. Every fault is described the same way, so the parser only says
// whether it accepted the text.

struct Name {
  std::string_view text;
  int value;
};

// Table entries must be upper case, since same_letters raises only the user's text before
// comparing.
constexpr Name kMonthNames[] = {
    {"JAN", 1},      {"FEB", 2},       {"MAR", 3},       {"APR", 4},      {"MAY", 5},
    {"JUN", 6},      {"JUL", 7},       {"AUG", 8},       {"SEP", 9},      {"OCT", 10},
    {"NOV", 11},     {"DEC", 12},      {"JANUARY", 1},   {"FEBRUARY", 2}, {"MARCH", 3},
    {"APRIL", 4},    {"JUNE", 6},      {"JULY", 7},      {"AUGUST", 8},   {"SEPTEMBER", 9},
    {"OCTOBER", 10}, {"NOVEMBER", 11}, {"DECEMBER", 12},
};

// Days count from Sunday as 1, so a plain 2 in the field means Monday, and 0 is out of range.
constexpr Name kDayNames[] = {
    {"SUN", 1},    {"MON", 2},      {"TUE", 3},       {"WED", 4},
    {"THU", 5},    {"FRI", 6},      {"SAT", 7},       {"SUNDAY", 1},
    {"MONDAY", 2}, {"TUESDAY", 3},  {"WEDNESDAY", 4}, {"THURSDAY", 5},
    {"FRIDAY", 6}, {"SATURDAY", 7}, {"TUES", 3},      {"THURS", 5},
};

struct FieldSpec {
  int min;
  int max;
  bool question;  // `?` stands for every value
  std::span<const Name> names;
};

constexpr FieldSpec kMinute{0, 59, false, {}};
constexpr FieldSpec kHour{0, 23, false, {}};
constexpr FieldSpec kDayOfMonth{1, 31, true, {}};
constexpr FieldSpec kMonth{1, 12, false, kMonthNames};
constexpr FieldSpec kDayOfWeek{1, 7, true, kDayNames};
constexpr FieldSpec kYear{kFirstYear, kLastYear, false, {}};

// Bit v - min of word (v - min) / 64; wide enough for the year field.
struct Values {
  // Indices are offsets from the field's min, not the values themselves: day 1 is index 0. No
  // bounds are checked here, so callers must stay below 192.
  std::array<std::uint64_t, 3> words{};

  bool test(int i) const { return words[i / 64] >> (i % 64) & 1; }
  void set(int i) { words[i / 64] |= std::uint64_t{1} << (i % 64); }
  // Fills both ends inclusively, one word at a time. For lo 60 and hi 70, word 0 gets bits 60 to
  // 63 and word 1 gets bits 0 to 6.
  void set_range(int lo, int hi) {
    for (int w = lo / 64; w <= hi / 64; ++w) {
      const int from = std::max(lo, w * 64) - w * 64;
      const int to = std::min(hi, w * 64 + 63) - w * 64;
      // A shift by 64 is undefined, so a range reaching bit 63 takes the full mask directly.
      const std::uint64_t upto = to == 63 ? ~std::uint64_t{0} : (std::uint64_t{1} << (to + 1)) - 1;
      words[w] |= upto & ~((std::uint64_t{1} << from) - 1);
    }
  }
};

// Digits only; values past any field's range saturate instead of wrapping.
std::optional<int> digits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // With v held to 1,000,000, the next v * 10 + 9 still fits an int however long the text is.
    v = std::min(v * 10 + (c - '0'), 1'000'000);
  }
  return v;
}

bool same_letters(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) == y;
         });
}

// Remembers whether the text was a name, because add_item does not let names and numbers mix in a
// range or a name start a stepped run.
struct Value {
  int v;
  bool named;
};

// Text made of digits is judged by range alone; anything else must match one of the field's names.
// Empty text is neither and is refused.
std::optional<Value> value(std::string_view s, const FieldSpec& field) {
  if (auto n = digits(s)) {
    if (*n < field.min || *n > field.max) return std::nullopt;
    return Value{*n, false};
  }
  for (const auto& name : field.names)
    if (same_letters(s, name.text)) return Value{name.value, true};
  return std::nullopt;
}

// Adds one comma-free item to the set. In the minute field `5` sets 5 alone, `5/15` runs on to the
// field's end and sets 5, 20, 35 and 50, and `10-30/10` sets 10, 20 and 30.
bool add_item(std::string_view item, const FieldSpec& field, Values& values) {
  std::string_view base = item;
  int step = 1;
  bool stepped = false;
  // The split is at the first slash, so a second one ends up in the step text, where digits
  // refuses it.
  if (auto slash = item.find('/'); slash != std::string_view::npos) {
    auto s = digits(item.substr(slash + 1));
    if (!s || *s < 1) return false;
    base = item.substr(0, slash);
    step = *s;
    stepped = true;
  }
  int lo = 0;
  int hi = 0;
  if (base == "*" || (field.question && base == "?")) {
    lo = field.min;
    hi = field.max;
  } else if (auto dash = base.find('-'); dash != std::string_view::npos) {
    auto a = value(base.substr(0, dash), field);
    auto b = value(base.substr(dash + 1), field);
    // A range may not wrap: `FRI-MON` is 6 to 2 and is refused, as is the mixed `MON-6`.
    // `MON-FRI/2` is accepted and gives 2, 4 and 6.
    if (!a || !b || a->named != b->named || a->v > b->v) return false;
    lo = a->v;
    hi = b->v;
  } else {
    auto a = value(base, field);
    if (!a || (stepped && a->named)) return false;
    lo = a->v;
    hi = stepped ? field.max : a->v;
  }
  if (step == 1) {
    values.set_range(lo - field.min, hi - field.min);
  } else {
    for (int v = lo; v <= hi; v += step) values.set(v - field.min);
  }
  return true;
}

// The result is the union of the items, so duplicates and overlaps do no harm. An empty item fails
// in add_item, which rules out `1,,2` and a trailing comma.
std::optional<Values> parse_field(std::string_view text, const FieldSpec& field) {
  Values values;
  while (true) {
    const auto comma = text.find(',');
    if (!add_item(text.substr(0, comma), field, values)) return std::nullopt;
    if (comma == std::string_view::npos) return values;
    text.remove_prefix(comma + 1);
  }
}

// Bit v for value v; the fields but the year's have at most 60 values, from
// 0 or 1.
template <class Bits>
Bits to_bits(const Values& values, const FieldSpec& field) {
  // Shifting by min turns offsets back into values: day 1 sits at offset 0 and lands on bit 1. The
  // highest results, bit 31 for days of the month and bit 7 for weekdays, just fit their types.
  return static_cast<Bits>(values.words[0] << field.min);
}

// The user's five or six fields, whitespace-separated; nothing may follow.
std::optional<CronSchedule> parse_dialect(std::string_view text) {
  // One slot more than the dialect allows: a seventh field is stored and refused by the count
  // check, an eighth is refused at once.
  std::array<std::string_view, 7> fields;
  std::size_t count = 0;
  while (true) {
    const auto start = text.find_first_not_of(kWhitespace);
    if (start == std::string_view::npos) break;
    text.remove_prefix(start);
    if (count == fields.size()) return std::nullopt;
    const auto end = text.find_first_of(kWhitespace);
    fields[count++] = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end);
  }
  if (count != 5 && count != 6) return std::nullopt;

  // Same order as the user's fields; the indices into parsed below depend on it.
  static constexpr const FieldSpec* kSpecs[] = {&kMinute, &kHour,      &kDayOfMonth,
                                                &kMonth,  &kDayOfWeek, &kYear};
  std::array<Values, 6> parsed;
  for (std::size_t i = 0; i < count; ++i) {
    auto values = parse_field(fields[i], *kSpecs[i]);
    if (!values) return std::nullopt;
    parsed[i] = *values;
  }

  CronSchedule s;
  s.minutes = to_bits<std::uint64_t>(parsed[0], kMinute);
  s.hours = to_bits<std::uint32_t>(parsed[1], kHour);
  s.days_of_month = to_bits<std::uint32_t>(parsed[2], kDayOfMonth);
  s.months = to_bits<std::uint16_t>(parsed[3], kMonth);
  s.days_of_week = to_bits<std::uint8_t>(parsed[4], kDayOfWeek);
  // Years keep their offset from kFirstYear instead of becoming bit v. When the sixth field is
  // left out, every year is allowed.
  if (count == 6) {
    for (int i = 0; i <= kLastYear - kFirstYear; ++i)
      if (parsed[5].test(i)) s.years.set(i);
  } else {
    s.years.set();
  }
  return s;
}

// ---------------------------------------------------------------------------
// Zone names: tzdata's own list, read once.

fs::path zoneinfo_dir() {
  // cctz honours TZDIR too, so the names listed and the zones loaded come from the same tree. An
  // empty variable counts as unset.
  const char* dir = std::getenv("TZDIR");
  return dir && *dir ? fs::path(dir) : fs::path("/usr/share/zoneinfo");
}

// The Zone and Link names of tzdata.zi; when that file is missing, the TZif
// files of the tree (outside its posix/ and right/ variants).
std::vector<std::string> read_zone_names() {
  const fs::path dir = zoneinfo_dir();
  std::vector<std::string> names;
  std::ifstream zi(dir / "tzdata.zi");
  for (std::string line; std::getline(zi, line);) {
    std::string_view l = line;
    std::string_view name;
    if (l.starts_with("Z ")) {
      // If no second space follows, find gives npos and the count still reaches past the end, so
      // substr takes the rest of the line.
      name = l.substr(2, l.find(' ', 2) - 2);
    } else if (l.starts_with("L ")) {
      // A link line gives the target first and the link's own name after it: `L A B` adds B. The
      // target is not added here.
      const auto target_end = l.find(' ', 2);
      if (target_end == std::string_view::npos) continue;
      name = trim(l.substr(target_end + 1));
    }
    if (!name.empty()) names.emplace_back(name);
  }
  if (names.empty()) {
    std::error_code ec;
    // An error ends the walk, and the names gathered up to then stand.
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const auto rel = it->path().lexically_relative(dir).string();
      if (it->is_directory(ec)) {
        if (rel == "posix" || rel == "right") it.disable_recursion_pending();
        continue;
      }
      // The tree also holds files that are not zones, so a file counts only if it starts with the
      // TZif magic.
      std::ifstream file(it->path(), std::ios::binary);
      char magic[4] = {};
      if (file.read(magic, 4) && std::string_view(magic, 4) == "TZif") names.push_back(rel);
    }
  }
  // known_zone_name searches by bisection and relies on this order.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// The first call reads the list, and later changes to the tree or to TZDIR go unnoticed until the
// process restarts. The match is exact, case included.
bool known_zone_name(std::string_view name) {
  static const std::vector<std::string> names = read_zone_names();
  return std::binary_search(names.begin(), names.end(), name,
                            [](std::string_view a, std::string_view b) { return a < b; });
}

// ---------------------------------------------------------------------------
// Fire times.

// The first set bit at or after `from`, or `limit` when there is none.
template <class Bits>
int next_bit(Bits bits, int from, int limit) {
  // Widened to 64 bits before the shift, so asking from hour 24 is still defined and gives the
  // limit. With hours 9 and 17 set and from 10, the shift leaves bit 7 lowest, and 10 + 7 is 17.
  const auto rest = static_cast<std::uint64_t>(bits) >> from;
  if (rest == 0) return limit;
  return std::min(from + std::countr_zero(rest), limit);
}

bool leap(cctz::year_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(cctz::year_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// 1 = Sunday ... 7 = Saturday.
int day_of_week(const cctz::civil_day& day) {
  switch (cctz::get_weekday(day)) {
    case cctz::weekday::sunday:
      return 1;
    case cctz::weekday::monday:
      return 2;
    case cctz::weekday::tuesday:
      return 3;
    case cctz::weekday::wednesday:
      return 4;
    case cctz::weekday::thursday:
      return 5;
    case cctz::weekday::friday:
      return 6;
    case cctz::weekday::saturday:
      return 7;
  }
  // Bit 0 is not used in days_of_week, so this value would match no schedule.
  return 0;
}

// The first local minute at or after `from` that every field allows,
// whether or not the zone has it.
std::optional<cctz::civil_minute> next_match(const CronSchedule& s,
                                             const cctz::civil_minute& from) {
  // A part of `from` bounds the search only while all larger parts still equal its own; once a
  // larger one moves on, the smaller ones start over from their lowest value.
  for (auto y = std::max<cctz::year_t>(from.year(), kFirstYear); y <= kLastYear; ++y) {
    if (!s.years[y - kFirstYear]) continue;
    const bool same_year = y == from.year();
    for (int m = same_year ? from.month() : 1; m <= 12; ++m) {
      if (!(s.months >> m & 1)) continue;
      const bool same_month = same_year && m == from.month();
      const int last = days_in_month(y, m);
      // Stopping at the month's real length means a pattern for 30 February finds no day in any
      // year and ends in nullopt.
      for (int d = same_month ? from.day() : 1; d <= last; ++d) {
        if (!(s.days_of_month >> d & 1)) continue;
        // Day of month and day of week must both allow the day: `13` with `FRI` means Friday the
        // 13th, not every 13th and every Friday.
        if (!(s.days_of_week >> day_of_week(cctz::civil_day(y, m, d)) & 1)) continue;
        const bool same_day = same_month && d == from.day();
        for (int h = next_bit(s.hours, same_day ? from.hour() : 0, 24); h < 24;
             h = next_bit(s.hours, h + 1, 24)) {
          const bool same_hour = same_day && h == from.hour();
          // With minute 0 alone set and from at 9:30, hour 9 gives 60, no match, and the loop goes
          // on to 0 minutes past the next allowed hour.
          const int minute = next_bit(s.minutes, same_hour ? from.minute() : 0, 60);
          if (minute < 60) return cctz::civil_minute(y, m, d, h, minute);
        }
      }
    }
  }
  return std::nullopt;
}

// Rounds down where plain division rounds towards zero, which matters for times before 1970: -1500
// over 1000 gives -2, not -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Epoch milliseconds of the first and last instants of the years -262144
// to 262143, the range a now may take.
std::pair<std::int64_t, std::int64_t> representable_range() {
  static const auto range = [] {
    const cctz::civil_second epoch(1970, 1, 1, 0, 0, 0);
    return std::pair<std::int64_t, std::int64_t>(
        (cctz::civil_second(-262144, 1, 1, 0, 0, 0) - epoch) * 1000,
        (cctz::civil_second(262144, 1, 1, 0, 0, 0) - epoch) * 1000 - 1);
  }();
  return range;
}

struct CronRun {
  CronSchedule schedule;
  cctz::time_zone zone;
};

// The checks of both computations, in their order: expression, zone, now.
std::expected<CronRun, std::string> prepare(const schedule_kind::Cron& cron, std::int64_t now_ms) {
  VELK_TRY(auto schedule, parse_cron(cron.expression));
  VELK_TRY(auto zone, parse_timezone(cron.timezone));
  const auto [min, max] = representable_range();
  if (now_ms < min || now_ms > max)
    return std::unexpected(fmt::format("Invalid `now` timestamp: {}", now_ms));
  return CronRun{schedule, zone};
}

// The zone name from a link into a zoneinfo tree, following a chain of
// links (as under Flatpak, where /etc/localtime points at the host's).
std::optional<std::string> zone_from_link(fs::path link) {
  // The hop limit also ends a loop of links.
  for (int hop = 0; hop < 16; ++hop) {
    std::error_code ec;
    if (!fs::is_symlink(link, ec)) return std::nullopt;
    fs::path target = fs::read_symlink(link, ec);
    if (ec) return std::nullopt;
    // A relative target is relative to the directory that holds the link, not to the working
    // directory.
    if (target.is_relative()) target = link.parent_path() / target;
    target = target.lexically_normal();
    const std::string text = target.string();
    constexpr std::string_view kTree = "/zoneinfo/";
    // The last `/zoneinfo/` in the path counts, and a variant prefix is dropped:
    // `/usr/share/zoneinfo/posix/Europe/Paris` gives `Europe/Paris`. The name is not checked
    // against the zone list here.
    if (auto at = text.rfind(kTree); at != std::string::npos) {
      std::string_view name = std::string_view(text).substr(at + kTree.size());
      for (std::string_view variant : {"posix/", "right/"})
        if (name.starts_with(variant)) name.remove_prefix(variant.size());
      if (!name.empty()) return std::string(name);
    }
    link = std::move(target);
  }
  return std::nullopt;
}

}  // namespace

std::expected<CronSchedule, std::string> parse_cron(std::string_view expression) {
  const auto trimmed = trim(expression);
  if (trimmed.empty()) return std::unexpected("Cron expression is empty.");
  // The dialect reads a seconds field fixed at 0 before the user's fields;
  // it is implied here rather than written in front.
  auto parsed = parse_dialect(trimmed);
  if (!parsed) return std::unexpected("Invalid cron expression: Invalid cron expression.");
  return *parsed;
}

std::expected<cctz::time_zone, std::string> parse_timezone(std::string_view name) {
  const auto trimmed = trim(name);
  if (trimmed.empty()) return std::unexpected("Cron schedule requires a timezone.");
  cctz::time_zone zone;
  // The list is asked first because cctz also takes names that are not in it, such as an absolute
  // path to a zone file.
  if (!known_zone_name(trimmed) || !cctz::load_time_zone(std::string(trimmed), &zone))
    return std::unexpected(fmt::format("Unknown IANA timezone: `{}`", trimmed));
  return zone;
}

std::optional<std::int64_t> next_fire_after(const CronSchedule& schedule,
                                            const cctz::time_zone& zone, std::int64_t after_ms) {
  // Fire times are whole seconds, so "after" means from the next second on.
  const cctz::time_point<cctz::seconds> start(cctz::seconds(floor_div(after_ms, 1000) + 1));
  const cctz::civil_second local = cctz::convert(start, zone);
  // The conversion cuts off the seconds, so any second but 0 must move on to the next minute.
  // After exactly 10:00:00 the start is 10:00:01 and the search begins at 10:01; after
  // 09:59:59.999 it begins at 10:00.
  cctz::civil_minute from(local);
  if (local.second() != 0) from += 1;
  while (auto candidate = next_match(schedule, from)) {
    const auto found = zone.lookup(cctz::civil_second(*candidate));
    // Skipped and repeated local times are passed over, both occurrences.
    if (found.kind == cctz::time_zone::civil_lookup::UNIQUE)
      return static_cast<std::int64_t>(found.pre.time_since_epoch().count()) * 1000;
    // Moves past the rejected minute, so the loop advances each time and ends once next_match runs
    // out of years. A daily 02:30 that the clocks skip one night therefore fires the day after.
    from = *candidate + 1;
  }
  return std::nullopt;
}

std::expected<std::int64_t, std::string> compute_next_run_at(const ScheduleKind& kind,
                                                             std::int64_t now_ms) {
  if (const auto* interval = std::get_if<schedule_kind::Interval>(&kind)) {
    // An interval of 0 has no next run and is reported as an error.
    if (interval->interval_minutes == 0)
      return std::unexpected("Interval schedule requires at least 1 minute.");
    const std::int64_t step = std::int64_t{interval->interval_minutes} * 60'000;
    // The comparison is arranged so that it cannot overflow itself; a sum past the 64-bit range
    // becomes kNever. The interval counts from now_ms, not from an earlier run.
    return now_ms > kNever - step ? kNever : now_ms + step;
  }
  // Relies on every kind other than Interval being Cron; std::get throws for anything else.
  VELK_TRY(auto run, prepare(std::get<schedule_kind::Cron>(kind), now_ms));
  auto next = next_fire_after(run.schedule, run.zone, now_ms);
  if (!next)
    return std::unexpected(
        "Cron expression has no upcoming fire times \u2014 check that the pattern is valid.");
  return *next;
}

std::expected<std::vector<std::int64_t>, std::string> upcoming_cron_runs(const ScheduleKind& kind,
                                                                         std::int64_t now_ms,
                                                                         std::uint64_t count) {
  std::vector<std::int64_t> runs;
  const auto* cron = std::get_if<schedule_kind::Cron>(&kind);
  // An interval schedule gives an empty list, not an error.
  if (!cron) return runs;
  VELK_TRY(auto run, prepare(*cron, now_ms));
  // Capped so that a huge count does not reserve memory for runs that may not exist.
  runs.reserve(std::min<std::uint64_t>(count, 16));
  std::int64_t after = now_ms;
  while (runs.size() < count) {
    auto next = next_fire_after(run.schedule, run.zone, after);
    // A pattern that runs out gives a shorter, possibly empty list, where compute_next_run_at
    // reports an error.
    if (!next) break;
    runs.push_back(*next);
    after = *next;
  }
  return runs;
}

// Tries the localtime link first, then the first line of the timezone file, and settles on UTC
// when the link yields no name and that line is missing or blank.
std::string host_timezone_from(const fs::path& localtime, const fs::path& timezone_file) {
  if (auto name = zone_from_link(localtime)) return *name;
  std::ifstream file(timezone_file);
  std::string line;
  if (std::getline(file, line)) {
    if (auto name = trim(line); !name.empty()) return std::string(name);
  }
  return "UTC";
}

std::string host_timezone() { return host_timezone_from("/etc/localtime", "/etc/timezone"); }

}  // namespace velk::agents::schedule
