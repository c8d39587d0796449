// The turn engine's inputs and its error: what every caller of a turn (the
// run tasks, the background agent runner, workspace task runs, the CLI agent
// bridge) passes in and gets back.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "assistant/providers/events.h"
#include "assistant/records/run.h"
#include "assistant/tools/context.h"
#include "core/cancel.h"

namespace velk::assistant::engine {

// The application handle (events, the state) and the session's workspace
// database pool: one record for the engine and the tools.
using AssistantDeps = tools::AssistantDeps;

struct RunTurnInput {
  std::string session_id;
  std::string connection_id;  // the provider connection chosen for this run
  // The run to execute; absent, the engine creates it.
  std::optional<std::string> run_id;
  // The user message that started the run (interactive sends only); read
  // only when the turn's unanswered input is discarded.
  std::optional<std::string> user_message_id;
  // Carried unread into every tool context of the run; callers pass none.
  std::optional<std::uint32_t> tool_context_value;
  // The run's token from the run registry.
  rt::CancellationToken cancel;
  RunTrigger trigger = RunTrigger::UserMessage;
};

struct AssistantEngineError {
  enum class Kind {
    SessionNotFound,
    ProviderNotConfigured,
    RunConnectionMismatch,
    Provider,
    Persistence
  };

  Kind kind = Kind::Persistence;
  // The session, connection or run id, or the persistence failure's text.
  std::string detail;
  providers::ProviderError provider;  // Provider only

  static AssistantEngineError session_not_found(std::string session_id) {
    return {Kind::SessionNotFound, std::move(session_id), {}};
  }
  static AssistantEngineError provider_not_configured(std::string connection_id) {
    return {Kind::ProviderNotConfigured, std::move(connection_id), {}};
  }
  static AssistantEngineError run_connection_mismatch(std::string run_id) {
    return {Kind::RunConnectionMismatch, std::move(run_id), {}};
  }
  static AssistantEngineError provider_error(providers::ProviderError error) {
    return {Kind::Provider, {}, std::move(error)};
  }
  static AssistantEngineError persistence(std::string text) {
    return {Kind::Persistence, std::move(text), {}};
  }

  // "session not found: {}", "provider not configured: {}", "run connection
  // mismatch for run {}", "provider error: {provider error's text}",
  // "persistence error: {}".
  std::string text() const;

  bool operator==(const AssistantEngineError&) const = default;
};

template <class T = void>
using EngineResult = std::expected<T, AssistantEngineError>;

}  // namespace velk::assistant::engine
