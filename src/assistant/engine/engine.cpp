/*
 * Turns an engine error into one line of text: the kind picks the wording, and detail fills it in,
 * except for a provider error, which uses the nested error's own text.
 */
#include "assistant/engine/engine.h"

#include <fmt/format.h>

namespace velk::assistant::engine {

std::string AssistantEngineError::text() const {
  switch (kind) {
    case Kind::SessionNotFound:
      return fmt::format("session not found: {}", detail);
    case Kind::ProviderNotConfigured:
      return fmt::format("provider not configured: {}", detail);
    case Kind::RunConnectionMismatch:
      return fmt::format("run connection mismatch for run {}", detail);
    case Kind::Provider:
      return fmt::format("provider error: {}", provider.text());
    case Kind::Persistence:
      return fmt::format("persistence error: {}", detail);
  }
  // Reached only if kind holds no listed enumerator.
  return detail;
}

}  // namespace velk::assistant::engine
