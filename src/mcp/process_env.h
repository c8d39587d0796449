// The concrete values behind a server record's environment variables and
// HTTP headers, read at every connect (secret ones from the keyring, never
// cached), and the logging of a stdio server's standard error. An unusable
// variable or header is logged and left out; it never fails the connect.
//
// Threads: the keyring reads block on D-Bus, so the two resolvers run on the
// blocking pool (rt::blocking), never on a worker.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/mcp_server.h"
#include "core/process.h"

namespace velk::mcp {

inline constexpr std::string_view kClientLog = "velk_lib::mcp::client";

// The variable's value, or nothing when it is to be left out (a plain one
// without a value; a secret one whose keyring entry is missing or cannot be
// read, which is logged). A secret variable never falls back to `value`.
std::optional<std::string> resolve_mcp_env_value(const McpEnvVar& var);

// Header name (lower case) to value; a later entry replaces an earlier one
// of the same name. Names must be HTTP tokens, values free of control
// characters other than tab.
std::map<std::string, std::string> build_mcp_custom_headers(const std::vector<McpEnvVar>& headers);

// No byte below 0x20 but tab, and no DEL: nothing that could end the header
// line and start another.
bool valid_header_value(std::string_view value);

// Why `name` cannot be an environment variable name (empty, or holding '='
// or NUL, which would make execve read another variable), or nothing.
std::optional<std::string> invalid_env_name(std::string_view name);

// Logs each line the child writes to standard error (StderrMode::Lines) at
// debug level until it ends; returns at once. The task shares the child.
void spawn_stderr_logger(std::string server_id, std::shared_ptr<proc::Child> child);

}  // namespace velk::mcp
