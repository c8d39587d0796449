// Structured logging: every record has a target (the module path, such as
// `velk_lib::db`) and named fields. The filter comes from VELK_LOG, e.g.
// "info", "debug", or "warn,velk_lib::db=debug" (the longest matching target
// prefix wins); unset or unparsable means "info".
#pragma once

#include <fmt/format.h>

#include <expected>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::log {

enum class Level { Debug, Info, Warn, Error };

struct Field {
  std::string key;
  std::string value;
};

// A named field from any value fmt can format.
template <class V>
Field kv(std::string key, const V& value) {
  return {std::move(key), fmt::format("{}", value)};
}

struct Record {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;

  // The value of a field, or empty.
  std::string field(std::string_view key) const;
};

// Installs the process's logger. Fails with "Unable to install global
// subscriber" when one is already installed.
std::expected<void, std::string> init();

// Records are dropped when the filter excludes them; otherwise written to
// standard error as one line ("LEVEL target: message key=value ...").
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

inline void debug(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  write(Level::Debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  write(Level::Info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  write(Level::Warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  write(Level::Error, target, message, fields);
}

// Collects every record (whatever the filter) while it lives; for tests.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  // Records whose message is exactly `message`.
  std::vector<Record> find(std::string_view message) const;

 private:
  std::vector<Record> records_;  // guarded by the logger's mutex
};

// The filter in force, parsed from `spec`; exposed for tests.
bool enabled(std::string_view spec, Level level, std::string_view target);

}  // namespace velk::log
