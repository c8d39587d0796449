// The provider kinds the system supports, as the connection commands and
// start-up see them.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/provider_connection.h"
#include "core/codec.h"

namespace velk::providers::registry {

// How an adapter talks to its provider. Sent to the UI, never read back.
enum class ProtocolFamily { OpenAiCompatible, Anthropic, Custom };

// One supported provider kind. Sent to the UI, never read back.
struct ProviderDescriptor {
  std::string id;
  std::string display_name;
  ProtocolFamily protocol_family = ProtocolFamily::Custom;
  std::vector<AuthMode> supported_auth_modes;
  bool configurable_base_url = false;
  bool is_cli_backed = false;

  bool operator==(const ProviderDescriptor&) const = default;
};

// The five built-in kinds: openai, anthropic, claude-code, codex, opencode.
const std::vector<ProviderDescriptor>& supported_providers();

// Whether the id names an agent CLI ("claude-code", "codex", "opencode");
// exact and case-sensitive.
bool is_cli_provider(std::string_view id);

}  // namespace velk::providers::registry

template <>
struct velk::json::Enum<velk::providers::registry::ProtocolFamily> {
  using F = velk::providers::registry::ProtocolFamily;
  static constexpr std::string_view name = "ProtocolFamily";
  static constexpr std::array values = {
      std::pair{F::OpenAiCompatible, std::string_view("open_ai_compatible")},
      std::pair{F::Anthropic, std::string_view("anthropic")},
      std::pair{F::Custom, std::string_view("custom")}};
};

template <>
struct velk::json::Record<velk::providers::registry::ProviderDescriptor> {
  using T = velk::providers::registry::ProviderDescriptor;
  static constexpr std::string_view name = "ProviderDescriptor";
  static constexpr auto fields = std::make_tuple(
      required("id", &T::id), required("displayName", &T::display_name),
      required("protocolFamily", &T::protocol_family),
      required("supportedAuthModes", &T::supported_auth_modes),
      required("configurableBaseUrl", &T::configurable_base_url),
      required("isCliBacked", &T::is_cli_backed));
};
