// The changes of the MCP server records of the global configuration, with
// their keyring entries: create, update, delete, OAuth disconnect and the
// record a finished OAuth login writes.
//
// Threads and locks: every change runs on the blocking pool (keyring calls
// block on D-Bus) under the records' own mutex, from its first read of the
// record to its save, so two changes never interleave their keyring
// writes. Each change takes the proof of that mutex (`ServerRecords::Held`),
// which only `ServerRecords::locked` makes. The configuration manager's
// lock is held for one manager call at a time, never across a keyring call;
// the records' mutex is taken before it and never while the client
// manager's is held.
#pragma once

#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "config/config_manager.h"
#include "config/mcp_server.h"
#include "mcp/oauth_sessions.h"
#include "mcp/secrets.h"

namespace velk::mcp {

class ServerRecords {
 public:
  // Proof that the records' mutex is held: only `locked` makes one, and
  // hands it to its function for the time it holds the mutex.
  class Held {
    friend class ServerRecords;
    Held() = default;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
  };

  // Runs `f(const Held&)` under the mutex. Blocks: call it on the blocking
  // pool.
  template <class F>
  auto locked(F&& f) {
    std::lock_guard lock(mu_);
    const Held held;
    return std::forward<F>(f)(held);
  }

 private:
  std::mutex mu_;
};

// The fields a create or an update sets, secrets in clear.
struct ServerFields {
  std::string name;
  bool enabled = true;
  McpServerTransport transport;
  McpServerAuthRequest auth;
};

// "MCP server not found: {id}".
std::string server_not_found(std::string_view id);

// The server's record; none when no server has the id. "Lock error: {}".
std::expected<std::optional<McpServerConfig>, std::string> find_server(ConfigManager& config,
                                                                       std::string_view id);

// A new server with its secrets in the keyring: "Failed to create MCP
// server: {}", or the keyring's text.
std::expected<McpServerConfig, std::string> create_server(const ServerRecords::Held& held,
                                                          ConfigManager& config,
                                                          const ServerFields& fields);

// Replaces the server's fields; the keyring entries the saved record no
// longer names are cleared after the save. The stored record.
std::expected<McpServerConfig, std::string> update_server(const ServerRecords::Held& held,
                                                          ConfigManager& config,
                                                          const std::string& id,
                                                          const ServerFields& fields);

// Removes the server, then its keyring entries.
std::expected<void, std::string> delete_server(const ServerRecords::Held& held,
                                               ConfigManager& config, const std::string& id);

// Deletes an OAuth server's tokens and leaves it without authorisation; it
// fails while the tokens stay. The stored record.
std::expected<McpServerConfig, std::string> disconnect_oauth(const ServerRecords::Held& held,
                                                             ConfigManager& config,
                                                             const std::string& id);

// The record of a finished login: the existing server it names updated (an
// HTTP server keeps its headers; the login's URL is taken), or a new one
// made. The client secret is not written here. The stored record.
std::expected<McpServerConfig, std::string> save_oauth_server(const ServerRecords::Held& held,
                                                              ConfigManager& config,
                                                              const PendingMcpOAuthDraft& draft,
                                                              mcp_auth::OAuth auth);

}  // namespace velk::mcp
