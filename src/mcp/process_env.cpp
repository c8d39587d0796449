/*
 * Turns configured variables and headers into the values a connection uses, and drains a child's
 * standard error into the log. Header building resolves an entry first and checks name and value
 * afterwards, so a secret from the keyring passes the same checks as a plain value. An entry that
 * fails either step is skipped alone and the rest still go through.
 */
#include "mcp/process_env.h"

#include <memory>
#include <utility>

#include "core/log.h"
#include "core/runtime.h"
#include "core/utf8.h"
#include "keyring/secrets.h"

namespace velk::mcp {

std::optional<std::string> resolve_mcp_env_value(const McpEnvVar& var) {
  if (!var.secret) return var.value;
  if (!var.secret_ref) {
    log::warn(kClientLog, "MCP secret var has no secret_ref; skipping", {log::kv("key", var.key)});
    return std::nullopt;
  }
  // Two layers: the outer result carries a read error, the inner optional is empty when the read
  // worked but found no entry.
  auto stored = keyring::McpSecretStorage().get_secret(*var.secret_ref);
  if (!stored) {
    log::warn(kClientLog, "Failed to read MCP secret var; skipping",
              {log::kv("key", var.key), log::kv("error", stored.error().text())});
    return std::nullopt;
  }
  if (!*stored) {
    log::warn(kClientLog, "MCP secret var missing from vault; skipping", {log::kv("key", var.key)});
    return std::nullopt;
  }
  return std::move(**stored);
}

namespace {

// The token characters of an HTTP field name.
bool is_tchar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 'a' (0x61). Bytes from 0x80
  // up keep their high bit and stay outside the range.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

bool valid_header_value(std::string_view value) {
  // Read as unsigned, so that bytes from 0x80 up do not turn negative and fail the test against
  // 0x20.
  for (unsigned char c : value) {
    if (c == '\t') continue;
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

std::map<std::string, std::string> build_mcp_custom_headers(const std::vector<McpEnvVar>& headers) {
  std::map<std::string, std::string> out;
  for (const auto& var : headers) {
    auto value = resolve_mcp_env_value(var);
    if (!value) continue;
    std::string name;
    bool ok = !var.key.empty();
    for (unsigned char c : var.key) {
      if (!is_tchar(c)) ok = false;
      // Adds 32 to A to Z only, so the locale plays no part; "X-Key" and "x-key" end up as one map
      // key.
      name.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    }
    if (!ok || !valid_header_value(*value)) {
      log::warn(kClientLog, "Invalid MCP HTTP header name/value; skipping",
                {log::kv("key", var.key)});
      continue;
    }
    out.insert_or_assign(std::move(name), std::move(*value));
  }
  return out;
}

std::optional<std::string> invalid_env_name(std::string_view name) {
  if (name.empty()) return "an environment variable name is empty";
  if (name.find('\0') != std::string_view::npos)
    return "an environment variable name contains a NUL byte";
  if (name.find('=') != std::string_view::npos)
    return fmt::format("the environment variable name \"{}\" contains \"=\"", name);
  return std::nullopt;
}

namespace {

boost::asio::awaitable<void> log_stderr(std::string server_id, std::shared_ptr<proc::Child> child) {
  bool logging = true;
  while (auto line = co_await child->read_line_stderr()) {
    if (!logging) continue;
    if (auto bad = utf8::first_error(*line)) {
      log::warn(kClientLog, "Failed reading MCP stdio server stderr",
                {log::kv("server_id", server_id),
                 log::kv("error", "stream did not contain valid UTF-8: " + *bad)});
      // Still drained, so that the server never stalls on a full pipe.
      logging = false;
      continue;
    }
    log::debug(kClientLog, "MCP stdio server stderr",
               {log::kv("server_id", server_id), log::kv("line", *line)});
  }
}

}  // namespace

void spawn_stderr_logger(std::string server_id, std::shared_ptr<proc::Child> child) {
  // Both arguments move into the coroutine's by-value parameters, so they outlive this call.
  rt::spawn(log_stderr(std::move(server_id), std::move(child)), "MCP stderr logger");
}

}  // namespace velk::mcp
