// The error of loading and saving the global configuration. Callers branch
// on `kind` and show `text()` inside messages of their own.
#pragma once

#include <string>

namespace velk {

struct ConfigError {
  enum class Kind { Io, Parse, Serialize };

  Kind kind;
  std::string operation;  // Io: the step that failed, "create temp config file" and the like
  std::string source;     // the system's, the reader's or the writer's message

  static ConfigError io(std::string operation, std::string source);
  static ConfigError parse(std::string source);
  static ConfigError serialize(std::string source);

  // "Failed to {operation}: {source}", "Failed to parse config: {source}",
  // "Failed to serialize config: {source}".
  std::string text() const;
  // The variant and its members, printed when start-up cannot create the
  // manager: Io { operation: "read config file", source: "..." }.
  std::string diagnostic() const;

  bool operator==(const ConfigError&) const = default;
};

}  // namespace velk
