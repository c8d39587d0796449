// A hosted provider connection as the tests set one up: its key is kept
// under "provider-connection::<id>", and an OpenAI-compatible one is a
// custom endpoint of the catalogue.
#pragma once

#include <string>

#include "config/provider_connection.h"

namespace velk::testing {

inline ProviderConnection hosted_connection(const std::string& id, const std::string& protocol,
                                            const std::string& base_url, const std::string& model) {
  ProviderConnection c;
  c.id = id;
  c.protocol_id = protocol;
  c.provider_id = protocol == "openai" ? "custom-openai" : protocol;
  c.base_url = base_url;
  c.secret_ref = "provider-connection::" + id;
  c.model_id = model;
  return c;
}

}  // namespace velk::testing
