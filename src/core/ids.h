// Identifiers and clocks shared by every subsystem.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velk {

// A random UUID version 4 as lower-case hyphenated text.
std::string new_uuid();

// Reads a UUID in any of the accepted forms: hyphenated, 32 bare hex digits,
// braced "{...}" or "urn:uuid:..."; hex digits of either case. Returns the
// lower-case hyphenated form.
std::optional<std::string> parse_uuid(std::string_view text);

// Milliseconds since the Unix epoch, UTC.
std::int64_t now_ms();
// Nanoseconds since the Unix epoch, UTC.
std::int64_t now_ns();

// RFC 3339 text of a UTC time: "2024-01-02T03:04:05+00:00", with a fraction
// of 3, 6 or 9 digits (the fewest that show the time exactly) only when the
// sub-second part is not zero. Never "Z".
std::string rfc3339_from_ns(std::int64_t unix_ns);
std::string rfc3339_from_ms(std::int64_t unix_ms);
std::string rfc3339_now();

// Reads RFC 3339 text (any offset, "Z" included) as Unix nanoseconds.
std::expected<std::int64_t, std::string> parse_rfc3339(std::string_view text);

}  // namespace velk
