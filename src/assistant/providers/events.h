// What a model provider's answer stream carries: events, failures, and the
// stream object every adapter hands out.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/json.h"

namespace velk::assistant::providers {

// The failure of every adapter operation; `text()` is what consumers show.
struct ProviderError {
  enum class Kind { NotConfigured, NotImplemented, Request };
  Kind kind = Kind::Request;
  std::string message;  // Request only

  static ProviderError not_configured() { return {Kind::NotConfigured, {}}; }
  static ProviderError not_implemented() { return {Kind::NotImplemented, {}}; }
  static ProviderError request(std::string message) { return {Kind::Request, std::move(message)}; }

  // "provider is not configured", "provider transport is not implemented
  // yet", "provider request failed: {message}".
  std::string text() const;
  bool operator==(const ProviderError&) const = default;
};

namespace provider_event {
struct Start {
  bool operator==(const Start&) const = default;
};
struct TextDelta {
  std::string text;
  bool operator==(const TextDelta&) const = default;
};
struct ThinkingDelta {
  std::string text;
  bool operator==(const ThinkingDelta&) const = default;
};
struct ThinkingSignature {
  std::string text;
  bool operator==(const ThinkingSignature&) const = default;
};
struct ToolCall {
  std::string id;
  std::string name;
  Json arguments;  // already decoded
  bool operator==(const ToolCall&) const = default;
};
struct Done {
  bool operator==(const Done&) const = default;
};
struct Usage {
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::uint64_t> reasoning_tokens;
  std::optional<std::uint64_t> total_tokens;
  bool operator==(const Usage&) const = default;
};
struct Error {  // the provider reported a failure inside the stream
  std::string text;
  bool operator==(const Error&) const = default;
};
}  // namespace provider_event

using ProviderEvent =
    std::variant<provider_event::Start, provider_event::TextDelta, provider_event::ThinkingDelta,
                 provider_event::ThinkingSignature, provider_event::ToolCall, provider_event::Done,
                 provider_event::Usage, provider_event::Error>;

using StreamItem = std::expected<ProviderEvent, ProviderError>;

// An answer stream: items in order, then nothing once it has ended. One
// consumer at a time; it may move between tasks. Dropping it ends the
// provider request.
class ProviderStream {
 public:
  virtual ~ProviderStream() = default;
  virtual boost::asio::awaitable<std::optional<StreamItem>> next() = 0;
};

using ProviderStreamPtr = std::unique_ptr<ProviderStream>;

// "Start", "TextDelta(\"hi\")", ... for test failures and debug logs.
std::string debug_string(const StreamItem& item);

}  // namespace velk::assistant::providers
