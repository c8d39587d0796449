/*
 * Keeps pending logins in a map and hands each one out whole: cancel goes through take, so an
 * entry has left the map before its listener is told to stop. The login lifetime is one
 * process-wide atomic, written by the setter, which the environment reader also goes through.
 */
#include "mcp/oauth_sessions.h"

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <string_view>

namespace velk::mcp {

namespace {

// A pending login's lifetime: a constant of the program; only tests and the
// automation switch shorten it.
std::atomic<std::int64_t>& lifetime_ms() {
  static std::atomic<std::int64_t> value{600'000};
  return value;
}

}  // namespace

void McpOAuthSessionRegistry::insert(std::string login_id, PendingMcpOAuthSession session) {
  sessions.insert_or_assign(std::move(login_id), std::move(session));
}

std::optional<PendingMcpOAuthSession> McpOAuthSessionRegistry::take(const std::string& login_id) {
  auto found = sessions.find(login_id);
  if (found == sessions.end()) return std::nullopt;
  // The session is moved out before the erase, which destroys the map's node and with it what
  // found points at.
  std::optional<PendingMcpOAuthSession> out(std::move(found->second));
  sessions.erase(found);
  return out;
}

bool McpOAuthSessionRegistry::cancel(const std::string& login_id) {
  auto taken = take(login_id);
  if (!taken) return false;
  taken->listener.shutdown().cancel();
  return true;
}

std::chrono::milliseconds oauth_login_lifetime() {
  return std::chrono::milliseconds(lifetime_ms().load());
}

void set_oauth_login_lifetime_for_testing(std::chrono::milliseconds lifetime) {
  lifetime_ms() = lifetime.count();
}

void honour_oauth_test_environment() {
  const char* v = std::getenv("VELK_TEST_MCP_OAUTH_LOGIN_LIFETIME_MS");
  if (!v || !*v) return;
  std::string_view text(v);
  std::int64_t ms = 0;
  // The whole text must be a positive number: "500" is taken, while "500ms", "0" and "-5" leave
  // the lifetime as it was.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (ec == std::errc() && end == text.data() + text.size() && ms > 0)
    set_oauth_login_lifetime_for_testing(std::chrono::milliseconds(ms));
}

}  // namespace velk::mcp
