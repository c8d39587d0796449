/*
 * Makes and normalises UUID text, reads the wall clock, and converts between Unix nanoseconds and
 * RFC 3339 text. Both directions of the time conversion split a time into whole days and a rest,
 * and rely on a pair of inverse calendar functions that count years from March. Formatting always
 * writes UTC, while parsing accepts an offset and subtracts it. All functions work on their
 * arguments or the clock alone and share no state.
 */
#include "core/ids.h"

#include <fmt/format.h>
#include <uuid/uuid.h>

#include <chrono>
#include <cstdio>

namespace velk {

std::string new_uuid() {
  uuid_t u;
  uuid_generate_random(u);
  // 36 characters of text and the terminating null.
  char out[37];
  uuid_unparse_lower(u, out);
  return out;
}

std::optional<std::string> parse_uuid(std::string_view text) {
  // Only the wrapper is removed here; what remains still goes through the length checks. So
  // "urn:uuid:" may be followed by either the hyphenated or the bare form, while braces must
  // enclose exactly 36 characters.
  if (text.starts_with("urn:uuid:"))
    text.remove_prefix(9);
  else if (text.size() == 38 && text.front() == '{' && text.back() == '}')
    text = text.substr(1, 36);
  std::string hex;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < 36; ++i) {
      bool dash_pos = i == 8 || i == 13 || i == 18 || i == 23;
      // Fails both for a missing hyphen and for one in the wrong place. With the four hyphens left
      // out, hex holds exactly 32 characters, which the loop below relies on.
      if (dash_pos != (text[i] == '-')) return std::nullopt;
      if (!dash_pos) hex += text[i];
    }
  } else if (text.size() == 32) {
    hex = text;
  } else {
    return std::nullopt;
  }
  std::string out;
  for (std::size_t i = 0; i < 32; ++i) {
    char c = hex[i];
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
    out += c;
  }
  return out;
}

std::int64_t now_ns() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t now_ms() { return now_ns() / 1'000'000; }

namespace {

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(std::int64_t z, int& y, unsigned& m, unsigned& d) {
  // Shifts day 0 to 0000-03-01. With years starting in March the leap day comes last, so month
  // lengths follow one formula. For z = 0: era 4, doe 135080, yoe 369, doy 306, mp 10, which gives
  // 1970-01-01.
  z += 719468;
  // Division truncates toward zero, so negative values are shifted first to round down; doe then
  // stays within 0 to 146096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t yy = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int>(yy + (m <= 2));
}

// The inverse of civil_from_days: January and February count as months 10 and 11 of the year
// before. 1970-01-01 gives year 1969, doy 306, doe 135080 and finally 0.
std::int64_t days_from_civil(int y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

std::string rfc3339_from_ns(std::int64_t unix_ns) {
  std::int64_t secs = unix_ns / 1'000'000'000;
  std::int64_t frac = unix_ns % 1'000'000'000;
  // Times before 1970 leave negative remainders, which are borrowed from the next larger unit here
  // and again for the days. -1 ns becomes second -1 with fraction 999999999, then day -1 with
  // 86399 seconds: 1969-12-31T23:59:59.999999999+00:00.
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  int y;
  unsigned mo, d;
  civil_from_days(days, y, mo, d);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, mo, d, rem / 3600,
                                (rem / 60) % 60, rem % 60);
  if (frac != 0) {
    if (frac % 1'000'000 == 0)
      out += fmt::format(".{:03}", frac / 1'000'000);
    else if (frac % 1'000 == 0)
      out += fmt::format(".{:06}", frac / 1'000);
    else
      out += fmt::format(".{:09}", frac);
  }
  out += "+00:00";
  return out;
}

std::string rfc3339_from_ms(std::int64_t unix_ms) { return rfc3339_from_ns(unix_ms * 1'000'000); }

std::string rfc3339_now() { return rfc3339_from_ns(now_ns()); }

std::expected<std::int64_t, std::string> parse_rfc3339(std::string_view t) {
  auto bad = [&] { return std::unexpected(fmt::format("invalid RFC 3339 time: {}", t)); };
  auto num = [&](std::size_t pos, std::size_t len, int& out) {
    if (pos + len > t.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + len; ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
      out = out * 10 + (t[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, s;
  // The order matters: the size test comes before the first direct index into t, and num checks
  // its own bounds.
  if (!num(0, 4, y) || t.size() < 19 || t[4] != '-' || !num(5, 2, mo) || t[7] != '-' ||
      !num(8, 2, d) || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || !num(11, 2, h) ||
      t[13] != ':' || !num(14, 2, mi) || t[16] != ':' || !num(17, 2, s))
    return bad();
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return bad();
  std::size_t pos = 19;
  std::int64_t frac_ns = 0;
  if (pos < t.size() && t[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
      // Digits past the ninth are checked but dropped, so the value is truncated. Shorter
      // fractions are scaled up below: ".5" reads as 5 and becomes 500000000.
      if (digits < 9) frac_ns = frac_ns * 10 + (t[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return bad();
    for (std::size_t i = digits; i < 9; ++i) frac_ns *= 10;
  }
  std::int64_t offset = 0;
  if (pos < t.size() && (t[pos] == 'Z' || t[pos] == 'z')) {
    ++pos;
  } else if (pos < t.size() && (t[pos] == '+' || t[pos] == '-')) {
    int oh, om;
    if (!num(pos + 1, 2, oh) || pos + 3 >= t.size() || t[pos + 3] != ':' || !num(pos + 4, 2, om))
      return bad();
    // The offset is how far local time runs ahead of UTC, so it is subtracted below: 12:00+02:00
    // has offset 7200 and yields 10:00 UTC.
    offset = (oh * 3600 + om * 60) * (t[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != t.size()) return bad();
  std::int64_t secs =
      days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
      mi * 60 + s - offset;
  return secs * 1'000'000'000 + frac_ns;
}

}  // namespace velk
