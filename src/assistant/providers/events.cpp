/*
 * Turns provider failures and stream items into text. ProviderError::text() gives the wording
 * consumers show, and debug_string() reuses it, JSON-quoted, when an item holds a failure instead
 * of an event. Nothing here keeps state, so the functions can be called in any order.
 */
#include "assistant/providers/events.h"

#include <fmt/format.h>

namespace velk::assistant::providers {

std::string ProviderError::text() const {
  switch (kind) {
    case Kind::NotConfigured:
      return "provider is not configured";
    case Kind::NotImplemented:
      return "provider transport is not implemented yet";
    case Kind::Request:
      return "provider request failed: " + message;
  }
  return message;
}

namespace {
// A count the provider did not report prints as "None", which keeps it apart from a reported 0.
std::string count(const std::optional<std::uint64_t>& v) { return v ? std::to_string(*v) : "None"; }
}  // namespace

std::string debug_string(const StreamItem& item) {
  namespace pe = provider_event;
  if (!item) return "ProviderError(" + json::quote(item.error().text()) + ")";
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        // The last branch takes whatever the earlier ones did not name, today only Error. A new
        // event type needs its own branch: with a `text` member it would print as an Error,
        // without one it would not compile.
        if constexpr (std::is_same_v<E, pe::Start>)
          return "Start";
        else if constexpr (std::is_same_v<E, pe::TextDelta>)
          return "TextDelta(" + json::quote(e.text) + ")";
        else if constexpr (std::is_same_v<E, pe::ThinkingDelta>)
          return "ThinkingDelta(" + json::quote(e.text) + ")";
        else if constexpr (std::is_same_v<E, pe::ThinkingSignature>)
          return "ThinkingSignature(" + json::quote(e.text) + ")";
        else if constexpr (std::is_same_v<E, pe::ToolCall>)
          return fmt::format("ToolCall({}, {}, {})", json::quote(e.id), json::quote(e.name),
                             json::dump(e.arguments));
        else if constexpr (std::is_same_v<E, pe::Done>)
          return "Done";
        else if constexpr (std::is_same_v<E, pe::Usage>)
          return fmt::format("Usage({}, {}, {}, {})", count(e.input_tokens), count(e.output_tokens),
                             count(e.reasoning_tokens), count(e.total_tokens));
        else
          return "Error(" + json::quote(e.text) + ")";
      },
      *item);
}

}  // namespace velk::assistant::providers
