/*
 * Loads, saves and clears one server's OAuth record as JSON text in the keyring, and converts
 * token responses to and from JSON without losing members the program does not know. A save
 * serialises on the caller's side and then hands the keyring write to the blocking pool; a load
 * runs both the keyring read and the parse there. Keyring and parse failures come back as
 * `McpOAuthError` from the store, while the two `has_stored_` helpers fold them into false. The
 * codec at the end is what the record's `token_response` member passes through in both directions.
 */
#include "mcp/oauth_credentials.h"

#include <fmt/format.h>

#include <exception>
#include <utility>

#include "config/text.h"
#include "core/runtime.h"
#include "core/try.h"
#include "keyring/secrets.h"
#include "mcp/secrets.h"

namespace velk::mcp {

namespace {

// The members of a token response the program reads; the rest ride along.
struct OAuthTokenFields {
  std::string access_token;
  std::string token_type;
  std::optional<std::uint64_t> expires_in;
  std::optional<std::string> refresh_token;
  std::optional<std::string> scope;
  VELK_RECORD(OAuthTokenFields, required("access_token", &T::access_token),
              required("token_type", &T::token_type), optional("expires_in", &T::expires_in),
              optional("refresh_token", &T::refresh_token), optional("scope", &T::scope));
};

// Must name the same keys as the record above. A key missing here would also be copied into
// `extra` on read, and on write that old copy would replace the field's current value.
constexpr std::string_view kOAuthTokenKnownKeys[] = {"access_token", "token_type", "expires_in",
                                                     "refresh_token", "scope"};

bool is_known_token_key(std::string_view key) {
  for (auto k : kOAuthTokenKnownKeys)
    if (k == key) return true;
  return false;
}

McpOAuthError oauth_internal(std::string message) { return McpOAuthError{std::move(message)}; }

}  // namespace

std::string McpOAuthError::text() const { return fmt::format("Internal error: {}", message); }

std::expected<std::optional<StoredOAuthCredentials>, McpOAuthError>
McpOAuthCredentialStore::load_sync() const {
  auto stored = keyring::McpSecretStorage().get_secret(credential_ref_);
  if (!stored) return std::unexpected(oauth_internal(stored.error().text()));
  // An empty account is a success holding nothing, so callers can tell "no login yet" from a
  // keyring failure.
  if (!*stored) return std::optional<StoredOAuthCredentials>();
  auto record = json::from_text<StoredOAuthCredentials>(**stored);
  if (!record)
    return std::unexpected(
        oauth_internal(fmt::format("Invalid stored OAuth credentials: {}", record.error())));
  return std::optional<StoredOAuthCredentials>(std::move(*record));
}

std::expected<std::string, McpOAuthError> McpOAuthCredentialStore::serialize(
    const StoredOAuthCredentials& credentials) {
  try {
    return json::to_text(credentials);
  } catch (const std::exception& e) {
    // nlohmann refuses text that is not UTF-8.
    return std::unexpected(
        oauth_internal(fmt::format("Failed to serialize OAuth credentials: {}", e.what())));
  }
}

boost::asio::awaitable<std::expected<std::optional<StoredOAuthCredentials>, McpOAuthError>>
McpOAuthCredentialStore::load() const {
  // The job owns a copy of the account name and builds its own store, so the pool thread never
  // touches this object.
  auto job = [ref = credential_ref_] { return McpOAuthCredentialStore(ref).load_sync(); };
  co_return co_await rt::blocking(std::move(job));
}

boost::asio::awaitable<std::expected<void, McpOAuthError>> McpOAuthCredentialStore::save(
    StoredOAuthCredentials credentials) const {
  // Serialising comes first: text that cannot be written ends the save here, with the account's
  // previous record untouched.
  VELK_CO_TRY(auto text, serialize(credentials));
  auto job = [ref = credential_ref_,
              text = std::move(text)]() -> std::expected<void, McpOAuthError> {
    auto written = keyring::McpSecretStorage().set_secret(ref, text);
    if (!written) return std::unexpected(oauth_internal(written.error().text()));
    return {};
  };
  co_return co_await rt::blocking(std::move(job));
}

boost::asio::awaitable<std::expected<void, McpOAuthError>> McpOAuthCredentialStore::clear() const {
  auto job = [ref = credential_ref_]() -> std::expected<void, McpOAuthError> {
    auto cleared = keyring::McpSecretStorage().clear_secret(ref);
    if (!cleared) return std::unexpected(oauth_internal(cleared.error().text()));
    return {};
  };
  co_return co_await rt::blocking(std::move(job));
}

std::expected<void, std::string> clear_oauth_secrets(std::string_view server_id,
                                                     std::string_view credential_ref) {
  const keyring::McpSecretStorage storage;
  VELK_TRY_VOID_FMT(storage.clear_secret(credential_ref), "Failed to clear MCP OAuth credentials");
  VELK_TRY_VOID_FMT(storage.clear_secret(oauth_client_secret_account(server_id)),
                    "Failed to clear MCP OAuth client secret");
  return {};
}

bool has_stored_oauth_credentials(std::string_view credential_ref) {
  auto loaded = McpOAuthCredentialStore(std::string(credential_ref)).load_sync();
  // Tests the load, then the record, then the token response, since each may be absent. A record
  // with only a `client_id` answers false; an expired token still answers true.
  return loaded && *loaded && (*loaded)->token_response.has_value();
}

bool has_stored_oauth_client_secret(std::string_view server_id) {
  auto stored = keyring::McpSecretStorage().get_secret(oauth_client_secret_account(server_id));
  // A secret of nothing but white space counts as absent.
  return stored && *stored && !config::trim_white_space(**stored).empty();
}

}  // namespace velk::mcp

namespace velk::json {

Result<mcp::OAuthTokenResponse> Codec<mcp::OAuthTokenResponse>::read(const Json& v, Decoder& d) {
  // The known members are decoded first, so a bad response fails before any extras are gathered.
  VELK_TRY(auto known, Codec<mcp::OAuthTokenFields>::read(v, d));
  mcp::OAuthTokenResponse out;
  out.access_token = std::move(known.access_token);
  out.token_type = std::move(known.token_type);
  out.expires_in = known.expires_in;
  out.refresh_token = std::move(known.refresh_token);
  out.scope = std::move(known.scope);
  // For example, {"access_token":"a","token_type":"bearer","id_token":"x"} leaves only `id_token`
  // in `extra`.
  if (v.is_object())
    for (const auto& [key, value] : v.items())
      if (!mcp::is_known_token_key(key)) out.extra[key] = value;
  return out;
}

Json Codec<mcp::OAuthTokenResponse>::write(const mcp::OAuthTokenResponse& v) {
  // Filled by position, so the order must follow the declaration of `OAuthTokenFields`; swapping
  // the two leading strings would still compile.
  mcp::OAuthTokenFields known{v.access_token, v.token_type, v.expires_in, v.refresh_token, v.scope};
  Json out = Codec<mcp::OAuthTokenFields>::write(known);
  // Known keys inside `extra` are skipped, so the typed fields win: a renewed `access_token`
  // cannot be overwritten by a stray copy.
  if (v.extra.is_object())
    for (const auto& [key, value] : v.extra.items())
      if (!mcp::is_known_token_key(key)) out[key] = value;
  return out;
}

}  // namespace velk::json
