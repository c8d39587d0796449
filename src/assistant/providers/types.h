// The provider adapter interface: the request an adapter answers and the
// operations every transport (OpenAI-compatible, Anthropic, agent CLIs)
// offers to the turn engine, compaction and the connection commands.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "assistant/providers/catalog.h"
#include "assistant/providers/events.h"
#include "assistant/records/message.h"
#include "assistant/records/tool_definition.h"
#include "config/provider_connection.h"
#include "core/cancel.h"
#include "core/codec.h"

namespace velk::assistant::providers {

// How an adapter talks to its provider. Sent to the UI, never read back.
enum class ProtocolFamily { OpenAiCompatible, Anthropic, Custom };

// An image attachment prepared for one request.
struct ResolvedImage {
  std::string media_type;  // "image/png"
  std::string data;        // the file's bytes, standard base64 with padding
};

struct ProviderInputMessage {
  assistant::MessageRole role = assistant::MessageRole::User;
  std::vector<assistant::ContentPart> content;
};

struct CompletionRequest {
  std::string run_id;
  std::string session_id;
  std::string model;
  std::vector<ProviderInputMessage> messages;  // oldest first
  std::vector<assistant::tools::ToolDefinition> tools;
  std::optional<float> temperature;
  std::optional<std::uint32_t> max_tokens;
  // By image part id; an image part without an entry is not sent.
  std::map<std::string, ResolvedImage> images;
  // The run's token: cancelling it ends the request at once (the
  // connection is closed, a child process is stopped).
  rt::CancellationToken cancel;
};

template <class T>
using ProviderResult = std::expected<T, ProviderError>;

class ProviderAdapter {
 public:
  virtual ~ProviderAdapter() = default;

  virtual std::string_view provider_id() const = 0;
  virtual ProtocolFamily protocol_family() const = 0;
  virtual boost::asio::awaitable<ProviderResult<std::vector<ModelInfo>>> list_models(
      const ProviderConnection& connection) = 0;
  // Completes once the provider accepted the request.
  virtual boost::asio::awaitable<ProviderResult<ProviderStreamPtr>> stream_completion(
      const ProviderConnection& connection, CompletionRequest request) = 0;
  virtual boost::asio::awaitable<ProviderResult<ProviderStreamPtr>> stream_sessionless_completion(
      const ProviderConnection& connection, CompletionRequest request,
      const std::filesystem::path* working_dir) = 0;
  // Runs are cancelled through their token; no adapter cancels this way.
  virtual boost::asio::awaitable<ProviderResult<void>> cancel();
};

}  // namespace velk::assistant::providers

template <>
struct velk::json::Enum<velk::assistant::providers::ProtocolFamily> {
  using F = velk::assistant::providers::ProtocolFamily;
  static constexpr std::string_view name = "ProtocolFamily";
  static constexpr std::array values = {
      std::pair{F::OpenAiCompatible, std::string_view("open_ai_compatible")},
      std::pair{F::Anthropic, std::string_view("anthropic")},
      std::pair{F::Custom, std::string_view("custom")}};
};
