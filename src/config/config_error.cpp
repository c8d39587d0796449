/*
 * Builds the three kinds of configuration error and renders each in two forms, a plain sentence
 * and a struct-like one with quoted members. Only the Io kind carries an operation; the other
 * factories leave it empty.
 */
#include "config/config_error.h"

#include <fmt/format.h>

#include "core/json.h"

namespace velk {

ConfigError ConfigError::io(std::string operation, std::string source) {
  return {Kind::Io, std::move(operation), std::move(source)};
}

ConfigError ConfigError::parse(std::string source) { return {Kind::Parse, {}, std::move(source)}; }

ConfigError ConfigError::serialize(std::string source) {
  return {Kind::Serialize, {}, std::move(source)};
}

std::string ConfigError::text() const {
  switch (kind) {
    case Kind::Io:
      return fmt::format("Failed to {}: {}", operation, source);
    case Kind::Parse:
      return fmt::format("Failed to parse config: {}", source);
    case Kind::Serialize:
      return fmt::format("Failed to serialize config: {}", source);
  }
  // Reached only if kind holds a value outside the enum, as each named case returns above.
  return source;
}

std::string ConfigError::diagnostic() const {
  switch (kind) {
    case Kind::Io:
      // In fmt, doubled braces print as single literal ones; the plain pairs take the arguments.
      return fmt::format("Io {{ operation: {}, source: {} }}", json::quote(operation),
                         json::quote(source));
    case Kind::Parse:
      return fmt::format("Parse {{ source: {} }}", json::quote(source));
    case Kind::Serialize:
      return fmt::format("Serialize {{ source: {} }}", json::quote(source));
  }
  return source;
}

}  // namespace velk
