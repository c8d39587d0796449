// The built-in catalogue of hosted MCP servers the settings offer as
// starting points: each is reached over streamable HTTP and logs in with
// OAuth. Built into the program; nothing reads or writes it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/codec.h"

namespace velk::mcp {

struct McpCatalogEntry {
  std::string id;
  std::string display_name;
  std::string description;
  std::string category;
  std::string endpoint_url;
  std::string auth_mode;
  std::string logo_asset;  // among the UI's embedded assets
  std::vector<std::string> suggested_scopes;
  std::optional<std::string> notes;
  VELK_RECORD(McpCatalogEntry, required("id", &T::id), required("displayName", &T::display_name),
              required("description", &T::description), required("category", &T::category),
              required("endpointUrl", &T::endpoint_url), required("authMode", &T::auth_mode),
              required("logoAsset", &T::logo_asset),
              required("suggestedScopes", &T::suggested_scopes),
              optional("notes", &T::notes).written_as_null());
};

// A new list of the entries, in their fixed order.
std::vector<McpCatalogEntry> catalog_entries();

}  // namespace velk::mcp
