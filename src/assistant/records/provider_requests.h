// The "request" arguments of the provider connection commands that take
// one. Only read, never written or stored. `api_key` is the one field that
// carries a secret: it travels from the UI to the keyring and nowhere else.
//
// The optional members are `defaulted` so that the array form may leave
// them off the end; null and a missing key both mean absent.
#pragma once

#include <optional>
#include <string>

#include "config/provider_connection.h"
#include "core/codec.h"

namespace velk::assistant::providers {

struct CreateProviderConnectionRequest {
  std::string name;
  std::string protocol_id;
  std::optional<std::string> provider_id;
  std::optional<std::string> api_key;
  std::optional<AuthMode> auth_mode;
  std::optional<std::string> base_url;
  std::string model_id;
  std::optional<std::string> account_label;
  VELK_RECORD(CreateProviderConnectionRequest, required("name", &T::name),
              required("protocolId", &T::protocol_id), defaulted("providerId", &T::provider_id),
              defaulted("apiKey", &T::api_key), defaulted("authMode", &T::auth_mode),
              defaulted("baseUrl", &T::base_url), required("modelId", &T::model_id),
              defaulted("accountLabel", &T::account_label));
};

struct UpdateProviderConnectionRequest {
  std::string id;
  std::string name;
  std::string protocol_id;
  std::optional<std::string> provider_id;
  std::optional<std::string> api_key;
  std::optional<AuthMode> auth_mode;
  std::optional<std::string> base_url;
  std::string model_id;
  std::optional<std::string> account_label;
  bool enabled = true;
  VELK_RECORD(UpdateProviderConnectionRequest, required("id", &T::id), required("name", &T::name),
              required("protocolId", &T::protocol_id), defaulted("providerId", &T::provider_id),
              defaulted("apiKey", &T::api_key), defaulted("authMode", &T::auth_mode),
              defaulted("baseUrl", &T::base_url), required("modelId", &T::model_id),
              defaulted("accountLabel", &T::account_label), required("enabled", &T::enabled));
};

struct ProbeModelsRequest {
  std::string protocol_id;
  std::optional<std::string> connection_id;
  std::optional<std::string> provider_id;
  std::optional<std::string> base_url;
  std::optional<std::string> api_key;
  VELK_RECORD(ProbeModelsRequest, required("protocolId", &T::protocol_id),
              defaulted("connectionId", &T::connection_id),
              defaulted("providerId", &T::provider_id), defaulted("baseUrl", &T::base_url),
              defaulted("apiKey", &T::api_key));
};

}  // namespace velk::assistant::providers
