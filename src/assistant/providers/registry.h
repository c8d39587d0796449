// The provider kinds the system supports, as the connection commands and
// start-up see them.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "assistant/providers/types.h"
#include "config/provider_connection.h"
#include "core/codec.h"

namespace velk::assistant::providers::registry {

using providers::ProtocolFamily;

// One supported provider kind. Sent to the UI, never read back.
struct ProviderDescriptor {
  std::string id;
  std::string display_name;
  ProtocolFamily protocol_family = ProtocolFamily::Custom;
  std::vector<AuthMode> supported_auth_modes;
  bool configurable_base_url = false;
  bool is_cli_backed = false;

  bool operator==(const ProviderDescriptor&) const = default;
  VELK_RECORD(ProviderDescriptor, required("id", &T::id), required("displayName", &T::display_name),
              required("protocolFamily", &T::protocol_family),
              required("supportedAuthModes", &T::supported_auth_modes),
              required("configurableBaseUrl", &T::configurable_base_url),
              required("isCliBacked", &T::is_cli_backed));
};

// The five built-in kinds: openai, anthropic, claude-code, codex, opencode.
const std::vector<ProviderDescriptor>& supported_providers();

// Whether the id names an agent CLI ("claude-code", "codex", "opencode");
// exact and case-sensitive.
bool is_cli_provider(std::string_view id);

// A new adapter for a connection's protocol id ("openai", "anthropic",
// "claude-code", "codex", "opencode"; exact); NotConfigured for any other.
ProviderResult<std::unique_ptr<ProviderAdapter>> resolve_adapter(std::string_view protocol_id);

}  // namespace velk::assistant::providers::registry
