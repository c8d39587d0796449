/*
 * Carries out the client side of OAuth for one MCP server: finding the authorization server,
 * getting a client id, building the PKCE authorization URL, trading the code for tokens and
 * refreshing them. An AuthorizationManager keeps the metadata, the client and the verifiers in
 * memory between calls, while tokens go through the credential store. The order matters:
 * discover_metadata only returns a document, set_metadata keeps it, configure_client or
 * start_session settles the client, and after that authorization_url, exchange_code and
 * authorization_header can do their work. Failures come back as texts in std::expected.
 */
#include "mcp/oauth_client.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <utility>

#include "config/text.h"
#include "core/base64.h"
#include "core/log.h"
#include "core/try.h"
#include "mcp/connection.h"
#include "net/http.h"

namespace velk::mcp::oauth {

namespace {

namespace http = net::http;
namespace asio = boost::asio;

constexpr std::string_view kOAuthClientLog = "velk_lib::mcp::oauth";
constexpr std::chrono::seconds kOAuthRequestLimit{30};
constexpr std::size_t kOAuthBodyLimit = 1 << 20;

// The parts of a URL as curl reads them.
struct UrlParts {
  std::string scheme;
  std::string host;
  // Set only when the URL writes a port, so origin() adds no default one: host "h" with port
  // "8443" ends in "h:8443", and without a port it ends in "h".
  std::optional<std::string> port;
  std::string path;  // as written, with its leading slash

  std::string origin() const {
    return port ? fmt::format("{}://{}:{}", scheme, host, *port) : scheme + "://" + host;
  }
  // Without leading and trailing slashes.
  std::string bare_path() const {
    // "/mcp/v1/" becomes "mcp/v1", and "/" becomes empty, which the candidate lists take as a
    // server at the root.
    std::string_view p = path;
    while (!p.empty() && p.front() == '/') p.remove_prefix(1);
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    return std::string(p);
  }
};

using CurlUrl = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

std::optional<std::string> url_part(CURLU* h, CURLUPart part) {
  char* out = nullptr;
  // curl allocates the text, so it is copied and then released. A part the URL does not have comes
  // back as nullopt.
  if (curl_url_get(h, part, &out, 0) != CURLUE_OK || !out) return std::nullopt;
  std::string text(out);
  curl_free(out);
  return text;
}

std::expected<UrlParts, std::string> parts_of(CURLU* h) {
  auto scheme = url_part(h, CURLUPART_SCHEME);
  auto host = url_part(h, CURLUPART_HOST);
  if (!scheme || !host) return std::unexpected(std::string("URL has no scheme or host"));
  return UrlParts{*scheme, *host, url_part(h, CURLUPART_PORT),
                  url_part(h, CURLUPART_PATH).value_or("/")};
}

std::expected<UrlParts, std::string> parse_url(const std::string& text) {
  CurlUrl h(curl_url(), &curl_url_cleanup);
  if (!h) return std::unexpected(std::string("out of memory"));
  // The flag lets curl accept schemes it cannot transfer, so that the caller can judge the scheme
  // itself, as create does. Text without a scheme, such as "/auth", still fails, and resolve_url
  // relies on that.
  if (CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK)
    return std::unexpected(fmt::format("{}: {}", curl_url_strerror(rc), text));
  return parts_of(h.get());
}

// `ref` read on its own, or else against `base`.
std::optional<std::string> resolve_url(const std::string& base, const std::string& ref) {
  if (parse_url(ref)) return ref;
  // Setting a URL on a handle that already holds one makes curl resolve it as a reference: a base
  // with path "/a/b" and the reference "/auth" give "/auth" on the base's host.
  CurlUrl h(curl_url(), &curl_url_cleanup);
  if (!h || curl_url_set(h.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(h.get(), CURLUPART_URL, ref.c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  return url_part(h.get(), CURLUPART_URL);
}

// https anywhere, http only on this machine.
bool secure_endpoint(const std::string& url) {
  // The result has three outcomes: true, false, and an error for URLs that are neither http nor
  // https. The last two both mean no.
  auto ok = url_may_carry_credentials(url);
  return ok && *ok;
}

std::string form_encode(std::string_view text) {
  // Everything but letters, digits and "-._~" becomes %XX, so a space is sent as %20. For an empty
  // text the length 0 makes curl measure the string itself, which works because callers pass
  // std::string data.
  char* raw = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
  if (!raw) return {};
  std::string out(raw);
  curl_free(raw);
  return out;
}

std::string form_body(const std::vector<std::pair<std::string, std::string>>& form) {
  std::string out;
  for (const auto& [k, v] : form) {
    if (!out.empty()) out.push_back('&');
    out += form_encode(k) + "=" + form_encode(v);
  }
  return out;
}

std::string random_token(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  randombytes_buf(raw.data(), raw.size());
  // The encoded length counts the closing null, which resize then drops: 32 bytes need 44
  // characters here and leave a token of 43.
  std::string out(sodium_base64_ENCODED_LEN(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), raw.data(), raw.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

std::string pkce_challenge(const std::string& verifier) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  // The hash covers the verifier's base64 text, not the random bytes behind it, because that text
  // is what exchange_code sends and the server hashes.
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(verifier.data()),
                     verifier.size());
  std::string out(
      sodium_base64_ENCODED_LEN(digest.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), digest.data(), digest.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

std::int64_t unix_now() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::string join_scopes(const std::vector<std::string>& scopes) {
  std::string out;
  for (const auto& s : scopes) {
    if (!out.empty()) out.push_back(' ');
    out += s;
  }
  return out;
}

std::vector<std::string> split_scopes(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    auto sp = text.find(' ');
    auto word = text.substr(0, sp);
    if (!word.empty()) out.emplace_back(word);
    text = sp == std::string_view::npos ? std::string_view{} : text.substr(sp + 1);
  }
  return out;
}

struct Fetched {
  int status = 0;
  std::optional<std::string> www_authenticate;
  std::string body;
};

asio::awaitable<std::expected<Fetched, std::string>> discovery_get(const std::string& url) {
  http::Request request{.method = "GET", .url = url};
  request.headers = {{"MCP-Protocol-Version", std::string(kDiscoveryProtocolVersion)},
                     {"Accept", "application/json"}};
  request.total_limit = kOAuthRequestLimit;
  VELK_CO_TRY(auto sent, co_await http::send(std::move(request)));
  Fetched out{.status = sent->status(), .www_authenticate = sent->header("www-authenticate")};
  out.body = co_await sent->read_to_end(kOAuthBodyLimit);
  co_return out;
}

// The JSON object at `url` when it answers 200 with one; a candidate that
// is not https (nor on this machine) is not asked at all.
asio::awaitable<std::optional<Json>> fetch_document(const std::string& url) {
  if (!secure_endpoint(url)) {
    log::warn(kOAuthClientLog, "Skipping OAuth metadata that is not served over https",
              {log::kv("url", url)});
    co_return std::nullopt;
  }
  auto got = co_await discovery_get(url);
  // No reason is reported on failure: for the callers a missing document just means trying the
  // next candidate.
  if (!got || got->status != 200) co_return std::nullopt;
  auto parsed = json::parse(got->body);
  if (!parsed || !parsed->is_object()) co_return std::nullopt;
  co_return std::move(*parsed);
}

bool is_authorization_server_metadata(const Json& doc) {
  return doc.contains("authorization_endpoint") && doc["authorization_endpoint"].is_string() &&
         doc.contains("token_endpoint") && doc["token_endpoint"].is_string();
}

// The value of `name="..."` (or unquoted) in a WWW-Authenticate challenge.
std::optional<std::string> challenge_param(std::string_view header, std::string_view name) {
  for (std::size_t at = header.find(name); at != std::string_view::npos;
       at = header.find(name, at + 1)) {
    // The name must begin a parameter, so a hit inside a longer one such as "x_resource_metadata"
    // is passed over and the search goes on behind it.
    if (at > 0 && header[at - 1] != ' ' && header[at - 1] != ',') continue;
    std::size_t i = at + name.size();
    while (i < header.size() && header[i] == ' ') ++i;
    if (i >= header.size() || header[i] != '=') continue;
    ++i;
    while (i < header.size() && header[i] == ' ') ++i;
    if (i < header.size() && header[i] == '"') {
      auto end = header.find('"', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      return std::string(header.substr(i + 1, end - i - 1));
    }
    auto end = header.find_first_of(", ", i);
    return std::string(
        header.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
  }
  return std::nullopt;
}

std::vector<std::string> unique(std::vector<std::string> in) {
  std::vector<std::string> out;
  // The first of equal entries stays and the order is kept, since candidates are asked in turn and
  // the first good answer wins.
  for (auto& s : in)
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
  return out;
}

std::vector<std::string> protected_resource_candidates(const UrlParts& server) {
  const auto origin = server.origin();
  const auto path = server.bare_path();
  if (path.empty()) return {origin + "/.well-known/oauth-protected-resource"};
  // For path "mcp" the list is "/.well-known/oauth-protected-resource/mcp", then
  // "/mcp/.well-known/oauth-protected-resource", and last the root document, so the more specific
  // answer wins.
  return unique({origin + "/.well-known/oauth-protected-resource/" + path,
                 origin + "/" + path + "/.well-known/oauth-protected-resource",
                 origin + "/.well-known/oauth-protected-resource"});
}

std::vector<std::string> authorization_server_candidates(const UrlParts& base) {
  const auto origin = base.origin();
  const auto path = base.bare_path();
  if (path.empty())
    return {origin + "/.well-known/oauth-authorization-server",
            origin + "/.well-known/openid-configuration"};
  // The well-known part goes in front of the path for both document types, then behind it for
  // OpenID. The root document comes last, as a fallback for servers that publish it only there.
  return unique({origin + "/.well-known/oauth-authorization-server/" + path,
                 origin + "/.well-known/openid-configuration/" + path,
                 origin + "/" + path + "/.well-known/openid-configuration",
                 origin + "/.well-known/oauth-authorization-server"});
}

asio::awaitable<std::optional<Json>> first_authorization_server(
    const std::vector<std::string>& candidates) {
  for (const auto& url : candidates) {
    auto doc = co_await fetch_document(url);
    // A document that parses but lacks either endpoint does not end the search.
    if (doc && is_authorization_server_metadata(*doc)) co_return doc;
  }
  co_return std::nullopt;
}

std::string refusal_text(const Json& body, int status) {
  // The server's own words come first: error "invalid_grant" with description "expired" gives
  // "invalid_grant: expired". When the body did not parse, callers pass a null Json and the HTTP
  // status text stands in.
  std::string error = body.is_object() && body.contains("error") && body["error"].is_string()
                          ? body["error"].get<std::string>()
                          : http::status_text(status);
  if (body.is_object() && body.contains("error_description") &&
      body["error_description"].is_string())
    error += ": " + body["error_description"].get<std::string>();
  return error;
}

}  // namespace

std::string http_error(std::string_view detail) { return fmt::format("HTTP error: {}", detail); }
std::string oauth_error(std::string_view detail) { return fmt::format("OAuth error: {}", detail); }
std::string metadata_error(std::string_view detail) {
  return fmt::format("Metadata error: {}", detail);
}
std::string registration_error(std::string_view detail) {
  return fmt::format("Registration failed: {}", detail);
}

std::optional<std::int64_t> remaining_lifetime(const StoredOAuthCredentials& credentials,
                                               std::int64_t now) {
  // Without a lifetime or a time of receipt nothing can be computed; authorization_header takes
  // the empty result as leave to use the token as it is.
  if (!credentials.token_response || !credentials.token_response->expires_in ||
      !credentials.token_received_at)
    return std::nullopt;
  const auto lifetime = static_cast<std::int64_t>(*credentials.token_response->expires_in);
  // Received at 1000 with a lifetime of 3600, a token has 100 seconds left at 4500; at 5000 the
  // sum is -400 and is raised to 0.
  return std::max<std::int64_t>(0, lifetime - (now - *credentials.token_received_at));
}

std::expected<std::shared_ptr<AuthorizationManager>, std::string> AuthorizationManager::create(
    std::string server_url) {
  VELK_TRY_MAP(auto parts, parse_url(server_url), http_error);
  if (parts.scheme != "http" && parts.scheme != "https")
    return std::unexpected(http_error(fmt::format("unsupported URL scheme `{}`", parts.scheme)));
  return std::make_shared<AuthorizationManager>(std::move(server_url));
}

asio::awaitable<std::expected<Json, std::string>> AuthorizationManager::discover_metadata() const {
  VELK_CO_TRY_MAP(auto server, parse_url(server_url_), http_error);
  // Without credentials: the 401 may name the protected-resource metadata.
  std::optional<std::string> named;
  // A failed probe is no error: it only leaves the metadata location unnamed, so the well-known
  // candidates are tried instead.
  if (auto probe = co_await discovery_get(server_url_);
      probe && probe->status == 401 && probe->www_authenticate)
    named = challenge_param(*probe->www_authenticate, "resource_metadata");

  std::optional<Json> resource;
  std::string resource_url;
  // A location named by the server replaces the candidates altogether; if it yields no document,
  // they are not tried, and the search goes on with the last step of this method.
  for (const auto& url :
       named ? std::vector<std::string>{*named} : protected_resource_candidates(server)) {
    if (auto doc = co_await fetch_document(url)) {
      resource = std::move(doc);
      resource_url = url;
      break;
    }
  }
  if (resource && resource->contains("authorization_servers") &&
      (*resource)["authorization_servers"].is_array()) {
    for (const auto& entry : (*resource)["authorization_servers"]) {
      if (!entry.is_string()) continue;
      const std::string text(config::trim_white_space(entry.get<std::string>()));
      if (text.empty()) continue;
      // Entries may be relative, so they are read against the URL the resource document came from.
      auto absolute = resolve_url(resource_url, text);
      auto parts = absolute ? parse_url(*absolute) : std::unexpected(std::string("unresolvable"));
      if (!parts) {
        log::warn(kOAuthClientLog, "Skipping an authorization server URL that does not resolve",
                  {log::kv("url", text)});
        continue;
      }
      std::optional<Json> found;
      // Such an entry already points at a metadata document and is fetched as it stands; any other
      // is taken as an issuer whose well-known locations are derived.
      if (parts->path.find("/.well-known/") != std::string::npos) {
        found = co_await fetch_document(*absolute);
        if (found && !is_authorization_server_metadata(*found)) found.reset();
      } else {
        found = co_await first_authorization_server(authorization_server_candidates(*parts));
      }
      if (found) co_return std::move(*found);
    }
  }
  // Reached when no listed server answered with usable metadata, or no list was found; the MCP
  // server itself is then tried as the authorization server.
  if (auto found = co_await first_authorization_server(authorization_server_candidates(server)))
    co_return std::move(*found);
  co_return std::unexpected(std::string(kNoAuthorizationSupport));
}

std::expected<void, std::string> AuthorizationManager::set_metadata(Json metadata) {
  if (!is_authorization_server_metadata(metadata))
    return std::unexpected(
        metadata_error("authorization_endpoint and token_endpoint are required"));
  constexpr std::array<std::string_view, 3> kEndpoints = {
      "authorization_endpoint", "token_endpoint", "registration_endpoint"};
  // The first two are known to be present here; registration_endpoint may be missing and is then
  // skipped.
  for (std::string_view name : kEndpoints) {
    const std::string key(name);
    if (!metadata.contains(key)) continue;
    if (!metadata[key].is_string())
      return std::unexpected(metadata_error(fmt::format("{} is not a text", key)));
    const auto url = metadata[key].get<std::string>();
    if (!secure_endpoint(url))
      return std::unexpected(metadata_error(
          fmt::format("{} must use https unless it is on this machine, got: {}", key, url)));
  }
  // Stored only after all checks, so a refused document leaves the earlier metadata in place.
  metadata_ = std::move(metadata);
  return {};
}

std::expected<void, std::string> AuthorizationManager::configure_client(
    OAuthClientSettings settings) {
  if (settings.client_id.empty())
    return std::unexpected(std::string("Client credentials error: client id is empty"));
  if (settings.redirect_uri.empty())
    return std::unexpected(std::string("Client credentials error: redirect URI is empty"));
  client_ = std::move(settings);
  return {};
}

std::expected<AuthorizationRequest, std::string> AuthorizationManager::authorization_url(
    const std::vector<std::string>& scopes) {
  if (!client_)
    return std::unexpected(std::string("Internal error: no OAuth client is configured"));
  if (!metadata_.contains("authorization_endpoint"))
    return std::unexpected(metadata_error("no authorization endpoint is known"));
  if (metadata_.contains("code_challenge_methods_supported") &&
      metadata_["code_challenge_methods_supported"].is_array()) {
    const auto& methods = metadata_["code_challenge_methods_supported"];
    if (std::find(methods.begin(), methods.end(), Json("S256")) == methods.end())
      log::warn(kOAuthClientLog,
                "The authorization server does not list PKCE S256; using it anyway");
  }
  // Two independent values: the state travels through the browser and comes back, while the
  // verifier stays here until exchange_code sends it, and only its hash goes into the URL.
  const std::string verifier = random_token(32);
  const std::string state = random_token(32);
  std::vector<std::pair<std::string, std::string>> query = {
      {"response_type", "code"},
      {"client_id", client_->client_id},
      {"redirect_uri", client_->redirect_uri},
      {"code_challenge", pkce_challenge(verifier)},
      {"code_challenge_method", "S256"},
      {"state", state},
  };
  if (!scopes.empty()) query.emplace_back("scope", join_scopes(scopes));
  // Names the MCP server the tokens are meant for; exchange_code and the refresh send the same
  // value.
  query.emplace_back("resource", server_url_);
  std::string url = metadata_["authorization_endpoint"].get<std::string>();
  // An endpoint may already have a query: one ending in "/auth?x=1" is continued with "&", one
  // ending in "/auth" with "?".
  url += url.find('?') == std::string::npos ? '?' : '&';
  url += form_body(query);
  // exchange_code looks the verifier up by state, so several authorization URLs of one manager can
  // be open side by side.
  verifiers_[state] = verifier;
  return AuthorizationRequest{std::move(url), state};
}

asio::awaitable<std::expected<AuthorizationRequest, std::string>>
AuthorizationManager::start_session(std::vector<std::string> scopes, std::string redirect_uri,
                                    std::string client_name, std::string client_metadata_url) {
  OAuthClientSettings settings{.redirect_uri = redirect_uri, .scopes = scopes};
  // Only a JSON true turns this on; a text "true" falls through to registration.
  const bool documents = metadata_.contains("client_id_metadata_document_supported") &&
                         metadata_["client_id_metadata_document_supported"] == Json(true);
  if (documents) {
    auto parts = parse_url(client_metadata_url);
    if (!parts || parts->scheme != "https" || parts->host.empty() || parts->path == "/" ||
        parts->path.empty())
      co_return std::unexpected(registration_error(fmt::format(
          "client_metadata_url must be a valid HTTPS URL with a non-root pathname, got: {}",
          client_metadata_url)));
    // The URL itself is the client id; the authorization server can fetch the document there, so
    // nothing is registered.
    settings.client_id = client_metadata_url;
  } else {
    if (!metadata_.contains("registration_endpoint"))
      co_return std::unexpected(registration_error("Dynamic client registration not supported"));
    // Asks to be a public client that relies on PKCE instead of a secret. A server may still
    // answer with a secret, which is kept below and then used by token_request.
    Json body = {{"client_name", client_name},
                 {"redirect_uris", Json::array({redirect_uri})},
                 {"grant_types", Json::array({"authorization_code", "refresh_token"})},
                 {"token_endpoint_auth_method", "none"},
                 {"response_types", Json::array({"code"})}};
    if (!scopes.empty()) body["scope"] = join_scopes(scopes);
    http::Request request{.method = "POST",
                          .url = metadata_["registration_endpoint"].get<std::string>()};
    request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    request.body = body.dump();
    request.total_limit = kOAuthRequestLimit;
    auto sent = co_await http::send(std::move(request));
    if (!sent)
      co_return std::unexpected(
          registration_error(fmt::format("Dynamic registration failed: {}", sent.error())));
    const int status = (*sent)->status();
    auto text = co_await (*sent)->read_to_end(kOAuthBodyLimit);
    auto parsed = json::parse(text);
    if (!(*sent)->success())
      co_return std::unexpected(registration_error(fmt::format(
          "Dynamic registration failed: {}", refusal_text(parsed ? *parsed : Json(), status))));
    if (!parsed || !parsed->is_object() || !parsed->contains("client_id") ||
        !(*parsed)["client_id"].is_string())
      co_return std::unexpected(
          registration_error("Dynamic registration failed: the answer has no client_id"));
    settings.client_id = (*parsed)["client_id"].get<std::string>();
    if (parsed->contains("client_secret") && (*parsed)["client_secret"].is_string())
      settings.client_secret = (*parsed)["client_secret"].get<std::string>();
  }
  if (auto configured = configure_client(std::move(settings)); !configured)
    co_return std::unexpected(configured.error());
  co_return authorization_url(scopes);
}

asio::awaitable<std::expected<Json, std::string>> AuthorizationManager::token_request(
    std::vector<std::pair<std::string, std::string>> form) const {
  // Reads the token endpoint and client_ directly, so set_metadata and a configured client must
  // come first; both callers test client_ before they get here.
  http::Request request{.method = "POST", .url = metadata_["token_endpoint"].get<std::string>()};
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                     {"Accept", "application/json"}};
  form.emplace_back("client_id", client_->client_id);
  if (client_->client_secret) {
    // RFC 6749's default is Basic; the form is used where only it is offered.
    bool post_only = false;
    if (metadata_.contains("token_endpoint_auth_methods_supported") &&
        metadata_["token_endpoint_auth_methods_supported"].is_array()) {
      const auto& methods = metadata_["token_endpoint_auth_methods_supported"];
      // No list, or one that names Basic, gives Basic; only a list with "client_secret_post" and
      // without "client_secret_basic" moves the secret into the form.
      post_only =
          std::find(methods.begin(), methods.end(), Json("client_secret_basic")) == methods.end() &&
          std::find(methods.begin(), methods.end(), Json("client_secret_post")) != methods.end();
    }
    if (post_only) {
      form.emplace_back("client_secret", *client_->client_secret);
    } else {
      // Id and secret are encoded before they are joined, so a colon inside the id cannot be taken
      // for the separator: id "a:b" and secret "c" give "a%3Ab:c" ahead of the base64 step.
      request.headers.emplace_back("Authorization",
                                   "Basic " + base64_encode(form_encode(client_->client_id) + ":" +
                                                            form_encode(*client_->client_secret)));
    }
  }
  request.body = form_body(form);
  request.total_limit = kOAuthRequestLimit;
  VELK_CO_TRY_MAP(auto sent, co_await http::send(std::move(request)), http_error);
  const int status = sent->status();
  auto text = co_await sent->read_to_end(kOAuthBodyLimit);
  auto parsed = json::parse(text);
  if (!sent->success())
    co_return std::unexpected(oauth_error(refusal_text(parsed ? *parsed : Json(), status)));
  if (!parsed || !parsed->is_object())
    co_return std::unexpected(oauth_error("the token response is not a JSON object"));
  co_return std::move(*parsed);
}

asio::awaitable<std::expected<void, std::string>> AuthorizationManager::exchange_code(
    std::string code, std::string state) {
  if (!client_)
    co_return std::unexpected(std::string("Internal error: no OAuth client is configured"));
  auto found = verifiers_.find(state);
  if (found == verifiers_.end())
    co_return std::unexpected(oauth_error("the callback's state was not issued by this login"));
  // Copied before the erase, which ends the entry. Erasing before the request makes a state good
  // for one attempt: even after a failed exchange a second call with it is refused.
  const std::string verifier = found->second;
  verifiers_.erase(found);
  std::vector<std::pair<std::string, std::string>> form;
  form.emplace_back("grant_type", "authorization_code");
  form.emplace_back("code", code);
  form.emplace_back("redirect_uri", client_->redirect_uri);
  form.emplace_back("code_verifier", verifier);
  form.emplace_back("resource", server_url_);
  VELK_CO_TRY(auto answer, co_await token_request(std::move(form)));
  auto tokens = json::from_value<OAuthTokenResponse>(answer);
  if (!tokens)
    co_return std::unexpected(
        oauth_error(fmt::format("invalid token response: {}", tokens.error())));
  // The tokens are copied, not moved, into the record because the next field still reads their
  // scope. A server that leaves the scope out is taken to have granted what was asked.
  StoredOAuthCredentials record{
      .client_id = client_->client_id,
      .token_response = *tokens,
      .granted_scopes = tokens->scope ? split_scopes(*tokens->scope) : client_->scopes,
      .token_received_at = unix_now()};
  VELK_CO_TRY_VOID_MAP(co_await store_.save(std::move(record)), error_text);
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<std::string, std::string>>
AuthorizationManager::authorization_header() {
  // Held over load, refresh and save. A second caller waits, then loads the record the first one
  // saved, so after a successful refresh it finds the new token and does not send a rotated
  // refresh token again.
  auto guard = co_await refresh_lock_->lock();
  VELK_CO_TRY_MAP(auto loaded, co_await store_.load(), error_text);
  if (!loaded || !loaded->token_response)
    co_return std::unexpected(std::string(kAuthorizationRequired));
  auto record = std::move(*loaded);
  auto left = remaining_lifetime(record, unix_now());
  // The margin renews a token shortly before it runs out, so that it does not expire on its way.
  // With no known lifetime the stored token is used unchanged.
  if (left && *left <= kRefreshMargin) {
    log::info(kOAuthClientLog, "Access token expired or nearly expired, refreshing.");
    std::optional<OAuthTokenResponse> renewed;
    // Without a client or a refresh token there is nothing to send, which ends like a failed
    // refresh: the caller is told to authorize again.
    if (client_ && record.token_response->refresh_token) {
      std::vector<std::pair<std::string, std::string>> form;
      form.emplace_back("grant_type", "refresh_token");
      form.emplace_back("refresh_token", *record.token_response->refresh_token);
      form.emplace_back("resource", server_url_);
      auto answer = co_await token_request(std::move(form));
      if (answer) {
        if (auto tokens = json::from_value<OAuthTokenResponse>(*answer))
          renewed = std::move(*tokens);
      } else {
        log::warn(kOAuthClientLog, "OAuth token refresh failed",
                  {log::kv("error", answer.error())});
      }
    }
    if (!renewed) {
      log::warn(kOAuthClientLog, "Token refresh not possible, re-authorization required.");
      co_return std::unexpected(std::string(kAuthorizationRequired));
    }
    // A server that does not rotate refresh tokens leaves the old one valid.
    if (!renewed->refresh_token) renewed->refresh_token = record.token_response->refresh_token;
    // An answer without a scope leaves the earlier grant standing.
    if (renewed->scope) record.granted_scopes = split_scopes(*renewed->scope);
    record.token_response = std::move(*renewed);
    record.token_received_at = unix_now();
    // Saved before the token is handed out; a failed save fails the call even though a new token
    // is at hand. The record is not moved because its access token is still read below.
    VELK_CO_TRY_VOID_MAP(co_await store_.save(record), error_text);
    log::info(kOAuthClientLog, "Refreshed access token.");
  }
  co_return "Bearer " + record.token_response->access_token;
}

}  // namespace velk::mcp::oauth
