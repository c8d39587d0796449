// The stored form of a model provider connection, one element of the global
// configuration's `providerConnections`. Its credential lives in the keyring
// under `secret_ref`; the record never holds it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/codec.h"

namespace velk {

enum class AuthMode { SubscriptionLogin, SubscriptionApiKey, DeveloperApiKey, WorkspaceToken };

// The value name, as log fields show it ("DeveloperApiKey").
std::string_view auth_mode_name(AuthMode mode);

struct ProviderConnection {
  std::string id;
  std::string name;
  std::string protocol_id;  // the adapter; empty when the key was missing
  std::string provider_id;  // the catalogue entry; empty when the key was missing
  AuthMode auth_mode = AuthMode::DeveloperApiKey;
  std::optional<std::string> base_url;
  std::string secret_ref;
  std::string model_id;
  std::optional<std::string> account_label;
  bool enabled = true;
  std::int64_t created_at = 0;  // Unix milliseconds
  std::int64_t updated_at = 0;

  bool operator==(const ProviderConnection&) const = default;
  VELK_RECORD(ProviderConnection, required("id", &T::id), required("name", &T::name),
              defaulted("protocolId", &T::protocol_id), defaulted("providerId", &T::provider_id),
              required("authMode", &T::auth_mode), optional("baseUrl", &T::base_url),
              required("secretRef", &T::secret_ref), required("modelId", &T::model_id),
              optional("accountLabel", &T::account_label), required("enabled", &T::enabled),
              required("createdAt", &T::created_at), required("updatedAt", &T::updated_at));
};

}  // namespace velk

template <>
struct velk::json::Enum<velk::AuthMode> {
  static constexpr std::string_view name = "AuthMode";
  static constexpr std::array values = {
      std::pair{velk::AuthMode::SubscriptionLogin, std::string_view("subscription_login")},
      std::pair{velk::AuthMode::SubscriptionApiKey, std::string_view("subscription_api_key")},
      std::pair{velk::AuthMode::DeveloperApiKey, std::string_view("developer_api_key")},
      std::pair{velk::AuthMode::WorkspaceToken, std::string_view("workspace_token")}};
};
